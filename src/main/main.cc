// The entry: parse the command line, then take exactly one run mode — help or
// a one-shot action (inside HandleCmd), the background relaunch, the idle
// child, or the main process.

#include <string>

#include "cap/devices.h"
#include "engine/run.h"
#include "engine/store.h"
#include "ipset/ipset.h"
#include "main/cmdline.h"
#include "main/command_line.h"
#include "main/supervise.h"
#include "platform/http.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  using namespace vandril;
  http::GlobalInit();

  cli::Actions actions;
  // A rule for a missing set is refused by iptables, and the roll-over only
  // makes root1, root2, ... long after -s start ran: without this, the sets
  // after root0 would fill while no rule drops their members. So -s start
  // makes every missing set (empty, hash:ip) before appending its rule.
  actions.iptables_add = [](const std::string& setName) {
    if (ipset::Is_Name_Ipset(setName) == 1) {
      (void)ipset::createIPSet(setName);
    }
    return ipset::iptables_add(setName);
  };
  actions.iptables_del = ipset::iptables_del;
  actions.iptables_list = ipset::iptables_list;
  actions.printAvailableInterfaces = cap::printAvailableInterfaces;

  cli::CommandLine command_line;
  const cli::Options opts = cli::HandleCmd(argc, argv, actions, &command_line);
  if (opts.daemon) {
    cli::StartDaemon(command_line);
  }
  if (opts.child) {
    cli::RunChildProcess();
    log::Exit(0);
  }

  engine::InitMap();
  engine::RunHooks hooks;
  hooks.SubscribeSigChan = cli::SubscribeSigChan;
  hooks.StartChildProcess = [&command_line] { return cli::StartChildProcess(command_line); };
  hooks.waitForSignalAndCleanUp = cli::waitForSignalAndCleanUp;
  hooks.capture = {opts.InterfaceName, opts.Protocol, opts.PcapFile};
  engine::RunMainProcess(hooks);
}
