#pragma once
// Text helpers for the system's message formats: printf-style formatting
// checked by the compiler, the double-quoted literal form, signal names.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandril {

/// printf-style formatting into a std::string; the format is checked at compile time.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

/// Sprintf over a va_list.
std::string VSprintf(const char* fmt, va_list ap);

/// Decodes the UTF-8 sequence at text[i]: its length, with the code point in
/// *out, or 0 when the bytes there are not valid UTF-8 (RFC 3629: no overlong
/// forms, no surrogates, nothing past U+10FFFF, no cut sequence).
size_t DecodeRune(std::string_view text, size_t i, char32_t* out);

/// The text as a double-quoted literal with backslash escapes: \" and \\, \a \b
/// \f \n \r \t \v, other control and non-printable characters as \xNN, \uNNNN or
/// \UNNNNNNNN, and bytes that are not valid UTF-8 as \xNN. Printable UTF-8 stays.
std::string Quote(std::string_view text);

/// The lower-case name of a signal: "hangup", "interrupt", "quit", "killed",
/// "terminated", ...; "signal N" for a number without a name.
std::string SignalName(int sig);

/// The system's reason for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int err);

enum class IntParse { kOk, kSyntax, kRange };
/// Parses a decimal integer: an optional "+" or "-", then one or more digits and
/// nothing else, within the signed 64-bit range. *out is set only on kOk.
IntParse ParseDecimalInt64(std::string_view text, int64_t* out);

/// Removes leading and trailing white space (ASCII and the Unicode White_Space set).
std::string_view TrimSpace(std::string_view text);

}  // namespace vandril
