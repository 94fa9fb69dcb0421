// Save and load of a store of 100,000 addresses in a scratch directory (the current
// directory unless STORE_BENCH_DIR names another). Save is the whole saveMapToFile,
// fsync included; SaveNoSync and Encode show what the disk and the text each cost.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/store.h"
#include "engine/store_json.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace {

using namespace vandril;
using engine::EncodeStore;

constexpr int kEntries = 100000;

std::string ScratchPath() {
  const char* dir = getenv("STORE_BENCH_DIR");
  return (std::filesystem::path(dir != nullptr ? dir : ".") / "store-bench.json").string();
}

// Addresses as the decision loop records them, with times of this run.
void FillStore() {
  std::lock_guard lock(engine::ProcessedMutex);
  engine::ProcessedIPMap.clear();
  const clk::Time now = clk::Now();
  for (int i = 0; i < kEntries; ++i) {
    const clk::Time t = clk::Time::FromParts(now.unix_seconds() - i % 600, (i * 7919) % 1000000000,
                                             now.offset_seconds(), now.zone());
    engine::ProcessedIPMap.emplace(
        Sprintf("%d.%d.%d.%d", 1 + i % 223, (i >> 8) & 255, i & 255, (i * 31) & 255), t);
  }
}

size_t SavedBytes() {
  std::lock_guard lock(engine::ProcessedMutex);
  return EncodeStore(engine::ProcessedIPMap)->size();
}

void BM_Save(benchmark::State& state) {
  FillStore();
  const std::string path = ScratchPath();
  for (auto _ : state) {
    if (Error err = engine::saveMapToFile(path); err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SavedBytes()));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_SaveNoSync(benchmark::State& state) {
  FillStore();
  const std::string path = ScratchPath();
  for (auto _ : state) {
    std::lock_guard lock(engine::ProcessedMutex);
    Result<std::string> text = EncodeStore(engine::ProcessedIPMap);
    if (Error err = fs::WriteFileAtomic(path, *text, fs::Durability::kNoSync); err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SavedBytes()));
}
BENCHMARK(BM_SaveNoSync)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  FillStore();
  std::lock_guard lock(engine::ProcessedMutex);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeStore(engine::ProcessedIPMap));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * EncodeStore(engine::ProcessedIPMap)->size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The bare walk over the map, for comparison with Encode.
void BM_Walk(benchmark::State& state) {
  FillStore();
  std::lock_guard lock(engine::ProcessedMutex);
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& [key, time] : engine::ProcessedIPMap) {
      sum += key.size() + static_cast<size_t>(time.nanos());
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

// Silences the load's success line.
class NullSink : public log::Sink {
 public:
  void Write(int, std::string_view) override {}
};

void BM_Load(benchmark::State& state) {
  FillStore();
  const std::string path = ScratchPath();
  if (Error err = engine::saveMapToFile(path); err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  NullSink sink;
  log::SetSinkForTest(&sink);
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(engine::ProcessedMutex);
      engine::ProcessedIPMap.clear();
    }
    state.ResumeTiming();
    if (Error err = engine::loadFromFile(path, "loaded"); err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  log::SetSinkForTest(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SavedBytes()));
  ::unlink(path.c_str());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The save as it runs after a start-up: the store loaded from its file, whose
// members stand in key order, so the map's nodes lie in memory as they are walked.
void BM_SaveAfterLoad(benchmark::State& state) {
  FillStore();
  const std::string path = ScratchPath();
  NullSink sink;
  log::SetSinkForTest(&sink);
  Error err = engine::saveMapToFile(path);
  if (!err) {
    {
      std::lock_guard lock(engine::ProcessedMutex);
      engine::ProcessedIPMap.clear();
    }
    err = engine::loadFromFile(path, "loaded");
  }
  log::SetSinkForTest(nullptr);
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error e = engine::saveMapToFile(path); e) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SavedBytes()));
  ::unlink(path.c_str());
}
BENCHMARK(BM_SaveAfterLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
