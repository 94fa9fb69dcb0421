#include "engine/rollover.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/engine_messages.h"
#include "tests/support/log/log_capture.h"
#include "platform/format.h"

namespace vandril::engine {
namespace {

// The ipset tool as the roll-over sees it: a count and an existence result per set.
struct FakeSets {
  std::map<std::string, int64_t> counts;  // absent: the count fails
  std::map<std::string, int> existence;   // absent: 1 (missing)
  std::vector<std::string> counted;
  std::vector<std::string> created;
  std::vector<std::chrono::milliseconds> sleeps;
  int checks_before_stop = 1;

  RolloverOps Ops() {
    return RolloverOps{
        .NumIPSet =
            [this](const std::string& name) {
              counted.push_back(name);
              auto it = counts.find(name);
              if (it == counts.end()) {
                return ipset::Count{0, Error::New("no such set")};
              }
              return ipset::Count{it->second, Error()};
            },
        .Is_Name_Ipset =
            [this](const std::string& name) {
              auto it = existence.find(name);
              return it == existence.end() ? 1 : it->second;
            },
        .createIPSet =
            [this](const std::string& name) {
              created.push_back(name);
              return Error();
            },
        .Sleep =
            [this](std::stop_token, std::chrono::milliseconds period) {
              sleeps.push_back(period);
              return static_cast<int>(sleeps.size()) < checks_before_stop;
            },
    };
  }
};

std::string FullLine(const char* name, int64_t count) {
  return Sprintf(msg::kSetFull, name, count);
}

TEST(SetRolloverTest, OneCheck) {
  struct Case {
    const char* name;
    int64_t count;       // of root0; -1: the count fails
    int next_existence;  // of root1
    const char* want_set;
    std::vector<std::string> want_created;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"one below the threshold stays", 65533, 1, "root0", {}, {}},
      {"failed count stays", -1, 1, "root0", {}, {}},
      {"full moves on and creates the missing set", 65534, 1, "root1", {"root1"},
       {FullLine("root0", 65534)}},
      {"beyond the threshold moves on too", 70000, 1, "root1", {"root1"},
       {FullLine("root0", 70000)}},
      {"an existing next set is reused", 65534, 0, "root1", {}, {FullLine("root0", 65534)}},
      {"a failed existence test creates nothing", 65534, -1, "root1", {},
       {FullLine("root0", 65534)}},
      {"another existence status creates nothing", 65534, 2, "root1", {},
       {FullLine("root0", 65534)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log_lines;
    FakeSets sets;
    if (c.count >= 0) {
      sets.counts["root0"] = c.count;
    }
    sets.existence["root1"] = c.next_existence;
    CurrentSet current;
    current.MoveTo(0);
    SetRollover rollover(current, sets.Ops());
    rollover.Check();
    EXPECT_EQ(current.IPSET_NAME(), c.want_set);
    EXPECT_EQ(sets.created, c.want_created);
    EXPECT_EQ(log_lines.All(), c.want_lines);
  }
}

// root11 is the last set the drop rules cover: the run stays on it, and says so
// once each time it is found full.
TEST(SetRolloverTest, LastCoveredSetStaysCurrent) {
  testing::LogCapture log_lines;
  FakeSets sets;
  sets.counts["root11"] = 65534;
  CurrentSet current;
  current.MoveTo(MAX_IPSET_NAME - 1);
  SetRollover rollover(current, sets.Ops());
  rollover.Check();
  rollover.Check();
  const std::vector<std::string> once = {FullLine("root11", 65534),
                                         Sprintf(msg::kSetLimit, MAX_IPSET_NAME)};
  EXPECT_EQ(log_lines.All(), once);
  EXPECT_EQ(current.IPSET_NAME(), "root11");
  EXPECT_EQ(current.IPSET_NUMBER(), 11);
  EXPECT_TRUE(sets.created.empty());

  // A failed count says nothing about the set: no new report.
  sets.counts.erase("root11");
  rollover.Check();
  sets.counts["root11"] = 65534;
  rollover.Check();
  EXPECT_EQ(log_lines.All().size(), 2u);

  // Emptied by the administrator, then full again: reported again.
  sets.counts["root11"] = 10;
  rollover.Check();
  sets.counts["root11"] = 65535;
  rollover.Check();
  ASSERT_EQ(log_lines.All().size(), 4u);
  EXPECT_EQ(log_lines.All()[2], FullLine("root11", 65535));
  EXPECT_EQ(current.IPSET_NAME(), "root11");
}

// The first check comes at once, each check moves on by one set at most, and the
// new set is counted at the next check, one period later.
TEST(SetRolloverTest, RunMovesOneSetPerCheck) {
  testing::LogCapture log_lines;
  FakeSets sets;
  sets.counts = {{"root0", 65534}, {"root1", 65534}, {"root2", 3}};
  sets.existence = {{"root1", 0}, {"root2", 0}};
  sets.checks_before_stop = 4;
  CurrentSet current;
  current.MoveTo(0);
  SetRollover rollover(current, sets.Ops());
  rollover.Run(std::stop_token());
  EXPECT_EQ(sets.counted, (std::vector<std::string>{"root0", "root1", "root2", "root2"}));
  EXPECT_EQ(sets.sleeps, std::vector<std::chrono::milliseconds>(4, kRolloverPeriod));
  EXPECT_EQ(current.IPSET_NAME(), "root2");
  EXPECT_EQ(log_lines.All(),
            (std::vector<std::string>{FullLine("root0", 65534), FullLine("root1", 65534)}));
}

}  // namespace
}  // namespace vandril::engine
