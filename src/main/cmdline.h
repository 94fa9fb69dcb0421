#pragma once
// The process's command line: the nine options and their values, the help
// output, the one-shot rule and device actions, and the demand for an interface.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/cmdline_messages.h"
#include "main/command_line.h"
#include "platform/error.h"
#include "platform/flags.h"

namespace vandril::cli {

/// Exit status after a command line that does not parse.
inline constexpr int kExitUsage = 2;

/// The option values. Written only while the command line is parsed.
struct Options {
  bool daemon = false;
  bool child = false;
  std::string InterfaceName;
  bool InterfacesList = false;
  std::string Protocol = msg::kDefaultFilter;
  std::string PcapFile;
  std::string instruction;
  bool help = false;
};

/// What the one-shot steps call; main binds the real operations.
struct Actions {
  std::function<Error(const std::string&)> iptables_add, iptables_del;
  std::function<Error()> iptables_list;
  std::function<void()> printAvailableInterfaces;
};

/// The option table over `opts`: -d and -child (the entry's own), then -i, -l,
/// -f, -o, -s, -h and -help. -h and -help share opts->help.
std::vector<flags::Option> OptionTable(Options* opts);

/// The usage text for the program path `program`.
std::string UsageText(std::string_view program);

/// Parses argv and carries out help, -s, -l and the -i demand (ending the process
/// with status 0, 1 or kExitUsage); returns the option values and fills *facts otherwise.
Options HandleCmd(int argc, char** argv, const Actions& actions, CommandLine* facts);

}  // namespace vandril::cli
