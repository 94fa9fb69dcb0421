// The set and rule operations against the real ipset and iptables, inside a
// network namespace that in_netns.sh creates for this run and deletes after.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ipset/ipset.h"
#include "tests/support/log/log_capture.h"
#include "ipset/messages.h"
#include "platform/format.h"
#include "platform/process.h"

namespace vandril::ipset {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

proc::RunResult Tool(const std::vector<std::string>& argv) {
  return proc::Run(argv, proc::Stream::kCapture, proc::Stream::kCapture);
}

// Every test starts from a namespace without sets or rules.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    // Rules first: a set that a rule refers to cannot be destroyed.
    ASSERT_TRUE(Tool({"iptables", "-F", "INPUT"}).err.ok());
    ASSERT_TRUE(Tool({"ipset", "destroy"}).err.ok());
  }
  static void MakeSet(const std::string& name, const std::vector<std::string>& members) {
    ASSERT_TRUE(Tool({"ipset", "create", name, "hash:ip"}).err.ok());
    for (const std::string& ip : members) {
      ASSERT_TRUE(Tool({"ipset", "add", name, ip}).err.ok());
    }
  }
  // The rules of INPUT as iptables -S prints them, policy line left out.
  static std::vector<std::string> InputRules() {
    proc::RunResult r = Tool({"iptables", "-S", "INPUT"});
    EXPECT_TRUE(r.err.ok()) << r.err.text() << r.err_text;
    std::vector<std::string> rules;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("-A ", 0) == 0) {
        rules.push_back(line);
      }
    }
    return rules;
  }
};

std::string DropRule(const std::string& set) {
  return "-A INPUT -p tcp -m set --match-set " + set + " src -j DROP";
}

TEST_F(NetnsTest, CreateExistAddCount) {
  testing::LogCapture log;
  EXPECT_EQ(Is_Name_Ipset("root0"), 1);
  EXPECT_TRUE(createIPSet("root0").ok());
  EXPECT_EQ(Is_Name_Ipset("root0"), 0);

  Count empty = NumIPSet("root0");
  EXPECT_TRUE(empty.err.ok()) << empty.err.text();
  EXPECT_EQ(empty.numEntries, 0);

  for (const char* ip : {"192.0.2.1", "198.51.100.2", "203.0.113.3"}) {
    EXPECT_TRUE(AddIPSet("root0", ip).ok());
  }
  Count three = NumIPSet("root0");
  EXPECT_TRUE(three.err.ok()) << three.err.text();
  EXPECT_EQ(three.numEntries, 3);
  EXPECT_THAT(log.Logged(), IsEmpty());

  proc::RunResult type = Tool({"ipset", "list", "-t", "root0"});
  EXPECT_THAT(type.out, HasSubstr("Type: hash:ip\n"));
}

TEST_F(NetnsTest, FailuresLogTheToolsText) {
  MakeSet("root0", {"192.0.2.1"});
  testing::LogCapture log;
  EXPECT_EQ(createIPSet("root0").text(), "exit status 1");
  EXPECT_EQ(AddIPSet("root0", "192.0.2.1").text(), "exit status 1");
  EXPECT_EQ(AddIPSet("root7", "192.0.2.1").text(), "exit status 1");
  ASSERT_EQ(log.Logged().size(), 3u);
  EXPECT_THAT(log.Logged()[0], StartsWith(Sprintf(msg::kExecFailed, "exit status 1", "ipset v")));
  EXPECT_THAT(log.Logged()[0], HasSubstr("already exists"));
  EXPECT_THAT(log.Logged()[1], StartsWith(Sprintf(msg::kAddFailed, "exit status 1", "ipset v")));
  EXPECT_THAT(log.Logged()[2], HasSubstr("does not exist"));
}

// The listing of a missing set fails inside the pipeline, whose status is
// sed's: the count fails in the parser, and the listing's complaint stays
// out of the log.
TEST_F(NetnsTest, CountOfMissingSetIsAParseError) {
  testing::LogCapture log;
  Count n = NumIPSet("root3");
  EXPECT_EQ(n.numEntries, 0);
  const std::string parse = Sprintf(msg::kInvalidSyntax, "\"\"");
  EXPECT_EQ(n.err.text(), Sprintf(msg::kParseFailed, parse, ""));
  EXPECT_THAT(log.Logged(), ElementsAre(Sprintf(msg::kParseFailedLog, parse, "")));
}

TEST_F(NetnsTest, MembershipFindsTheWholeAddress) {
  MakeSet("root0", {"10.0.0.10", "110.0.0.1", "1.203.4.5"});
  // Sets the system did not make are listed as well.
  MakeSet("neighbour", {"198.51.100.9"});
  struct Case {
    const char* ip;
    int want;
  };
  const Case cases[] = {
      {"10.0.0.10", 0},     {"110.0.0.1", 0},   {"1.203.4.5", 0},  {"198.51.100.9", 0},
      {"10.0.0.1", 1},      {"0.0.0.1", 1},     {"10.0.0.100", 1}, {"1.2.3.4", 1},
      {"198.51.100.90", 1}, {"98.51.100.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(Is_Ip_Ipset(c.ip), c.want);
  }
}

TEST_F(NetnsTest, RulesAddTwiceDeleteOnce) {
  MakeSet("root0", {});
  MakeSet("root1", {});
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(iptables_add("root0").ok());
    EXPECT_TRUE(iptables_add("root1").ok());
  }
  EXPECT_THAT(InputRules(), ElementsAre(DropRule("root0"), DropRule("root1"), DropRule("root0"),
                                        DropRule("root1")));
  EXPECT_TRUE(iptables_del("root0").ok());
  EXPECT_TRUE(iptables_del("root1").ok());
  EXPECT_THAT(InputRules(), ElementsAre(DropRule("root0"), DropRule("root1")));
}

// A rule for a set that does not exist yet is refused by the tool; the
// others are appended all the same.
TEST_F(NetnsTest, RulesBeforeTheSetsExist) {
  MakeSet("root1", {});
  testing::LogCapture log;
  EXPECT_EQ(iptables_add("root0").text(), "exit status 2");
  EXPECT_TRUE(iptables_add("root1").ok());
  EXPECT_EQ(iptables_add("root2").text(), "exit status 2");
  EXPECT_THAT(InputRules(), ElementsAre(DropRule("root1")));
  EXPECT_EQ(iptables_del("root0").text(), "exit status 2");
  EXPECT_THAT(log.Logged(), IsEmpty());
}

TEST_F(NetnsTest, ListingIsPrintedAsTheToolWroteIt) {
  MakeSet("root0", {});
  ASSERT_TRUE(iptables_add("root0").ok());
  testing::LogCapture log;
  EXPECT_TRUE(iptables_list().ok());
  proc::RunResult direct = Tool({"iptables", "-L", "-v", "-n", "--line-numbers"});
  ASSERT_TRUE(direct.err.ok());
  EXPECT_EQ(log.Joined(1), direct.out);
  EXPECT_THAT(log.Joined(1), HasSubstr("match-set root0 src"));
  EXPECT_THAT(log.Joined(1), HasSubstr("Chain FORWARD"));
  EXPECT_THAT(log.Logged(), IsEmpty());
}

// True inside the namespace that in_netns.sh made for this run: ours is the
// one that `ip netns` keeps under that name.
bool InOwnNamespace(const char* name) {
  struct stat self {
  }, made{};
  const std::string made_path = std::string("/run/netns/") + name;
  if (stat("/proc/self/ns/net", &self) != 0 || stat(made_path.c_str(), &made) != 0) {
    return false;
  }
  return self.st_dev == made.st_dev && self.st_ino == made.st_ino;
}

}  // namespace
}  // namespace vandril::ipset

// Started by CTest, the binary hands itself to in_netns.sh, which runs it
// again inside a fresh namespace; it never changes the host's sets and rules.
int main(int argc, char** argv) {
  const char* netns = getenv("VDL_TEST_NETNS");
  if (netns == nullptr) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    std::vector<char*> args = {
        const_cast<char*>("bash"),
        const_cast<char*>(VANDRIL_SOURCE_DIR "/tests/netns/ipset/in_netns.sh"),
        const_cast<char*>("ipset"), self};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    execv("/bin/bash", args.data());
    std::perror("exec in_netns.sh");
    return 1;
  }
  if (!vandril::ipset::InOwnNamespace(netns)) {
    std::fputs("skip: not inside a network namespace of its own\n", stderr);
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
