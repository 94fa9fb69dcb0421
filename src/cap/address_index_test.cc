#include "cap/address_index.h"

#include <random>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace vandril::cap {
namespace {

// Random inserts and erases against std::unordered_set as the model, checked
// after every step. Pools of 30 keys keep the table at its smallest size, where
// probe runs often wrap around the table's end: that is where a wrong backward
// shift loses a key.
TEST(AddressIndex, AgreesWithModelUnderChurn) {
  std::mt19937 rng(20240601);
  for (int pool_round = 0; pool_round < 200; ++pool_round) {
    std::vector<uint32_t> pool(30);
    for (uint32_t& k : pool) {
      k = rng();
    }
    pool[0] = 0;  // 0.0.0.0 lives beside the table
    AddressIndex index;
    std::unordered_set<uint32_t> model;
    for (int step = 0; step < 2000; ++step) {
      const uint32_t k = pool[rng() % pool.size()];
      if (rng() % 2 == 0) {
        index.Erase(k);
        model.erase(k);
      } else {
        ASSERT_EQ(index.Insert(k), model.insert(k).second);
      }
      ASSERT_EQ(index.size(), model.size());
      for (uint32_t p : pool) {
        ASSERT_EQ(index.Contains(p), model.contains(p))
            << "round " << pool_round << " step " << step;
      }
    }
  }
}

TEST(AddressIndex, GrowsAndGivesMemoryBack) {
  AddressIndex index;
  EXPECT_FALSE(index.Contains(7));
  index.Erase(7);  // on an empty index
  for (uint32_t k = 1; k <= 100000; ++k) {
    index.Insert(k * 0x01000193u);
  }
  EXPECT_EQ(index.size(), 100000u);
  EXPECT_EQ(index.CapacityForTest(), 262144u);
  for (uint32_t k = 1; k <= 100000; ++k) {
    index.Erase(k * 0x01000193u);
  }
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.CapacityForTest(), 64u);
}

}  // namespace
}  // namespace vandril::cap
