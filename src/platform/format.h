#pragma once
// Text helpers for the system's message formats: printf-style formatting
// checked by the compiler, the double-quoted literal form, signal names.

#include <string>
#include <string_view>

namespace vandril {

/// printf-style formatting into a std::string; the format is checked at compile time.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

/// The text as a double-quoted literal with backslash escapes: \" and \\, \a \b
/// \f \n \r \t \v, other control and non-printable characters as \xNN, \uNNNN or
/// \UNNNNNNNN, and bytes that are not valid UTF-8 as \xNN. Printable UTF-8 stays.
std::string Quote(std::string_view text);

/// The lower-case name of a signal: "hangup", "interrupt", "quit", "killed",
/// "terminated", ...; "signal N" for a number without a name.
std::string SignalName(int sig);

/// The system's reason for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int err);

/// Removes leading and trailing white space (ASCII and the Unicode White_Space set).
std::string_view TrimSpace(std::string_view text);

}  // namespace vandril
