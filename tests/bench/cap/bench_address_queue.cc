// The producer's cost for a packet whose source already waits, by the number of
// addresses waiting: with the index it must not grow with the queue. And the
// resident memory of a queue filled to its bound (run it alone, first, so that no
// memory freed by another benchmark is reused:
//   bench_address_queue --benchmark_filter=FullQueue).
#include <benchmark/benchmark.h>

#include <fstream>
#include <mutex>
#include <string>

#include "cap/address_queue.h"

namespace vandril::cap {
namespace {

Ipv4 Nth(uint32_t i) {
  // 198.18.0.0/15, the benchmarking block.
  return {198, static_cast<uint8_t>(18 + (i >> 16)), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

void BM_WaitingSource(benchmark::State& state) {
  const uint32_t waiting = static_cast<uint32_t>(state.range(0));
  AddressQueue& q = IpList();
  {
    std::lock_guard<std::mutex> hold(q.IpMutex());
    while (q.Len() > 0) {
      q.RemoveFront();
    }
    for (uint32_t i = 0; i < waiting; ++i) {
      q.PushBack(Nth(i));
    }
  }
  Packet packet;
  packet.ipv4 = Ipv4Layer{14, {}, {192, 0, 2, 1}};
  uint32_t i = 0;
  for (auto _ : state) {
    packet.ipv4->source = Nth(i);
    i = (i + 7919) % waiting;  // a different waiting source each time
    printPacketInfo(packet);
  }
  std::lock_guard<std::mutex> hold(q.IpMutex());
  state.counters["waiting"] = static_cast<double>(q.Len());
}
BENCHMARK(BM_WaitingSource)->Arg(10)->Arg(100000);

// The process's resident memory in kB (VmRSS or, with "VmHWM:", its peak).
double StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::stod(line.substr(field.size()));
    }
  }
  return 0;
}

void BM_FullQueueMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = StatusKb("VmRSS:");
    auto* queue = new AddressQueue();
    std::lock_guard<std::mutex> hold(queue->IpMutex());
    // Spread over the whole address space, as spoofed sources are.
    for (uint32_t i = 0; queue->Len() < kMaxWaiting; ++i) {
      const uint32_t v = i * 2654435761u;
      queue->PushBack({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    const bool refused = !queue->PushBack({192, 0, 2, 1});
    const double after = StatusKb("VmRSS:");
    state.counters["waiting"] = static_cast<double>(queue->Len());
    state.counters["refused_past_bound"] = refused ? 1 : 0;
    state.counters["rss_growth_kB"] = after - before;
    state.counters["bytes_per_address"] = (after - before) * 1024 / static_cast<double>(queue->Len());
    state.counters["peak_rss_kB"] = StatusKb("VmHWM:");
    benchmark::DoNotOptimize(queue);
    // Left in place: freeing it would let a following iteration reuse the memory.
  }
}
BENCHMARK(BM_FullQueueMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vandril::cap

BENCHMARK_MAIN();
