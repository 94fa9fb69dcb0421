// Acts as the program for the supervision tests: "-d" relaunches it in the
// background, "-child=true" makes it the idle child, anything else runs the
// parent beside its child until SIGINT or SIGTERM. Its option parser is a
// minimal one: arguments up to the first that does not begin with "-" (or
// "--") are options, none of them takes a separate value.
//
// Environment knobs for the failure cases:
//   SUPERVISE_PROBE_CHILD_STATUS=N  the child ends at once with status N;
//   SUPERVISE_PROBE_NO_CHILD=1      the parent runs its loop without a child.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "main/command_line.h"
#include "main/supervise.h"
#include "platform/log.h"

namespace {

using vandril::cli::CommandLine;

// The last setting of a boolean option among the options: "-NAME",
// "-NAME=true" turn it on, "-NAME=false" off.
bool BoolOption(const CommandLine& cl, std::string_view name) {
  const std::string bare = "-" + std::string(name);
  bool on = false;
  for (size_t i = 0; i < cl.options_end; ++i) {
    const std::string& a = cl.args[i];
    if (a == bare || a == bare + "=true") {
      on = true;
    } else if (a == bare + "=false") {
      on = false;
    }
  }
  return on;
}

CommandLine Parse(int argc, char** argv) {
  CommandLine cl;
  cl.program = argv[0];
  for (int i = 1; i < argc; ++i) {
    cl.args.emplace_back(argv[i]);
  }
  cl.text_values.assign(cl.args.size(), false);
  cl.options_end = cl.args.size();
  for (size_t i = 0; i < cl.args.size(); ++i) {
    if (cl.args[i] == "--" || cl.args[i].empty() || cl.args[i][0] != '-') {
      cl.options_end = i;
      break;
    }
  }
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cl = Parse(argc, argv);
  if (BoolOption(cl, "d")) {
    vandril::cli::StartDaemon(cl);
  }
  if (BoolOption(cl, "child")) {
    if (const char* status = std::getenv("SUPERVISE_PROBE_CHILD_STATUS")) {
      return std::atoi(status);
    }
    vandril::cli::RunChildProcess();
    return 0;
  }
  // As the main process does: subscribed before the child starts.
  const std::shared_ptr<vandril::sig::Channel> sig_chan = vandril::cli::SubscribeSigChan();
  if (std::getenv("SUPERVISE_PROBE_NO_CHILD") != nullptr) {
    vandril::cli::waitForSignalAndCleanUp(nullptr, *sig_chan);
    vandril::log::Exit(0);
  }
  vandril::Result<vandril::proc::Child> child = vandril::cli::StartChildProcess(cl);
  if (!child.ok()) {
    vandril::log::Fatal(child.error().text());
  }
  vandril::cli::waitForSignalAndCleanUp(&*child, *sig_chan);
  vandril::log::Exit(0);
}
