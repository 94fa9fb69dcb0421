// store_saver DIR ENTRIES: in DIR, saves store generation 0, 1, 2, ... to cn.json and
// prints each generation's number on its own line once its save has returned. Every
// entry of generation G has the time kBase + G seconds, and generation G holds
// ENTRIES + G % 7 entries, so a reader can tell exactly which generation a file holds.
// Ends by itself after a minute, in case nobody kills it.

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "engine/store.h"
#include "platform/format.h"
#include "platform/log.h"

namespace {
constexpr int64_t kBase = 1700000000;
}  // namespace

int main(int argc, char** argv) {
  using namespace vandril;
  if (argc != 3 || ::chdir(argv[1]) != 0) {
    log::Err("usage: store_saver DIR ENTRIES\n");
    return 2;
  }
  const int entries = std::atoi(argv[2]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int64_t gen = 0; std::chrono::steady_clock::now() < deadline; ++gen) {
    {
      std::lock_guard lock(engine::ProcessedMutex);
      engine::ProcessedIPMap.clear();
      const clk::Time t = clk::Time::FromParts(kBase + gen, 1000 * static_cast<int32_t>(gen % 1000) + 1,
                                               3600, clk::Zone::kFixed);
      for (int i = 0; i < entries + gen % 7; ++i) {
        engine::ProcessedIPMap.emplace(Sprintf("10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255), t);
      }
    }
    if (Error err = engine::saveMapToFile("cn.json"); err) {
      log::Err(err.text() + "\n");
      return 1;
    }
    log::Outf("%lld\n", static_cast<long long>(gen));
  }
  return 0;
}
