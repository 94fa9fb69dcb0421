#pragma once
// What the entry keeps of its own command line for the copies it starts:
// the arguments as received and the two facts the option parser leaves behind.

#include <cstddef>
#include <string>
#include <vector>

namespace vandril::cli {

struct CommandLine {
  /// The program path as the process received it (its first word).
  std::string program;
  /// The arguments after the program path, as received.
  std::vector<std::string> args;
  /// Index in `args` of the argument at which the parser stopped (the first
  /// positional argument, or "--"); args.size() when it read every argument.
  size_t options_end = 0;
  /// text_values[i] is true when args[i] was read as the value of a text option.
  std::vector<bool> text_values;
};

}  // namespace vandril::cli
