/*
 * Exercises the set and rule operations without touching the kernel, by controlling which programs
 * they can find. The fixture gives a test an empty temporary directory, which the test can fill
 * with links to real tools or with small scripts that fail in a chosen way, and then make the
 * whole PATH. The operations are called in a row while a log capture is alive, and both their
 * results and the logged lines are compared, which also pins down which operations stay silent.
 * Links must be made before PATH is narrowed, because the real tools are looked up through it.
 */
#include "ipset/ipset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log/log_capture.h"
#include "ipset/messages.h"
#include "platform/format.h"
#include "platform/process.h"

namespace vandril::ipset {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// An empty want marks a case that must fail, and err then holds the whole error text. The two
// range cases lie exactly one step outside the int64 limits accepted above them, so an off-by-one
// in the overflow check shows on either side.
TEST(ParseInt64Test, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<int64_t> want;
    std::string err;
  };
  const Case cases[] = {
      {"zero", "0", 0, ""},
      {"plain", "65534", 65534, ""},
      {"plus sign", "+12", 12, ""},
      {"minus sign", "-7", -7, ""},
      {"largest", "9223372036854775807", INT64_MAX, ""},
      {"smallest", "-9223372036854775808", INT64_MIN, ""},
      {"empty", "", {}, Sprintf(msg::kInvalidSyntax, "\"\"")},
      {"sign only", "-", {}, Sprintf(msg::kInvalidSyntax, "\"-\"")},
      {"two signs", "+-1", {}, Sprintf(msg::kInvalidSyntax, "\"+-1\"")},
      {"blank inside", "1 2", {}, Sprintf(msg::kInvalidSyntax, "\"1 2\"")},
      {"trailing text", "12abc", {}, Sprintf(msg::kInvalidSyntax, "\"12abc\"")},
      {"two lines", "1\n2", {}, Sprintf(msg::kInvalidSyntax, "\"1\\n2\"")},
      {"too large",
       "9223372036854775808",
       {},
       Sprintf(msg::kOutOfRange, "\"9223372036854775808\"")},
      {"too small",
       "-9223372036854775809",
       {},
       Sprintf(msg::kOutOfRange, "\"-9223372036854775809\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = ParseInt64(c.input);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // The expected errors above are built from the same format constants as the parser's own, so a
  // changed wording would go unnoticed there. This literal fixes the actual text.
  EXPECT_EQ(Sprintf(msg::kInvalidSyntax, "\"\""), "parsing \"\": invalid syntax");
}

// A directory that becomes the whole PATH for one test, removed afterwards.
class ToolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vdl-ipset-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. dir_ copies the
    // resulting path before tmpl goes out of scope.
    dir_ = mkdtemp(tmpl.data());
    if (const char* p = getenv("PATH")) {
      old_path_ = p;
    }
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow. remove_all
  // deletes symbolic links without following them, which leaves the linked system tools alone.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Puts the real tool of that name into the directory.
  void LinkRealTool(const std::string& name) {
    // Searches the current PATH, so this has to run before UseOnlyThisDir. The assertion ends only
    // this helper, not the test that called it.
    Result<std::string> real = proc::LookPath(name);
    ASSERT_TRUE(real.ok()) << real.error().text();
    fs::create_symlink(*real, dir_ + "/" + name);
  }
  void WriteScript(const std::string& name, const std::string& body) {
    const std::string file = dir_ + "/" + name;
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // It must be closed before the script runs, since Linux refuses to execute a file that is open
    // for writing. The interpreter is an absolute path and works under the narrowed PATH too.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    chmod(file.c_str(), 0755);
  }
  void UseOnlyThisDir() { setenv("PATH", dir_.c_str(), 1); }

  std::string dir_;
  std::string old_path_;
};

std::string NotFound(const std::string& program) {
  return "exec: " + Quote(program) + ": executable file not found in $PATH";
}

// kExecFailed has no line feed of its own and the logged line ends in one, so it is added here.
// kRunFailedLog already carries its own, which is why RunFailedLine adds nothing.
std::string ExecFailedLine(const std::string& cause) {
  return Sprintf(msg::kExecFailed, cause, "") + "\n";
}

std::string RunFailedLine(const std::string& cause) {
  return Sprintf(msg::kRunFailedLog, cause, "");
}

using ShellMissingTest = ToolDir;

// With an empty directory as PATH even sh is missing, so no process starts and the error comes
// from the program lookup. The count and the listing wrap that cause, while the two rule changes
// return it bare.
TEST_F(ShellMissingTest, EveryShellOperationFailsToStart) {
  UseOnlyThisDir();
  const std::string cause = NotFound("sh");
  testing::LogCapture log;

  Count n = NumIPSet("root0");
  EXPECT_EQ(n.numEntries, 0);
  EXPECT_EQ(n.err.text(), Sprintf(msg::kExecFailed, cause, ""));
  ASSERT_NE(n.err.cause(), nullptr);
  EXPECT_EQ(n.err.cause()->text(), cause);

  EXPECT_EQ(Is_Ip_Ipset("192.0.2.1"), -1);
  EXPECT_EQ(iptables_add("root0").text(), cause);
  EXPECT_EQ(iptables_del("root0").text(), cause);
  EXPECT_EQ(iptables_list().text(), Sprintf(msg::kExecFailed, cause, ""));

  // Two lines for five calls: only the count and the listing log. The membership test and the rule
  // changes leave reporting to their caller.
  EXPECT_THAT(log.Logged(), ElementsAre(RunFailedLine(cause), RunFailedLine(cause)));
  EXPECT_EQ(log.Joined(1), "");
}

using IpsetMissingTest = ToolDir;

// The shell and the rest of the pipelines are there; only ipset is not.
TEST_F(IpsetMissingTest, ArgvOperationsFailToStartAndPipelinesFindNothing) {
  for (const char* tool : {"sh", "grep", "cut", "sed"}) {
    LinkRealTool(tool);
  }
  UseOnlyThisDir();
  const std::string cause = NotFound("ipset");
  testing::LogCapture log;

  EXPECT_EQ(Is_Name_Ipset("root0"), -1);
  EXPECT_EQ(createIPSet("root0").text(), cause);
  EXPECT_EQ(AddIPSet("root0", "192.0.2.1").text(), cause);
  // The pipeline ends with sed's status, so the count fails in the parser on
  // an empty text; the shell's complaint about ipset is not logged.
  Count n = NumIPSet("root0");
  EXPECT_EQ(n.numEntries, 0);
  const std::string parse = Sprintf(msg::kInvalidSyntax, "\"\"");
  EXPECT_EQ(n.err.text(), Sprintf(msg::kParseFailed, parse, ""));
  ASSERT_NE(n.err.cause(), nullptr);
  EXPECT_EQ(n.err.cause()->text(), parse);
  // The shell itself starts and ends normally here. grep reads an empty listing, matches nothing
  // and exits with 1, so a missing ipset looks like an unlisted address and not like -1.
  EXPECT_EQ(Is_Ip_Ipset("192.0.2.1"), 1);

  EXPECT_THAT(log.Logged(),
              ElementsAre(ExecFailedLine(cause), Sprintf(msg::kAddFailed, cause, "") + "\n",
                          Sprintf(msg::kParseFailedLog, parse, "")));
}

using KilledToolTest = ToolDir;

// A process ended by a signal has no exit status, so WIFEXITED is false and the two tests fall
// through to -1. The fake sh ignores its arguments, so neither the pipelines nor iptables are ever
// reached.
TEST_F(KilledToolTest, TestsGiveMinusOneOthersTheSignal) {
  // Both end themselves the way a terminal's interrupt or an OOM kill would.
  WriteScript("sh", "kill -KILL $$\n");
  // The text goes out before the kill, which shows that error output captured up to the signal
  // still reaches the log.
  WriteScript("ipset", "echo partial >&2; kill -KILL $$\n");
  UseOnlyThisDir();
  const std::string cause = "signal: killed";
  testing::LogCapture log;

  EXPECT_EQ(Is_Name_Ipset("root0"), -1);
  EXPECT_EQ(Is_Ip_Ipset("192.0.2.1"), -1);
  EXPECT_EQ(createIPSet("root0").text(), cause);
  EXPECT_EQ(AddIPSet("root0", "192.0.2.1").text(), cause);
  Count n = NumIPSet("root0");
  EXPECT_EQ(n.numEntries, 0);
  EXPECT_EQ(n.err.text(), Sprintf(msg::kExecFailed, cause, ""));
  EXPECT_EQ(iptables_add("root0").text(), cause);
  EXPECT_EQ(iptables_del("root0").text(), cause);
  EXPECT_EQ(iptables_list().text(), Sprintf(msg::kExecFailed, cause, ""));

  // The tool's error text follows its run error as it was captured.
  EXPECT_THAT(log.Logged(), ElementsAre(Sprintf(msg::kExecFailed, cause, "partial\n"),
                                        Sprintf(msg::kAddFailed, cause, "partial\n"),
                                        RunFailedLine(cause), RunFailedLine(cause)));
}

using ExitStatusTest = ToolDir;

// Tests pass a normal exit status through; the rule listing prints what the
// tool wrote even when it fails, after its log line.
TEST_F(ExitStatusTest, StatusesAndListingOnFailure) {
  WriteScript("ipset", "exit 4\n");
  WriteScript("iptables", "echo 'Chain INPUT'; echo 'no table' >&2; exit 3\n");
  LinkRealTool("sh");
  LinkRealTool("grep");
  UseOnlyThisDir();
  testing::LogCapture log;

  // The name test runs ipset directly and passes its 4 through. The membership test below runs a
  // pipeline, whose status is that of its last command, so the same 4 is lost and grep's 1 comes
  // back.
  EXPECT_EQ(Is_Name_Ipset("root0"), 4);
  EXPECT_EQ(Is_Ip_Ipset("192.0.2.1"), 1);
  EXPECT_EQ(iptables_list().text(), Sprintf(msg::kExecFailed, "exit status 3", "no table\n"));
  EXPECT_THAT(log.Logged(), ElementsAre(Sprintf(msg::kRunFailedLog, "exit status 3", "no table\n")));
  EXPECT_EQ(log.Joined(1), "Chain INPUT\n");
}

using UnsafeInputTest = ToolDir;

// Set names and addresses go unquoted into shell texts; anything the shell
// could read as more than a word is refused before a process starts.
TEST_F(UnsafeInputTest, RefusedWithoutRunningAnything) {
  const std::string marker = dir_ + "/ran";
  const std::string inject = ";touch " + marker;
  struct SetCase {
    const char* name;
    std::string set;
  };
  const SetCase sets[] = {
      {"command after", "root0" + inject},
      {"substitution", "root0$(touch " + marker + ")"},
      {"blank", "root0 -j ACCEPT"},
      {"empty", ""},
  };
  testing::LogCapture log;
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.name);
    const std::string want = Sprintf(msg::kBadSetName, Quote(c.set));
    EXPECT_EQ(iptables_add(c.set).text(), want);
    EXPECT_EQ(iptables_del(c.set).text(), want);
    Count n = NumIPSet(c.set);
    EXPECT_EQ(n.numEntries, 0);
    // The count wraps the refusal like any run error, with empty tool text because nothing ran.
    EXPECT_EQ(n.err.text(), Sprintf(msg::kExecFailed, want, ""));
  }
  const std::string ips[] = {"1.2.3.4" + inject, "1.2.3.4'", "1.2.3", "1.2.3.4.5",
                             "256.1.1.1",        "1..2.3",   "",      "1.2.3.4 "};
  for (const std::string& ip : ips) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(Is_Ip_Ipset(ip), -1);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(log.Logged().size(), std::size(sets));  // one count line each
}

}  // namespace
}  // namespace vandril::ipset
