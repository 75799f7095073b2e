/*
 * Stores the trace path, expands trace formats and appends the finished lines to the file.
 * TraceSetPath keeps the path and an atomic on/off flag in step, so a disabled trace costs only a
 * flag read. TraceLogArgs copies the path, builds prefix and message in memory, and writes the
 * result under a lock of its own. TraceExpand interprets the format itself, so the caller's format
 * never reaches snprintf.
 */
#include "common/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"

namespace trace_detail {
void FormatError(const char*) {}
} // namespace trace_detail

namespace {

constexpr std::size_t kMaxPath = 259;
// Limits the format alone; text arguments are appended at full length.
constexpr std::size_t kMaxFormat = 1023;

// The trace path and the writer's lock.  The lock is always an internal one:
// it never goes through an application's mutex functions.
std::mutex g_pathLock;
std::string g_path;
std::atomic<bool> g_enabled{false};
// Held while TracePath takes g_pathLock. Code needing both locks must keep that order, or two
// threads could block each other.
std::mutex g_writeLock;

template <typename... A>
void AppendFormatted(std::string& out, const char* conversion, A... values)
{
    char piece[64];
    // snprintf returns the length it wanted to write, which can exceed the buffer; then only the
    // 63 characters that fitted are appended.
    int n = std::snprintf(piece, sizeof(piece), conversion, values...);
    if (n > 0)
        out.append(piece, static_cast<std::size_t>(n) < sizeof(piece) ? static_cast<std::size_t>(n)
                                                                         : sizeof(piece) - 1);
}

void AppendDecimal(std::string& out, const TraceArg* arg, int width)
{
    // A missing argument prints as 0, and so does a text argument in the last branch.
    if (arg == nullptr) {
        AppendFormatted(out, "%*d", width, 0);
    } else if (arg->kind() == TraceArg::Kind::Signed) {
        AppendFormatted(out, "%*lld", width, arg->AsSigned());
    } else if (arg->kind() == TraceArg::Kind::Unsigned) {
        AppendFormatted(out, "%*llu", width, arg->AsUnsigned());
    } else {
        AppendFormatted(out, "%*d", width, 0);
    }
}

} // namespace

unsigned long long TraceArg::AsUnsigned() const
{
    if (m_kind == Kind::Unsigned)
        return m_unsigned;
    auto value = static_cast<unsigned long long>(m_signed);
    // Cuts the sign extension back to the argument's own size: a 4-byte -1 gives ffffffff, not
    // sixteen f digits. The size test also avoids a shift by 64, which is undefined.
    if (m_size < sizeof(value))
        value &= (1ULL << (8 * m_size)) - 1;
    return value;
}

void TraceSetPath(const char* path)
{
    std::lock_guard<std::mutex> guard(g_pathLock);
    g_path.assign(path ? path : "");
    if (g_path.size() > kMaxPath)
        g_path.resize(kMaxPath);
    g_enabled.store(!g_path.empty());
}

std::string TracePath()
{
    std::lock_guard<std::mutex> guard(g_pathLock);
    return g_path;
}

int TraceEnabled()
{
    return g_enabled.load() ? 1 : 0;
}

std::string TraceExpand(const char* format, const TraceArg* args, std::size_t count)
{
    std::string text(format ? format : "");
    if (text.size() > kMaxFormat)
        text.resize(kMaxFormat);
    std::string out;
    std::size_t next = 0;
    // Arguments are used up strictly in order. Once they run out the result is null, and each
    // conversion prints a substitute.
    auto nextArg = [&]() -> const TraceArg* { return next < count ? &args[next++] : nullptr; };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t percent = text.find('%', i);
        if (percent == std::string::npos)
            break;
        out.append(text, i, percent - i);
        if (percent + 1 >= text.size()) {
            out.push_back('%'); // a last '%' stands as it is
            i = text.size();
            break;
        }
        char c = text[percent + 1];
        const TraceArg* arg = nullptr;
        switch (c) {
        case '%':
            out.push_back('%');
            i = percent + 2;
            continue;
        case 'c':
            arg = nextArg();
            out.push_back(arg && arg->kind() != TraceArg::Kind::Text ? static_cast<char>(arg->AsUnsigned()) : '?');
            i = percent + 2;
            continue;
        case 's':
            arg = nextArg();
            if (arg && arg->kind() == TraceArg::Kind::Text)
                out.append(arg->Text());
            else
                out.append("(null)");
            i = percent + 2;
            continue;
        case 'x':
        case 'X':
            arg = nextArg();
            AppendFormatted(out, c == 'x' ? "%llx" : "%llX",
                            arg && arg->kind() != TraceArg::Kind::Text ? arg->AsUnsigned() : 0ULL);
            i = percent + 2;
            continue;
        case 'd':
            AppendDecimal(out, nextArg(), 0);
            i = percent + 2;
            continue;
        default:
            // Any other character is taken as a one-digit field width for a
            // decimal number, and the character after it as the 'd'.
            AppendDecimal(out, nextArg(), c - '0');
            // Skips three characters, so "%2d" with 7 gives a space and 7. If the text ends after
            // the width, only two are skipped.
            i = percent + 2 < text.size() ? percent + 3 : percent + 2;
            continue;
        }
    }
    if (i < text.size())
        out.append(text, i, std::string::npos);
    return out;
}

int TraceLogArgs(const char* format, const TraceArg* args, std::size_t count)
{
    if (!TraceEnabled())
        return 0;
    std::lock_guard<std::mutex> guard(g_writeLock);
    std::string path = TracePath();
    // The path may have been cleared since the flag was tested.
    if (path.empty())
        return 0;
    std::string line;
    platform::LocalTime now;
    char prefix[96];
    // If the clock cannot be read, the line goes out without a time stamp.
    if (platform::LocalTimeNow(now)) {
        std::snprintf(prefix, sizeof(prefix), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d ", now.year, now.month, now.day,
                      now.hour, now.minute, now.second);
        line += prefix;
    }
    // Pads to at least three digits: process 7, thread 1234 gives [007:1234].
    std::snprintf(prefix, sizeof(prefix), "[%.3u:%.3u] ", static_cast<unsigned>(platform::CurrentProcessId()),
                  static_cast<unsigned>(platform::CurrentThreadId()));
    line += prefix;
    line += TraceExpand(format, args, count);
    // One append of the whole line under g_writeLock keeps this process's threads from mixing
    // their output. No newline is added here; the format brings it.
    platform::AppendTextToFile(path, line);
    return 1;
}
