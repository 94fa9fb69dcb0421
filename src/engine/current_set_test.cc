/*
 * Checks that a CurrentSet has an empty name before the first MoveTo and a matching name and
 * number after it, and that reader threads racing one writer see no half-written name.
 */
#include "engine/current_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vandril::engine {
namespace {

TEST(CurrentSetTest, NamesFollowTheNumber) {
  CurrentSet set;
  EXPECT_EQ(set.IPSET_NAME(), "");
  set.MoveTo(0);
  EXPECT_EQ(set.IPSET_NAME(), "root0");
  EXPECT_EQ(set.IPSET_NUMBER(), 0);
  set.MoveTo(11);
  EXPECT_EQ(set.IPSET_NAME(), "root11");
  EXPECT_EQ(set.IPSET_NUMBER(), 11);
  EXPECT_EQ(SetName(MAX_IPSET_NAME - 1), "root11");
}

// A reader racing the writer always gets one whole name that the writer set.
TEST(CurrentSetTest, ReadersSeeWholeNamesDuringMoves) {
  CurrentSet set;
  // A name must be in place before the readers start, because substr(4) throws on the empty name
  // of a new set.
  set.MoveTo(0);
  constexpr int kMoves = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string name = set.IPSET_NAME();
        const std::string digits = name.substr(4);
        // The tests run left to right, so stoll gets only a non-empty run of digits.
        if (name.rfind("root", 0) != 0 || digits.empty() ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(digits) > kMoves) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int n = 1; n <= kMoves; ++n) {
    set.MoveTo(n);
  }
  done.store(true);
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(set.IPSET_NAME(), SetName(kMoves));
}

}  // namespace
}  // namespace vandril::engine
