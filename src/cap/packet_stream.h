#pragma once
// The packet stream over a capture handle: one reader task reads the handle,
// decodes each frame at once and hands it over through a bounded queue; the
// packet loop takes the packets in capture order until the stream has ended.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cap/packet.h"

struct pcap;

namespace vandril::cap {

/// Decoded packets that may wait between the reader and the packet loop.
inline constexpr size_t kStreamCapacity = 1000;

class PacketStream {
 public:
  /// Takes ownership of `handle` (closed by CloseHandle or the destructor);
  /// frames are decoded by `link_type`.
  PacketStream(pcap* handle, int link_type);
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;
  /// Closes the handle if still open, then stops and joins the reader.
  ~PacketStream();

  /// The next packet in capture order, waiting for one; none once the stream has
  /// ended and every queued packet has been taken. The first call starts the reader.
  std::optional<Packet> Next();

  /// Sets the stop mark, waits until a read in progress has returned, closes the
  /// handle. The reader then ends the stream. Idempotent.
  void CloseHandle();

 private:
  enum class Read { kPacket, kEnd, kRetry, kError };

  void ReaderLoop(std::stop_token stop);
  Read ReadOne(Packet& out);
  bool Push(Packet packet, const std::stop_token& stop);
  void EndStream();

  const int link_type_;
  std::atomic<bool> stop_mark_{false};

  pcap* const raw_handle_;  // For pcap_breakloop, which may run beside a read.
  std::once_flag close_once_;
  std::mutex handle_mu_;  // Held for the whole of each read and for the close.
  pcap* handle_;          // Guarded by handle_mu_. nullptr once closed.

  // The hand-off. The loop takes what has queued up in one go into `taken_`;
  // `count_` spans both, so no more than kStreamCapacity packets ever wait. The
  // reader, once it finds the stream full, is woken only when half of it has
  // been taken, and the loop only when it sleeps: at full speed the two meet
  // once per batch, not once per packet. The two vectors trade places at each
  // batch and keep their capacity, so the hand-off soon allocates nothing.
  std::mutex queue_mu_;
  std::condition_variable not_empty_;
  std::condition_variable_any not_full_;
  std::vector<Packet> queue_;     // Guarded by queue_mu_.
  bool ended_ = false;            // Guarded by queue_mu_.
  bool loop_waiting_ = false;     // Guarded by queue_mu_.
  std::atomic<size_t> count_{0};  // Packets pushed and not yet returned by Next().
  std::vector<Packet> taken_;     // The packet loop's own; not shared.
  size_t taken_next_ = 0;         // The next of `taken_` that Next() returns.

  std::once_flag start_once_;
  std::jthread reader_;  // Last member: joined before the rest is destroyed.
};

}  // namespace vandril::cap
