// The producer's cost for a packet whose source already waits, by the number of
// addresses waiting: with the index it must not grow with the queue.
#include <benchmark/benchmark.h>

#include <mutex>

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

}  // namespace
}  // namespace vandril::cap

BENCHMARK_MAIN();
