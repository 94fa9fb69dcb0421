#pragma once
// The ANSI colour escapes of the console log, in one place.

namespace vandril::term {

inline constexpr char kRed[] = "\x1b[31m";
inline constexpr char kYellow[] = "\x1b[33m";
inline constexpr char kReset[] = "\x1b[0m";

}  // namespace vandril::term
