/*
 * Turns the command line into options for a capture run, or carries out a one-off request and ends
 * the process. Parsing fills an Options object through pointers held in the option table, and the
 * requests are then tried in a fixed order: help, rule instruction, interface list. HandleCmd
 * returns only when none of these applies and an interface was named, so its caller needs no check
 * for the other outcomes.
 */
#include "main/cmdline.h"

#include <cstdint>
#include <utility>

#include "engine/current_set.h"
#include "platform/log.h"

namespace vandril::cli {
namespace {

// The rule actions of -s; the operations report their own failures, which
// neither stop the loop nor change the exit status.
[[noreturn]] void RunInstruction(const std::string& instruction, const Actions& actions) {
  if (instruction == msg::kStart || instruction == msg::kStop) {
    // Start and stop walk the same set names, from number 0 up to MAX_IPSET_NAME - 1, and differ
    // only in the operation applied.
    const auto& op = instruction == msg::kStart ? actions.iptables_add : actions.iptables_del;
    for (int64_t n = 0; n < engine::MAX_IPSET_NAME; ++n) {
      static_cast<void>(op(engine::SetName(n)));
    }
    log::Exit(0);
  }
  if (instruction == msg::kList || instruction == msg::kListShort) {
    static_cast<void>(actions.iptables_list());
    log::Exit(0);
  }
  log::Fatalf(msg::kUnknownInstruction, instruction);
}

}  // namespace

// The entries point into *opts, which must outlive any parsing done with the table. Both help
// names share one field, so either sets it.
std::vector<flags::Option> OptionTable(Options* opts) {
  return {
      flags::Bool(msg::kDaemonName, &opts->daemon, false, msg::kDaemonUsage),
      flags::Bool(msg::kChildName, &opts->child, false, msg::kChildUsage),
      flags::Text(msg::kInterfaceName, &opts->InterfaceName, "", msg::kInterfaceUsage),
      flags::Bool(msg::kListName, &opts->InterfacesList, false, msg::kListUsage),
      flags::Text(msg::kFilterName, &opts->Protocol, msg::kDefaultFilter, msg::kFilterUsage),
      flags::Text(msg::kOutputName, &opts->PcapFile, "", msg::kOutputUsage),
      flags::Text(msg::kInstructionName, &opts->instruction, "", msg::kInstructionUsage),
      flags::Bool(msg::kHelpShortName, &opts->help, false, msg::kHelpShortUsage),
      flags::Bool(msg::kHelpName, &opts->help, false, msg::kHelpUsage),
  };
}

std::string UsageText(std::string_view program) {
  // A throwaway target: the table needs somewhere to point, but nothing is parsed into it.
  Options opts;
  return flags::Usage(program, OptionTable(&opts));
}

Options HandleCmd(int argc, char** argv, const Actions& actions, CommandLine* facts) {
  CommandLine line;
  line.program = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    line.args.emplace_back(argv[i]);
  }

  Options opts;
  const std::vector<flags::Option> table = OptionTable(&opts);
  Result<flags::Parsed> parsed = flags::Parse(table, line.args);
  if (!parsed.ok()) {
    log::Err(parsed.error().text() + "\n" + flags::Usage(line.program, table));
    log::Exit(kExitUsage);
  }
  line.options_end = parsed->options_end;
  line.text_values = std::move(parsed->text_values);

  // Help comes first, so it wins even when an instruction or the list option is also given. The
  // banner goes to standard output and the usage text to standard error.
  if (opts.help) {
    log::Out(msg::kBanner);
    log::Err(flags::Usage(line.program, table));
    log::Out("\n");
    log::Exit(0);
  }
  // An empty value equals the default, so it counts as no instruction at all.
  if (!opts.instruction.empty()) {
    RunInstruction(opts.instruction, actions);
  }
  if (opts.InterfacesList) {
    actions.printAvailableInterfaces();
    log::Exit(0);
  }
  if (opts.InterfaceName.empty()) {
    log::Fatal(msg::kNeedInterface);
  }
  *facts = std::move(line);
  return opts;
}

}  // namespace vandril::cli
