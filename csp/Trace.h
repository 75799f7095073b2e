// The provider's call trace: when [CSP] "Trace" names a file, every entry into and
// return from an export and some intermediate values are appended to it.  Writing a
// record never changes the thread's last error.  Pointer-sized values are shown with
// 16 hexadecimal digits, 32-bit values with 8.
#ifndef CSP_TRACE_H
#define CSP_TRACE_H

#include <windows.h>

#include <cstdint>

bool IsTraceEnabled();
// An entry record: the header, then the lines formatted as printf does.
void TraceEntry(const char* format, ...);
// The return record: 0 when ok, else the thread's last error, with the system's text.
void TraceReturn(BOOL ok);
// Name/text and name/number records.
void TraceText(const char* name, const char* text);
void TraceNumber(const char* name, uint64_t value);

const char* FormatFlags(char* buffer, DWORD flags);
const char* FormatProvParam(char* buffer, DWORD param);
const char* FormatKeyParam(char* buffer, DWORD param);
const char* FormatHashParam(char* buffer, DWORD param);
const char* FormatAlgId(char* buffer, DWORD algId);
const char* FormatBlobType(char* buffer, DWORD type);

// Runs an entry's work and writes its return record.
template <class Work>
BOOL Traced(Work work)
{
    BOOL ok = work();
    TraceReturn(ok);
    return ok;
}

// A pointer or handle as the trace lines show it.
inline unsigned long long TracePtr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline unsigned long long TracePtr(uintptr_t p) { return p; }

#endif
