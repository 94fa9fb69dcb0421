/*
 * Drives HandleCmd with fake actions and an exit hook that throws, so that a run which would end
 * the process comes back to the test as a status. Run builds argv, notes the action calls in an
 * Outcome and leaves the status unset when HandleCmd returned. The tests then compare the calls,
 * the captured writes and the returned values with golden files, message constants and the
 * parser's error formats. Hook and sink are global to the logger, so the fixture clears them after
 * each test.
 */
#include "main/cmdline.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cmdline_messages.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/log.h"
#include "tests/support/log/log_capture.h"

namespace vandril::cli {
namespace {

constexpr char kProgram[] = "./vandril";
// Reads in binary mode so that the bytes are compared unchanged. A file that cannot be opened
// fails the test under its name, but the run goes on with an empty string.
std::string Golden(const char* name) {
  std::ifstream in(std::string(VANDRIL_SOURCE_DIR) + "/tests/golden/cli/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ExitCalled {
  int status;
};
// The hook must not return, or HandleCmd would run on past its own exit. The exception unwinds to
// the catch in Run.
[[noreturn]] void ThrowExit(int status) { throw ExitCalled{status}; }

// One HandleCmd run with fake actions: what it called, printed and how it ended.
struct Outcome {
  std::optional<int> status;  // unset when HandleCmd returned
  std::vector<std::string> calls;
  testing::LogCapture sink;
  Options options;
  CommandLine facts;
};

class HandleCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetExitHookForTest(ThrowExit); }
  // Clearing the sink again covers a Run left by an exception other than ExitCalled, which skips
  // its last line.
  void TearDown() override {
    log::SetExitHookForTest(nullptr);
    log::SetSinkForTest(nullptr);
  }

  // `failing_set` names a set whose rule operation fails.
  static void Run(const std::vector<std::string>& args, Outcome* out,
                  const std::string& failing_set = "") {
    // Owns the text that argv points into. It must be complete before the pointers are taken,
    // since growing the vector could move the strings.
    std::vector<std::string> words = {kProgram};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
      argv.push_back(w.data());
    }
    // Ends argv as main's is ended. The null is not counted: argc comes from words.size().
    argv.push_back(nullptr);

    // Captured as a pointer, so that the copies of the lambdas held by the actions append to the
    // one list.
    std::vector<std::string>* calls = &out->calls;
    auto rule = [calls, failing_set](const char* what, const std::string& set) {
      calls->push_back(std::string(what) + " " + set);
      // The call is noted before it fails, so a failed set is in the list too. The default empty
      // name matches none of the sets, which are called root0 and so on.
      return set == failing_set ? Error::New("exit status 1") : Error();
    };
    Actions actions;
    actions.iptables_add = [rule](const std::string& set) { return rule("add", set); };
    actions.iptables_del = [rule](const std::string& set) { return rule("del", set); };
    actions.iptables_list = [calls] {
      calls->push_back("list");
      return Error();
    };
    actions.printAvailableInterfaces = [calls] { calls->push_back("interfaces"); };

    try {
      out->options = HandleCmd(static_cast<int>(words.size()), argv.data(), actions, &out->facts);
    } catch (const ExitCalled& e) {
      // The assignment to out->options did not happen on this path, so the options still hold
      // their defaults.
      out->status = e.status;
    }
    log::SetSinkForTest(nullptr);
  }
};

// The expected calls in order, from "add root0" to "add root11" when `what` is "add".
std::vector<std::string> AllSets(const char* what) {
  std::vector<std::string> out;
  for (int n = 0; n < 12; ++n) {
    out.push_back(Sprintf("%s root%d", what, n));
  }
  return out;
}

TEST(CmdlineText, UsageAndBannerMatchTheGoldenFiles) {
  EXPECT_EQ(UsageText("vandril"), Golden("usage.txt"));
  EXPECT_EQ(std::string(msg::kBanner), Golden("banner.txt"));
}

// The table fixes the precedence: a non-empty -s is carried out before -l, and -l before the
// demand for -i. A bool option takes a value only after "=", so in "-d false -i eth0" the word
// "false" is positional, -i is not read and the demand for an interface ends the run.
TEST_F(HandleCmdTest, OneShotModesEndTheProcess) {
  const std::string need_interface = std::string(msg::kNeedInterface) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;
    std::string logged;  // the logger's line, without its prefix
  } cases[] = {
      {"no arguments", {}, 1, {}, need_interface},
      {"-s start", {"-s", "start"}, 0, AllSets("add"), ""},
      {"-s stop", {"-s=stop"}, 0, AllSets("del"), ""},
      {"-s list", {"-s", "list"}, 0, {"list"}, ""},
      {"-s l", {"-s", "l"}, 0, {"list"}, ""},
      {"-s START", {"-s", "START"}, 1, {}, Sprintf(msg::kUnknownInstruction, "START") + "\n"},
      {"-s restart",
       {"-s", "restart", "-l"},
       1,
       {},
       Sprintf(msg::kUnknownInstruction, "restart") + "\n"},
      {"-s start wins over -l", {"-l", "-s", "start", "-i", "eth0"}, 0, AllSets("add"), ""},
      {"empty -s counts as none", {"-s", "", "-l"}, 0, {"interfaces"}, ""},
      {"-l without -i", {"-l"}, 0, {"interfaces"}, ""},
      {"help turned off again", {"-h", "-help=false", "-l"}, 0, {"interfaces"}, ""},
      {"-d without -i", {"-d"}, 1, {}, need_interface},
      {"-child without -i", {"-child"}, 1, {}, need_interface},
      {"false ends the options before -i", {"-d", "false", "-i", "eth0"}, 1, {}, need_interface},
      {"empty -i", {"-i="}, 1, {}, need_interface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    Run(c.args, &out);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_EQ(*out.status, c.status);
    EXPECT_EQ(out.calls, c.calls);
    EXPECT_EQ(out.sink.Joined(1), "");
    const std::string err = out.sink.Joined(2);
    // The prefix holds the time of the run, so it is cut off before the comparison.
    EXPECT_EQ(testing::LogCapture::Unprefixed(err), c.logged);
  }
}

TEST_F(HandleCmdTest, AFailedRuleKeepsTheLoopAndTheStatus) {
  Outcome out;
  // The failure of root3 must not show in the status, and root4 to root11 must still be called.
  Run({"-s", "start"}, &out, "root3");
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(*out.status, 0);
  EXPECT_EQ(out.calls, AllSets("add"));
}

TEST_F(HandleCmdTest, HelpWinsOverEveryAction) {
  // -h and -help write the same bool and the last one wins: in the third case -help=false clears
  // it and -h=1 sets it again.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help", "-s", "start", "-l"}, {"-help=false", "-h=1", "-i", "eth0"}}) {
    SCOPED_TRACE(args.front());
    Outcome out;
    Run(args, &out);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_EQ(*out.status, 0);
    EXPECT_TRUE(out.calls.empty());
    // Banner on standard output, usage on standard error, then one line feed.
    ASSERT_EQ(out.sink.Writes().size(), 3u);
    // Checked by index, because the order across the two descriptors matters and the text joined
    // per descriptor would not show it.
    EXPECT_EQ(out.sink.Writes()[0].fd, 1);
    EXPECT_EQ(out.sink.Writes()[0].bytes, Golden("banner.txt"));
    EXPECT_EQ(out.sink.Writes()[1].fd, 2);
    EXPECT_EQ(out.sink.Writes()[1].bytes, UsageText(kProgram));
    EXPECT_EQ(out.sink.Writes()[2].fd, 1);
    EXPECT_EQ(out.sink.Writes()[2].bytes, "\n");
  }
}

// The actions start after the whole line has parsed. In the first case -s start and -h are read
// before the undefined -x, yet neither has an effect.
TEST_F(HandleCmdTest, ParseFailureActsOnNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"undefined beats help", {"-s", "start", "-h", "-x"}, Sprintf(flags::kNotDefined, "x")},
      {"-i last", {"-l", "-i"}, Sprintf(flags::kNeedsArgument, "i")},
      {"-l=yes", {"-l=yes"}, Sprintf(flags::kInvalidBool, "\"yes\"", "l", flags::kBoolParseError)},
      {"bad syntax", {"-i", "eth0", "---x"}, Sprintf(flags::kBadSyntax, "---x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    Run(c.args, &out);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_EQ(*out.status, kExitUsage);
    EXPECT_TRUE(out.calls.empty());
    EXPECT_EQ(out.sink.Joined(1), "");
    // The message line and the usage text, raw, in one write.
    ASSERT_EQ(out.sink.Writes().size(), 1u);
    EXPECT_EQ(out.sink.Writes()[0].bytes, c.line + "\n" + UsageText(kProgram));
  }
}

TEST_F(HandleCmdTest, ReturnsTheValuesAndTheFacts) {
  Outcome out;
  // The text option -o takes the next word whatever it begins with, so "-dump.pcap" is a file name
  // and not a -d. "pos" stops the parser, which leaves the -l behind it unread.
  Run({"-i", "eth0", "-d", "-child", "-o", "-dump.pcap", "-f=udp port 53", "pos", "-l"}, &out);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_TRUE(out.calls.empty());
  EXPECT_EQ(out.sink.Writes().size(), 0u);

  const Options& o = out.options;
  EXPECT_EQ(o.InterfaceName, "eth0");
  EXPECT_TRUE(o.daemon);
  EXPECT_TRUE(o.child);
  EXPECT_FALSE(o.InterfacesList);  // after the positional argument
  EXPECT_EQ(o.PcapFile, "-dump.pcap");
  EXPECT_EQ(o.Protocol, "udp port 53");

  EXPECT_EQ(out.facts.program, kProgram);
  EXPECT_EQ(out.facts.args,
            (std::vector<std::string>{"-i", "eth0", "-d", "-child", "-o", "-dump.pcap",
                                      "-f=udp port 53", "pos", "-l"}));
  // "pos" has index 7 in args, counted from 0 without the program path.
  EXPECT_EQ(out.facts.options_end, 7u);
  // True at 1 ("eth0") and 5 ("-dump.pcap"). The -f word at 6 stays false, since its value sits in
  // the same word as the option.
  EXPECT_EQ(out.facts.text_values,
            (std::vector<bool>{false, true, false, false, false, true, false, false, false}));
}

TEST_F(HandleCmdTest, DefaultsWhenOnlyTheInterfaceIsGiven) {
  Outcome out;
  // Two dashes name the same option as one.
  Run({"--i", "eth0"}, &out);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.options.Protocol, msg::kDefaultFilter);
  EXPECT_EQ(out.options.PcapFile, "");
  EXPECT_FALSE(out.options.daemon || out.options.child || out.options.help);
  // The parser read both arguments, so the index equals args.size().
  EXPECT_EQ(out.facts.options_end, 2u);
}

}  // namespace
}  // namespace vandril::cli
