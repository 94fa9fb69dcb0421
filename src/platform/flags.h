#pragma once
// The command-line option parser: a table of boolean and text options, a pure
// parse of the arguments against it, and the usage text made from the table.
// Nothing here prints or exits; the caller shows the message and ends the process.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vandril::flags {

// The four parse messages, one line each (the caller adds the line feed).
// The whole argument.
inline constexpr char kBadSyntax[] = "bad flag syntax: %s";
// The name, without its dashes and its "=value".
inline constexpr char kNotDefined[] = "flag provided but not defined: -%s";
// The value as a quoted literal, the name, and kBoolParseError.
inline constexpr char kInvalidBool[] = "invalid boolean value %s for -%s: %s";
inline constexpr char kBoolParseError[] = "parse error";
// The name of a text option that ends the arguments without "=".
inline constexpr char kNeedsArgument[] = "flag needs an argument: -%s";

// The usage text's pieces.
inline constexpr char kUsageHeader[] = "Usage of %s:\n";
inline constexpr char kUsageIndent[] = "\n    \t";
inline constexpr char kTextKindWord[] = " string";
inline constexpr char kTextDefault[] = " (default %s)";  // the default as a quoted literal
inline constexpr char kBoolDefaultOn[] = " (default true)";

enum class Kind { kBool, kText };

/// One option of the table. Several options may share one holder (-h and -help);
/// then the last of them on the command line decides its value.
struct Option {
  std::string name;  // without dashes
  Kind kind = Kind::kBool;
  std::string usage;
  bool bool_default = false;
  std::string text_default;
  bool* bool_holder = nullptr;         // set for Kind::kBool
  std::string* text_holder = nullptr;  // set for Kind::kText
};

/// A boolean option that writes *holder.
Option Bool(std::string name, bool* holder, bool default_value, std::string usage);
/// A text option that writes *holder.
Option Text(std::string name, std::string* holder, std::string default_value, std::string usage);

/// What a successful parse leaves behind besides the values.
struct Parsed {
  /// Index in args of the first positional argument or of "--"; args.size()
  /// when every argument was read as an option or an option's value.
  size_t options_end = 0;
  /// text_values[i] is true when args[i] was read as the value of a text option.
  std::vector<bool> text_values;
};

/// Parses `args` (the arguments after the program path) against `table`. On
/// success every holder holds its default or its last value from `args`; on
/// failure the error's text is the one message line and no holder is written.
Result<Parsed> Parse(const std::vector<Option>& table, const std::vector<std::string>& args);

/// The usage text: the header with `program`, then one entry per option sorted
/// by name in byte order, each ending in a line feed.
std::string Usage(std::string_view program, const std::vector<Option>& table);

}  // namespace vandril::flags
