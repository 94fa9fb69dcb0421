// Search on loaded content, one whole lokaset call, and the plain read of the same
// file (open, fstat, one read into an exactly-sized buffer) that the call is
// measured against. The file holds about a million ranges over every /16.
//
//   build-qzv/tests/bench/qzv/qzv_bench
//
// The ratio of BM_Lokaset to BM_PlainRead is printed at the end (from the means
// with --benchmark_repetitions).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lokaset/lokaset.h"
#include "lokaset/messages.h"
#include "platform/format.h"
#include "qzv/searcher.h"
#include "qzv/util.h"
#include "tests/support/qzv/builder.h"

namespace {

using namespace vandril;

constexpr int kRanges = 1 << 20;

struct Db {
  support::QzvTempDir dir{"qzv-bench"};
  std::string path;  // absolute
  std::vector<uint32_t> probes;
  size_t size = 0;
};

// Ranges of random lengths tiling the address space with gaps, about 16 per /16,
// with a few thousand distinct region texts of realistic length.
Db* MakeDb() {
  auto* db = new Db;
  std::mt19937 rng(42);
  std::vector<support::QzvRange> ranges;
  ranges.reserve(kRanges);
  const uint64_t step = (uint64_t{1} << 32) / kRanges;
  for (uint64_t i = 0; i < kRanges; ++i) {
    const auto start = static_cast<uint32_t>(i * step + rng() % (step / 4));
    const auto end = static_cast<uint32_t>(start + step / 4 + rng() % (step / 2));
    ranges.push_back({start, end,
                      Sprintf("中国|0|省份%u|城市%u|运营商", static_cast<unsigned>(rng() % 64),
                              static_cast<unsigned>(rng() % 4096))});
  }
  auto bytes = support::BuildQzv(std::move(ranges));
  if (!bytes.ok()) {
    std::fprintf(stderr, "build: %s\n", bytes.error().text().c_str());
    std::abort();
  }
  ::mkdir((db->dir.path() + "/lokaset").c_str(), 0755);
  db->path = db->dir.path() + "/" + lokaset::msg::kDbPath;
  if (const Error err = support::WriteQzvFile(db->path, *bytes)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
  db->size = bytes->size();
  for (int i = 0; i < 4096; ++i) {
    db->probes.push_back(rng());
  }
  return db;
}

// Made on first use, removed at exit.
Db& TheDb() {
  static const std::unique_ptr<Db> db(MakeDb());
  return *db;
}

void BM_Search(benchmark::State& state) {
  Db& db = TheDb();
  auto content = qzv::LoadContentFromFile(db.path);
  auto searcher = qzv::NewWithBuffer(*content);
  size_t i = 0;
  for (auto _ : state) {
    auto got = searcher->Search(db.probes[i++ & 4095]);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Search);

void BM_PlainRead(benchmark::State& state) {
  Db& db = TheDb();
  for (auto _ : state) {
    const int fd = ::open(db.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(st.st_size)]);
    benchmark::DoNotOptimize(::read(fd, buf.get(), static_cast<size_t>(st.st_size)));
    ::close(fd);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["MiB"] = static_cast<double>(db.size) / (1 << 20);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_Lokaset(benchmark::State& state) {
  Db& db = TheDb();
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(db.dir.path().c_str()) != 0) {
    state.SkipWithError("chdir");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t ip = db.probes[i++ & 4095];
    auto got = lokaset::lokaset(
        Sprintf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255));
    benchmark::DoNotOptimize(got);
  }
  if (::chdir(cwd) != 0) {
    state.SkipWithError("chdir back");
  }
}
BENCHMARK(BM_Lokaset)->Unit(benchmark::kMicrosecond);

// Prints lokaset / plain read beside the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions, only the mean of each stands for it.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") {
        continue;
      }
      if (r.run_name.function_name == "BM_PlainRead") {
        plain_ = r.GetAdjustedRealTime();
      } else if (r.run_name.function_name == "BM_Lokaset") {
        lokaset_ = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (plain_ > 0 && lokaset_ > 0) {
      std::printf("lokaset / plain read: %.3f\n", lokaset_ / plain_);
    }
  }

 private:
  double plain_ = 0;
  double lokaset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
