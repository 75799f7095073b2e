// The trace log: one time-stamped line per call, appended to the program's
// trace file; off while no trace path is stored.
//
//   TraceLog("CCardSetec::CreateFile() Format header failed\n");
//   TraceLog("Reader %s returned %X\n", readerName, rv);
//
// The format understands only %c, %s, %x, %X, %d, %% and a one-digit width in
// front of d ("%2d"); anything else is formatted by the caller first and passed
// as a "%s" argument.  The format must be a string literal: it is checked at
// compile time against the arguments (count, and text for %s, numbers for the
// rest), so a caller's text (a reader or file name) can only ever be an argument.
// Never pass a PIN, a key or decrypted data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// Stores the trace path (at most 259 characters kept); null or empty turns the
// trace off at once.
void TraceSetPath(const char* path);
std::string TracePath();

// 1 when the trace path is not empty, else 0.
int TraceEnabled();

// One argument of a trace line, read with its own type.
class TraceArg {
public:
    enum class Kind { Signed, Unsigned, Text };

    template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
    TraceArg(T value) : m_size(sizeof(T))
    {
        using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
        using I = typename U::type;
        if constexpr (std::is_signed_v<I>) {
            m_kind = Kind::Signed;
            m_signed = static_cast<long long>(static_cast<I>(value));
        } else {
            m_kind = Kind::Unsigned;
            m_unsigned = static_cast<unsigned long long>(static_cast<I>(value));
        }
    }
    TraceArg(const char* text) : m_kind(Kind::Text), m_text(text ? text : "(null)") {}
    TraceArg(const unsigned char* text) : TraceArg(reinterpret_cast<const char*>(text)) {}
    TraceArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}
    TraceArg(std::string_view text) : m_kind(Kind::Text), m_text(text) {}

    Kind kind() const { return m_kind; }
    long long AsSigned() const { return m_kind == Kind::Signed ? m_signed : static_cast<long long>(m_unsigned); }
    // The value as an unsigned number of the argument's own width.
    unsigned long long AsUnsigned() const;
    std::string_view Text() const { return m_text; }

private:
    Kind m_kind = Kind::Unsigned;
    std::size_t m_size = 0;
    long long m_signed = 0;
    unsigned long long m_unsigned = 0;
    std::string_view m_text;
};

// Expands `format` with the arguments, as the trace line's message.  Exposed
// for tests; callers use TraceLog.
std::string TraceExpand(const char* format, const TraceArg* args, std::size_t count);

// Writes one line: 0 when the trace is off, else 1 (also when the file could
// not be opened).
int TraceLogArgs(const char* format, const TraceArg* args, std::size_t count);

namespace trace_detail {

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, const char*> || std::is_convertible_v<const T&, const unsigned char*> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <typename T>
inline constexpr bool kIsNumber = std::is_integral_v<T> || std::is_enum_v<T>;

// Called only when a format is wrong: not constexpr, so the compiler reports it.
void FormatError(const char* why);

} // namespace trace_detail

template <typename... Args>
class TraceFormat {
public:
    template <std::size_t N>
    consteval TraceFormat(const char (&text)[N]) : m_text(text)
    {
        static_assert(((trace_detail::kIsText<Args> || trace_detail::kIsNumber<Args>) && ...),
                      "trace arguments are texts or integers");
        constexpr bool isText[] = {trace_detail::kIsText<Args>..., false};
        std::size_t used = 0;
        for (std::size_t i = 0; i + 1 < N && text[i] != '\0'; ++i) {
            if (text[i] != '%')
                continue;
            char c = text[i + 1];
            if (c == '\0')
                break; // a last '%' is written as it stands
            if (c == '%') {
                ++i;
                continue;
            }
            bool wantText = false;
            if (c == 's') {
                wantText = true;
                ++i;
            } else if (c == 'c' || c == 'x' || c == 'X' || c == 'd') {
                ++i;
            } else if (c >= '1' && c <= '9' && text[i + 2] == 'd') {
                i += 2;
            } else {
                trace_detail::FormatError("trace formats know only %c %s %x %X %d %% and %<digit>d");
            }
            if (used >= sizeof...(Args))
                trace_detail::FormatError("trace format has more conversions than arguments");
            if (isText[used] != wantText)
                trace_detail::FormatError("%s takes a text, the other conversions an integer");
            ++used;
        }
        if (used != sizeof...(Args))
            trace_detail::FormatError("trace format has fewer conversions than arguments");
    }
    const char* text() const { return m_text; }

private:
    const char* m_text;
};

template <typename... Args>
int TraceLog(TraceFormat<std::type_identity_t<Args>...> format, const Args&... args)
{
    if (!TraceEnabled())
        return 0;
    if constexpr (sizeof...(Args) == 0) {
        return TraceLogArgs(format.text(), nullptr, 0);
    } else {
        const TraceArg list[] = {TraceArg(args)...};
        return TraceLogArgs(format.text(), list, sizeof...(Args));
    }
}
