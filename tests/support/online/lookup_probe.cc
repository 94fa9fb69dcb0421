// lookup_probe geo IP | probe: runs one geolocation lookup of IP, or one public-
// address probe recorded through the store, in a process of its own, so that the
// peak resident memory it reports belongs to that one request. The request's own
// lines go where they always go; then standard output gets "elapsed_ms N",
// "vmhwm_kb N" (VmHWM of /proc/self/status) and, for probe, "keys N" (the
// store's size afterwards). The working folder receives response.json or cn.json.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/store.h"
#include "online/curl.h"
#include "platform/log.h"

namespace {

long long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::atoll(line.c_str() + sizeof("VmHWM:") - 1);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandril;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!((mode == "geo" && argc == 3) || (mode == "probe" && argc == 2))) {
    log::Err("usage: lookup_probe geo IP | probe\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  if (mode == "geo") {
    static_cast<void>(online::curl_(argv[2]));
  } else {
    engine::WriteLocalAddr();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::Outf("elapsed_ms %lld\nvmhwm_kb %lld\n", static_cast<long long>(elapsed.count()),
            PeakResidentKb());
  if (mode == "probe") {
    std::lock_guard<std::mutex> lock(engine::ProcessedMutex);
    log::Outf("keys %zu\n", engine::ProcessedIPMap.size());
  }
  return 0;
}
