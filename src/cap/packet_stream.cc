#include "cap/packet_stream.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <chrono>

#include "cap/packet_decoder.h"

namespace vandril::cap {
namespace {

// After libpcap's read time-out, the wait on the selectable descriptor before
// the next read; bounds how long a read can keep the close waiting.
constexpr int kSelectWaitMs = 10;
constexpr auto kReadErrorRetry = std::chrono::milliseconds(5);

}  // namespace

PacketStream::PacketStream(pcap* handle, int link_type)
    : link_type_(link_type), raw_handle_(handle), handle_(handle) {}

PacketStream::~PacketStream() {
  CloseHandle();  // first: it ends a read that would otherwise block the join
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

void PacketStream::CloseHandle() {
  std::call_once(close_once_, [this] {
    stop_mark_.store(true);
    // On Linux a read blocks until a packet comes: the kernel's block time-out
    // does not retire an empty block. The break wakes it (libpcap 1.10 polls an
    // event descriptor for it), so the close waits only for a read in progress.
    pcap_breakloop(raw_handle_);
    std::lock_guard<std::mutex> hold(handle_mu_);
    pcap_close(handle_);
    handle_ = nullptr;
  });
}

PacketStream::Read PacketStream::ReadOne(Packet& out) {
  std::lock_guard<std::mutex> hold(handle_mu_);
  if (handle_ == nullptr || stop_mark_.load()) {
    return Read::kEnd;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  const int rc = pcap_next_ex(handle_, &header, &bytes);
  if (rc == 1) {
    out = DecodePacket(link_type_, *header, bytes);
    return Read::kPacket;
  }
  if (rc == 0) {
    // The read time-out passed without a packet: wait briefly for the descriptor
    // so the reader does not spin, then read again.
    const int fd = pcap_get_selectable_fd(handle_);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, kSelectWaitMs);
    }
    return Read::kRetry;
  }
  if (rc == PCAP_ERROR_BREAK) {
    return Read::kEnd;  // no more packets (a capture file's end)
  }
  return Read::kError;
}

bool PacketStream::Push(Packet packet, const std::stop_token& stop) {
  std::unique_lock<std::mutex> hold(queue_mu_);
  if (!not_full_.wait(hold, stop, [this] { return count_.load() < kStreamCapacity; })) {
    return false;
  }
  queue_.push_back(std::move(packet));
  count_.fetch_add(1);
  const bool wake = loop_waiting_;
  hold.unlock();
  if (wake) {
    not_empty_.notify_one();
  }
  return true;
}

void PacketStream::EndStream() {
  {
    std::lock_guard<std::mutex> hold(queue_mu_);
    ended_ = true;
  }
  not_empty_.notify_one();
}

void PacketStream::ReaderLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Packet packet;
    const Read r = ReadOne(packet);
    if (r == Read::kEnd) {
      break;
    }
    if (r == Read::kRetry) {
      continue;
    }
    if (r == Read::kError) {
      // A failing interface (taken down, for one) recovers on its own; keep trying.
      std::this_thread::sleep_for(kReadErrorRetry);
      continue;
    }
    if (!Push(std::move(packet), stop)) {
      break;
    }
  }
  EndStream();
}

std::optional<Packet> PacketStream::Next() {
  std::call_once(start_once_, [this] {
    reader_ = std::jthread([this](std::stop_token stop) { ReaderLoop(stop); });
  });
  if (taken_next_ == taken_.size()) {
    taken_.clear();
    taken_next_ = 0;
    std::unique_lock<std::mutex> hold(queue_mu_);
    loop_waiting_ = true;
    not_empty_.wait(hold, [this] { return !queue_.empty() || ended_; });
    loop_waiting_ = false;
    taken_.swap(queue_);
    if (taken_.empty()) {
      return std::nullopt;
    }
  }
  Packet packet = std::move(taken_[taken_next_++]);
  // The reader sleeps only on a full stream; wake it once half is free again.
  if (count_.fetch_sub(1) == kStreamCapacity / 2 + 1) {
    std::lock_guard<std::mutex> hold(queue_mu_);
    not_full_.notify_one();
  }
  return packet;
}

}  // namespace vandril::cap
