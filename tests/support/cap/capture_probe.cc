// A stand-in for the daemon's entry in capture tests, run inside a test's network
// namespace:
//   capture_probe list
//   capture_probe capture IFACE FILTER [PCAPFILE] [--race]
// "capture" runs the capture task on its own thread while the main thread waits
// for SIGINT/SIGTERM as the daemon's signal loop does. By default the main thread
// lets the capture task finish its stop first; with --race it goes straight to
// the daemon's final steps (CloseCaptureFileForExit, exit), racing the capture
// task's stop and a packet loop still writing. Nothing consumes the address
// queue; before exiting the probe prints "queued N" on standard output.
#include <signal.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cap/address_queue.h"
#include "cap/capture.h"
#include "cap/devices.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace {

[[noreturn]] void Usage() {
  vandril::log::Err("usage: capture_probe list | capture IFACE FILTER [PCAPFILE] [--race]\n");
  vandril::log::Exit(2);
}

size_t QueueLength() {
  vandril::cap::AddressQueue& q = vandril::cap::IpList();
  std::lock_guard<std::mutex> hold(q.IpMutex());
  return q.Len();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandril;
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    cap::printAvailableInterfaces();
    log::Exit(0);
  }
  if (argc < 4 || std::strcmp(argv[1], "capture") != 0) {
    Usage();
  }
  bool race = false;
  cap::CaptureOptions o{argv[2], argv[3], ""};
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--race") == 0) {
      race = true;
    } else {
      o.PcapFile = argv[i];
    }
  }
  auto main_chan = sig::Subscribe({SIGINT, SIGTERM});
  std::thread capture([o] { cap::startPacketCapture(o); });
  (void)main_chan->Wait();
  if (!race) {
    capture.join();
  }
  log::Outf("queued %zu\n", QueueLength());
  cap::CloseCaptureFileForExit();
  log::Exit(0);
}
