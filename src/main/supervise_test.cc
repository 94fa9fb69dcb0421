/*
 * Checks the process handling at three levels. CopyArgs runs as a pure function over a table.
 * Failures to start or stop a child run inside the test process, with the output captured and the
 * exit turned into an exception. The child's run, the parent's signal loop and the relaunch use
 * real probe processes, which the tests signal with kill and judge by output, process state and
 * wait status. Signals go out only once the probe they are meant for is seen to be subscribed,
 * because before that their default effect would end it.
 */
#include "main/supervise.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/supervise_messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "tests/support/log/log_capture.h"
#include "tests/support/supervise/probe_run.h"

namespace vandril::cli {
namespace {

namespace msg = supervise_msg;

// ---------------------------------------------------------------------------
// The copy's arguments.

TEST(CopyArgsTest, FiltersAndPlacesMarkers) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    CopyKind kind;
    Args args;
    // Where the parser stopped, which is where the markers go; args.size() puts them last.
    size_t options_end;
    std::vector<bool> text_values;  // empty: none
    Args want;
  };
  // In the positional case options_end is 2: "-d" is dropped, "-i=eth0" kept, and at index 2 both
  // markers go in front of "extra". The later "-d" and "-child=true" are dropped as well, although
  // the parser did not read them. Matching is by prefix, so "-debug" and "-childx" go while
  // "-chil" is too short to match. A child start drops just the "-child" prefix, which is why
  // "-dx" stays there.
  const Case cases[] = {
      {"relaunch with interface and filter", CopyKind::kBackground,
       {"-d", "-i", "eth0", "-f", "tcp port 22"}, 5, {false, false, true, false, true},
       {"-i", "eth0", "-f", "tcp port 22", "-d=false", "-child=false"}},
      {"-d with a value and its look-alikes", CopyKind::kBackground,
       {"-d=true", "-debug", "-i=eth0", "-childx", "-chil"}, 5, {},
       {"-i=eth0", "-chil", "-d=false", "-child=false"}},
      {"two dashes do not match", CopyKind::kBackground, {"--d", "--child", "-i=eth0"}, 3, {},
       {"--d", "--child", "-i=eth0", "-d=false", "-child=false"}},
      {"a text value that begins with -d stays", CopyKind::kBackground,
       {"-o", "-dump.pcap", "-d", "-i", "-child"}, 5, {false, true, false, false, true},
       {"-o", "-dump.pcap", "-i", "-child", "-d=false", "-child=false"}},
      {"markers in front of a positional argument", CopyKind::kBackground,
       {"-d", "-i=eth0", "extra", "-d", "-child=true", "tail"}, 2, {},
       {"-i=eth0", "-d=false", "-child=false", "extra", "tail"}},
      {"markers in front of the terminator", CopyKind::kBackground, {"-i=eth0", "--", "-d"}, 1,
       {}, {"-i=eth0", "-d=false", "-child=false", "--"}},
      {"nothing but the program", CopyKind::kBackground, {}, 0, {},
       {"-d=false", "-child=false"}},
      {"child start keeps -d", CopyKind::kChild, {"-d", "-debug", "-i=eth0", "-child"}, 4, {},
       {"-d", "-debug", "-i=eth0", "-child=true"}},
      {"child start of a relaunched main process", CopyKind::kChild,
       {"-i", "eth0", "-d=false", "-child=false"}, 4, {false, true, false, false},
       {"-i", "eth0", "-d=false", "-child=true"}},
      {"child start in front of a positional argument", CopyKind::kChild,
       {"-i=eth0", "pos", "-child=false", "-dx"}, 1, {}, {"-i=eth0", "-child=true", "pos", "-dx"}},
      {"parser stopped at the first argument", CopyKind::kChild, {"pos", "-child"}, 0, {},
       {"-child=true", "pos"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position, so the order must follow the fields of CommandLine.
    CommandLine cl{"vandril", c.args, c.options_end, c.text_values};
    EXPECT_EQ(CopyArgs(cl, c.kind), c.want);
  }
}

// ---------------------------------------------------------------------------
// In-process failures: captured output, and an exit hook that unwinds.

struct ExitCalled {
  int status;
};

// StartDaemon is [[noreturn]]: it may be left by an exception but must not return, so the hook has
// to throw.
void ThrowOnExit(int status) { throw ExitCalled{status}; }

class CapturedTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetExitHookForTest(ThrowOnExit); }
  void TearDown() override { log::SetExitHookForTest(nullptr); }
  // gtest builds a new fixture for each test, so a test does not see the writes of an earlier one.
  testing::LogCapture sink_;
};

// The logger's "YYYY/MM/DD HH:MM:SS " prefix is 20 bytes.
void ExpectLogLine(const std::string& got, const std::string& text) {
  // The length is checked first because substr throws on a string shorter than 20 bytes; the fatal
  // assertion leaves the helper before that. The extra 1 is the line feed.
  ASSERT_EQ(got.size(), 20 + text.size() + 1) << got;
  EXPECT_EQ(got.substr(20), text + "\n");
}

using StartFailureTest = CapturedTest;

// The path holds a slash, so the expected cause is the exec error for that very path. The bare
// name in the next test fails in the PATH search instead.
TEST_F(StartFailureTest, ChildStartWrapsCauseAndPrintsNothing) {
  const CommandLine cl{"/nonexistent-vdl/vandril", {"-i=eth0"}, 1, {}};
  const std::string cause = "fork/exec /nonexistent-vdl/vandril: " + ErrnoText(ENOENT);
  Result<proc::Child> child = StartChildProcess(cl);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().text(), Sprintf(msg::kChildStartFailed, cause));
  // Fatal, since the next line follows the pointer.
  ASSERT_NE(child.error().cause(), nullptr);
  EXPECT_EQ(child.error().cause()->text(), cause);
  // The pid line is printed after a successful start, so here both descriptors stay empty.
  EXPECT_EQ(sink_.Joined(1) + sink_.Joined(2), "");
}

TEST_F(StartFailureTest, DaemonStartFailureIsFatal) {
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const char* old_path = getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", "/nonexistent-vdl", 1);
  int status = -1;
  try {
    StartDaemon(CommandLine{"vandril-nowhere", {"-d"}, 1, {}});
  } catch (const ExitCalled& e) {
    status = e.status;
  }
  // PATH is shared by the whole test process, so it is put back before the checks.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sink_.Joined(1), "");
  const std::string cause = "exec: \"vandril-nowhere\": executable file not found in $PATH";
  ExpectLogLine(sink_.Joined(2), Sprintf(msg::kDaemonStartFailed, cause));
}

using StopErrorTest = CapturedTest;

TEST_F(StopErrorTest, ReportsEachFailureWithItsCause) {
  proc::Child collected;
  {
    Result<proc::Child> c = proc::Start("/bin/sh", {"sh", "-c", "exit 0"});
    ASSERT_TRUE(c.ok()) << c.error().text();
    collected = *c;
    // Collecting the process here is what makes the later SIGTERM fail with "process already
    // finished".
    ASSERT_EQ(collected.Wait().text(), "");
  }
  // exec puts sleep in the shell's place under the same pid, so the SIGTERM reaches sleep itself.
  // Its 30 seconds outlast the 5-second wait of the stop, so an end within that wait comes from
  // the signal.
  Result<proc::Child> sleeper = proc::Start("/bin/sh", {"sh", "-c", "exec sleep 30"});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().text();
  proc::Child invalid;

  struct Case {
    const char* name;
    proc::Child* cmd;
    std::string want;
    std::string want_cause;  // empty: no cause
  };
  // The first three cases return before a waiter thread exists. The last one passes through the
  // ExitChannel: the waiter collects sleep and delivers its end as an error, which the stop wraps.
  const Case cases[] = {
      {"absent handle", nullptr, msg::kInvalidChild, ""},
      {"handle without a process", &invalid, msg::kInvalidChild, ""},
      {"SIGTERM cannot be sent", &collected,
       Sprintf(msg::kSigtermFailed, "process already finished"), "process already finished"},
      // sleep does not catch SIGTERM, so its end reports the signal.
      {"child ended by the SIGTERM", &*sleeper,
       Sprintf(msg::kWaitChildFailed, "signal: terminated"), "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = StopChildProcess(c.cmd);
    EXPECT_EQ(err.text(), c.want);
    if (c.want_cause.empty()) {
      EXPECT_EQ(err.cause(), nullptr);
    } else {
      ASSERT_NE(err.cause(), nullptr);
      EXPECT_EQ(err.cause()->text(), c.want_cause);
    }
  }
  // The time-out and stopped lines belong to paths that none of the four cases reaches.
  EXPECT_EQ(sink_.Joined(1) + sink_.Joined(2), "");
}

// ---------------------------------------------------------------------------
// Real processes: the probe acts as the program, as parent, child or relaunch.

using probe::Cmdline;
using probe::Eventually;
using probe::kProbe;
using probe::Lines;
using probe::ParentOf;
using probe::ProbeRun;
using probe::State;
using probe::Subscribed;

// Orphans of the probes (a killed child, a relaunched copy) come to this
// process, so that the test can collect them by pid.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting belongs to the process and would outlast the test.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// These helpers build the expected lines from the program's own formats, so the tests below check
// which lines appear and in what order, not their wording.
std::string ChildLine(int sig) { return Sprintf(msg::kChildGotSignal, SignalName(sig)); }
std::string ParentLine(int sig) { return Sprintf(msg::kParentGotSignal, SignalName(sig)); }
std::string StartedLine(pid_t pid) { return Sprintf(msg::kChildStarted, static_cast<int>(pid)); }
std::string StoppedLine(pid_t pid) { return Sprintf(msg::kChildStopped, static_cast<int>(pid)); }

// A wait status that says the process ended normally with `code`.
::testing::AssertionResult ExitedWith(const std::optional<int>& status, int code) {
  // No status means that the wait gave up; it must be ruled out before the value is read.
  if (!status.has_value()) {
    return ::testing::AssertionFailure() << "did not end in time";
  }
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so the order of the two tests matters. An
  // end by a signal fails here too.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != code) {
    return ::testing::AssertionFailure() << "wait status " << *status;
  }
  return ::testing::AssertionSuccess();
}

using ChildModeTest = ProcessTest;

TEST_F(ChildModeTest, EndsWithOneLineOnItsFirstSignal) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"hangup", {SIGHUP}},
      {"interrupt", {SIGINT}},
      {"terminated", {SIGTERM}},
      {"quit", {SIGQUIT}},
      {"two in quick succession", {SIGINT, SIGTERM}},
  };
  std::vector<std::unique_ptr<ProbeRun>> runs;
  // All at once: each idles until its signals come.
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(std::make_unique<ProbeRun>(std::vector<std::string>{msg::kChildOn}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ProbeRun& run = *runs[i];
    ASSERT_GT(run.pid(), 0);
    // A signal sent before the subscription would end the probe without its line and without a
    // normal exit.
    ASSERT_TRUE(Eventually([&] { return Subscribed(run.pid()); }));
    // RunChildProcess reads one signal and returns, so the SIGTERM that follows SIGINT in the last
    // case must add no line and leave the status at 0.
    for (int s : cases[i].signals) {
      ASSERT_EQ(::kill(run.pid(), s), 0);
    }
  }
  // A loop of its own, so that every probe has its signals before the first one is awaited.
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(ExitedWith(runs[i]->AwaitExit(), 0));
    // One line, naming the first signal sent.
    EXPECT_EQ(runs[i]->Out(), ChildLine(cases[i].signals.front()));
    EXPECT_EQ(runs[i]->Err(), "");
  }
}

using SignalLoopTest = ProcessTest;

// Starts a parent probe and waits until it and its child are subscribed.
pid_t StartParent(ProbeRun& run) {
  // Reports failure as -1, because gtest's fatal assertions cannot be used in a function that
  // returns a value. Callers assert that the pid is above 0.
  if (run.pid() <= 0) {
    return -1;
  }
  const pid_t child = run.AwaitChild();
  // Both must be subscribed. The parent passes a signal on at once, and a child not yet subscribed
  // would be ended by it, which the stop would then report as an error.
  if (child <= 0 ||
      !Eventually([&] { return Subscribed(run.pid()) && Subscribed(child); })) {
    return -1;
  }
  return child;
}

TEST_F(SignalLoopTest, InterruptOrTermStopsChildInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(SignalName(sig));
    // The child's command line loses "-child=false" and also "-childish", which matches by prefix
    // although it comes after the positional argument. The parser stopped at index 2, so the
    // marker goes in front of "pos".
    ProbeRun run({"-i=lo", "-child=false", "pos", "-childish"});
    const pid_t child = StartParent(run);
    ASSERT_GT(child, 0) << run.Out() << run.Err();
    EXPECT_EQ(Cmdline(child),
              (std::vector<std::string>{kProbe, "-i=lo", msg::kChildOn, "pos"}));
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    EXPECT_TRUE(ExitedWith(run.AwaitExit(), 0));

    const std::vector<std::string> lines = Lines(run.Out());
    ASSERT_EQ(lines.size(), 5u) << run.Out();
    EXPECT_EQ(lines[0], StartedLine(child));
    // The child's line may come before or after the parent's first one. After
    // a SIGINT the stop's SIGTERM follows within microseconds; the child still
    // names the SIGINT, which came first.
    const std::set<std::string> middle = {lines[1], lines[2]};
    EXPECT_EQ(middle, (std::set<std::string>{ParentLine(sig), ChildLine(sig)}))
        << lines[1] << lines[2];
    // From here the order is fixed: the parent prints this line after the waiter has collected the
    // child, and the child wrote its own line before it ended.
    EXPECT_EQ(lines[3], StoppedLine(child));
    EXPECT_EQ(lines[4], msg::kParentExit);
    EXPECT_EQ(run.Err(), "");
  }
}

TEST_F(SignalLoopTest, HangupAndQuitArePassedOnAndParentRunsOn) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(SignalName(sig));
    ProbeRun run({"-i=lo"});
    const pid_t child = StartParent(run);
    ASSERT_GT(child, 0) << run.Out() << run.Err();
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    // The child ends on the signal passed to it, but the parent collects it no earlier than in
    // StopChildProcess. Until then it stays a zombie, state 'Z'.
    ASSERT_TRUE(Eventually([&] {
      const std::string out = run.Out();
      return out.find(ParentLine(sig)) != std::string::npos &&
             out.find(ChildLine(sig)) != std::string::npos && State(child) == 'Z';
    })) << run.Out();
    int status = 0;
    // With WNOHANG, 0 means that the process exists and has not ended. A parent that had ended
    // would give its pid here.
    EXPECT_EQ(::waitpid(run.pid(), &status, WNOHANG), 0) << "the parent ended on "
                                                          << SignalName(sig);

    // The child is already a zombie. Signalling it still succeeds, the waiter gets its status 0 at
    // once, and the stop ends as an ordinary one.
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_TRUE(ExitedWith(run.AwaitExit(), 0));
    const std::vector<std::string> lines = Lines(run.Out());
    // The started line, the two reports of the first signal in either order, then the three lines
    // of the stop.
    ASSERT_EQ(lines.size(), 6u) << run.Out();
    EXPECT_EQ(lines[3], ParentLine(SIGTERM));
    EXPECT_EQ(lines[4], StoppedLine(child));
    EXPECT_EQ(lines[5], msg::kParentExit);
    EXPECT_EQ(run.Err(), "");
  }
}

TEST_F(SignalLoopTest, StoppedChildIsKilledAfterTimeOut) {
  ProbeRun run({"-i=lo"});
  const pid_t child = StartParent(run);
  ASSERT_GT(child, 0) << run.Out() << run.Err();
  // SIGSTOP cannot be caught. A stopped child leaves SIGTERM pending, so the stop has to run into
  // its time-out, while SIGKILL works on a stopped process too.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // kill may return before the child has stopped. Without this wait it could still handle the
  // SIGTERM and end in the normal way.
  ASSERT_TRUE(Eventually([&] { return State(child) == 'T'; }));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  // 20 seconds leave room for the 5-second wait of the stop. The status is 0 because a kill after
  // the time-out counts as a successful stop.
  EXPECT_TRUE(ExitedWith(run.AwaitExit(run.pid(), std::chrono::seconds(20)), 0));
  // There is no line from the child, which does not run again after the SIGSTOP.
  const std::vector<std::string> want = {StartedLine(child), ParentLine(SIGTERM),
                                         msg::kStopTimedOut, StoppedLine(child),
                                         msg::kParentExit};
  EXPECT_EQ(Lines(run.Out()), want);
  EXPECT_EQ(run.Err(), "");
  // The killed child is not waited for by the parent; it comes to us.
  const std::optional<int> child_status = run.AwaitExit(child);
  ASSERT_TRUE(child_status.has_value()) << "the killed child was not collected";
  EXPECT_TRUE(WIFSIGNALED(*child_status)) << *child_status;
  // SIGTERM had been sent to the child as well, so the signal number shows that the kill was what
  // ended it.
  EXPECT_EQ(WTERMSIG(*child_status), SIGKILL) << *child_status;
}

TEST_F(SignalLoopTest, ChildEndedBeforeStopIsFatal) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool kill_child;
    std::string cause;
  };
  const Case cases[] = {
      {"killed from outside", {}, true, "signal: killed"},
      {"ended with status 1", {"SUPERVISE_PROBE_CHILD_STATUS=1"}, false, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run({"-i=lo"}, c.env);
    ASSERT_GT(run.pid(), 0);
    // StartParent does not fit here: it waits for a subscribed child, and the one that ends by
    // itself may be gone before it is seen in that state.
    const pid_t child = run.AwaitChild();
    ASSERT_GT(child, 0) << run.Out() << run.Err();
    if (c.kill_child) {
      ASSERT_TRUE(Eventually([&] { return Subscribed(child); }));
      ASSERT_EQ(::kill(child, SIGKILL), 0);
    }
    // The state 'Z' decides which error comes out. The SIGTERM to an uncollected child still
    // succeeds, so the failure arises in the wait and carries the child's own end as its cause.
    ASSERT_TRUE(Eventually([&] { return State(child) == 'Z' && Subscribed(run.pid()); }));
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_TRUE(ExitedWith(run.AwaitExit(), 1));
    // The fatal line ends the parent before the stopped line and the exit line are printed.
    const std::vector<std::string> want = {StartedLine(child), ParentLine(SIGTERM)};
    EXPECT_EQ(Lines(run.Out()), want);
    // Nested as the program nests it: the cause inside the wait error of StopChildProcess, and
    // that inside the fatal line of waitForSignalAndCleanUp.
    const std::string wait_err = Sprintf(msg::kWaitChildFailed, c.cause);
    ExpectLogLine(run.Err(), Sprintf(msg::kCleanUpFailed, wait_err));
  }
}

// Without a child the loop has nobody to pass a signal to but still reports it. SIGINT then leaves
// the loop, and the stop fails on the invalid handle.
TEST_F(SignalLoopTest, AbsentChildStillReportsSignalsThenFails) {
  ProbeRun run({"-i=lo"}, {"SUPERVISE_PROBE_NO_CHILD=1"});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(Eventually([&] { return Subscribed(run.pid()); }));
  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  // The first line must be out before the next signal is sent, or the order of the two reports
  // would not be fixed.
  ASSERT_TRUE(Eventually([&] { return run.Out() == ParentLine(SIGHUP); })) << run.Out();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  EXPECT_TRUE(ExitedWith(run.AwaitExit(), 1));
  EXPECT_EQ(run.Out(), ParentLine(SIGHUP) + ParentLine(SIGINT));
  ExpectLogLine(run.Err(), Sprintf(msg::kCleanUpFailed, msg::kInvalidChild));
}

using RelaunchTest = ProcessTest;

TEST_F(RelaunchTest, CopyRunsAsMainProcessWithItsChild) {
  // "-dx" begins with "-d" and is dropped from the copy along with "-d". The parser stops at
  // "pos", so the markers are expected in front of it.
  ProbeRun run({"-d", "-i=lo", "pos", "-dx"});
  ASSERT_GT(run.pid(), 0);
  // The launcher ends as soon as the copy has started and does not wait for it.
  EXPECT_TRUE(ExitedWith(run.AwaitExit(), 0));

  const pid_t child = run.AwaitChild();
  ASSERT_GT(child, 0) << run.Out() << run.Err();
  // The launcher's line does not give the copy's pid, so it is found as the parent of the idle
  // child.
  const pid_t copy = ParentOf(child);
  ASSERT_GT(copy, 1);
  run.Adopt(copy);
  EXPECT_EQ(Cmdline(copy), (std::vector<std::string>{kProbe, "-i=lo", msg::kDaemonOff,
                                                     msg::kChildOff, "pos"}));
  // The copy filters its own arguments again: "-d=false" stays in a child start, while
  // "-child=false" gives way to "-child=true".
  EXPECT_EQ(Cmdline(child), (std::vector<std::string>{kProbe, "-i=lo", msg::kDaemonOff,
                                                      msg::kChildOn, "pos"}));
  ASSERT_TRUE(Eventually([&] { return Subscribed(copy) && Subscribed(child); }));
  ASSERT_EQ(::kill(copy, SIGTERM), 0);
  // The copy was orphaned when the launcher ended. It can be collected here because the fixture
  // made this process the one that receives orphans.
  EXPECT_TRUE(ExitedWith(run.AwaitExit(copy), 0));

  // The launcher's line and the copy's first line may come in either order.
  std::vector<std::string> lines = Lines(run.Out());
  // One line from the launcher and the five of an ordinary run with its stop.
  ASSERT_EQ(lines.size(), 6u) << run.Out();
  EXPECT_EQ((std::set<std::string>{lines[0], lines[1]}),
            (std::set<std::string>{msg::kDaemonStarted, StartedLine(child)}));
  EXPECT_EQ(lines[5], msg::kParentExit);
  EXPECT_EQ(run.Err(), "");
}

}  // namespace
}  // namespace vandril::cli
