// The five entries the provider does not implement: each traces its call and fails
// with ERROR_CALL_NOT_IMPLEMENTED.
#include "csp/Csp.h"

#include "csp/Trace.h"

namespace {

// Gives the unsupported entry points one common ending. Each entry formats its arguments into
// local buffers, writes them to the trace and returns the result of this function, so a caller
// gets FALSE together with ERROR_CALL_NOT_IMPLEMENTED. No entry writes through its output
// pointers, so the caller's handles and lengths stay as they were.
BOOL NotImplemented()
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    TraceReturn(FALSE);
    // The last error is one value per thread and API calls made while tracing can overwrite it, so
    // it is set again just before returning.
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

} // namespace

extern "C" BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                   HCRYPTKEY* phKey)
{
    char alg[64], flags[300];
    // Both texts are used by the same call, so each needs its own buffer, which must live until
    // TraceEntry returns.
    TraceEntry("CPDeriveKey\n   hProv:      %016llx\n   Algid:      %s\n   hBaseData:  %016llx\n   dwFlags:    %s\n "
               "  phKey:      %016llx\n\n",
               TracePtr(hProv), FormatAlgId(alg, Algid), TracePtr(hBaseData), FormatFlags(flags, dwFlags),
               TracePtr(phKey));
    return NotImplemented();
}

extern "C" BOOL WINAPI CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                                      HCRYPTKEY* phKey)
{
    char flags[300];
    TraceEntry("CPDuplicateKey - NOT IMPLEMENTED BY Halvex\n   hProv:      %016llx\n   hKey:       %016llx\n   "
               "pdwReserved %016llx\n   dwFlags:    %s\n   phKey:      %016llx\n\n",
               TracePtr(hProv), TracePtr(hKey), TracePtr(pdwReserved), FormatFlags(flags, dwFlags), TracePtr(phKey));
    return NotImplemented();
}

extern "C" BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen)
{
    char flags[300];
    // pbData is traced as an address, so the data to be encrypted does not appear in the trace.
    // The casts to unsigned match the %x conversions.
    TraceEntry("CPEncrypt\n   hProv:      %016llx\n   hKey:       %016llx\n   hHash:      %016llx\n   Final:      "
               "%01x\n   dwFlags:    %s\n   pbData:     %016llx\n   pdwDataLen: %016llx\n   dwBufLen:   %08x\n\n",
               TracePtr(hProv), TracePtr(hKey), TracePtr(hHash), static_cast<unsigned>(Final),
               FormatFlags(flags, dwFlags), TracePtr(pbData), TracePtr(pdwDataLen), static_cast<unsigned>(dwBufLen));
    return NotImplemented();
}

extern "C" BOOL WINAPI CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                       HCRYPTHASH* phHash)
{
    char flags[300];
    TraceEntry("CPDuplicateHash - NOT IMPLEMENTED BY Halvex\n   hProv:      %016llx\n   hHash:      %016llx\n   "
               "pdwReserved:%016llx\n   dwFlags:    %s\n   phHash:     %016llx\n\n",
               TracePtr(hProv), TracePtr(hHash), TracePtr(pdwReserved), FormatFlags(flags, dwFlags), TracePtr(phHash));
    return NotImplemented();
}

extern "C" BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    // Unlike the other entries, this one traces a fixed text without its arguments.
    TraceEntry("CPHashSessionKey - NOT IMPLEMENTED\n   TBI\n\n");
    return NotImplemented();
}
