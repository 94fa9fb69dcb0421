#include "engine/run.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vandril::engine {
namespace {

// The ids of this process's threads.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ids.insert(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  return ids;
}

// One line on standard error, in one write, so that the lines of the tasks
// cannot split it.
void Report(const char* line) {
  static_cast<void>(!::write(STDERR_FILENO, line, std::strlen(line)));
}

std::set<std::string> g_threads_before;
bool g_subscribed = false;

// The start, in a copy of this test of its own, with hooks that report when
// they are called. The search path finds no tool, so the start neither reads
// nor makes a set of this host's, and the capture finds no interface of its
// name and ends the copy, unless the signal loop's return has ended it first.
[[noreturn]] void StartWithReportingHooks() {
  ::setenv("PATH", "/nonexistent", 1);
  g_threads_before = Threads();
  RunHooks hooks;
  hooks.SubscribeSigChan = [] {
    Report(Threads() == g_threads_before ? "subscribed while no task ran\n"
                                         : "subscribed while a task ran\n");
    g_subscribed = true;
    return sig::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  };
  hooks.StartChildProcess = []() -> Result<proc::Child> {
    Report(g_subscribed ? "child started after the subscription\n"
                        : "child started before the subscription\n");
    return proc::Child();
  };
  hooks.waitForSignalAndCleanUp = [](proc::Child*, sig::Channel&) {};
  hooks.capture = {"vdl-none0", "tcp", ""};
  RunMainProcess(hooks);
}

// Once the capture task has subscribed, SIGINT and SIGTERM no longer end the
// process by default: a signal that came before the main thread's channel
// existed would be lost to the signal loop.
TEST(RunMainProcessTest, SubscribesBeforeTheChildAndTheTasksStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      StartWithReportingHooks(),
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; },
      "subscribed while no task ran\nchild started after the subscription\n");
}

}  // namespace
}  // namespace vandril::engine
