#pragma once
// The capture file writer: classic pcap (microsecond timestamps), little-endian
// whatever the host, unbuffered. A record is its 16-byte header then its data,
// written under one lock, so a close never falls between them. A close first sets
// a closing mark, and no record starts once the mark is set, so the close waits
// only for the record under way.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "cap/packet.h"
#include "platform/error.h"

namespace vandril::cap {

inline constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
inline constexpr uint16_t kPcapVersionMajor = 2;
inline constexpr uint16_t kPcapVersionMinor = 4;
inline constexpr size_t kPcapFileHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;

class PcapWriter {
 public:
  /// Opens `path` for reading and writing, created (0666 before umask) or truncated.
  /// Error: "open PATH: REASON".
  static Result<std::unique_ptr<PcapWriter>> Open(const std::string& path);

  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter();

  /// Writes the 24-byte file header in one write. Error: "write PATH: REASON".
  Error WriteFileHeader(uint32_t snap_length, uint32_t link_type);

  /// Writes one record: the record header in one write, then the data in a second.
  /// Errors: "error writing packet header: write PATH: REASON" when the header
  /// write fails (REASON "file already closed" once a close has begun, and then
  /// nothing is written), "write PATH: REASON" when the data write fails. A record
  /// that fails part-way is cut off again, so the file always ends with whole
  /// records.
  Error WritePacket(const CaptureInfo& info, std::span<const uint8_t> data);

  /// Closes the file, waiting for the record under way; no record starts once the
  /// close has begun. Idempotent.
  Error Close();

  /// Like Close, but waits at most `wait` for the record under way. When the wait
  /// passes, the file stays open and that record goes on, while later records still
  /// fail; the error reads "close PATH: a record write did not end in time" and its
  /// sys_errno() is ETIMEDOUT.
  Error CloseWithin(std::chrono::milliseconds wait);

 private:
  PcapWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  Error WriteLocked(std::span<const uint8_t> bytes);
  bool CutBackLocked();
  Error CloseLocked();

  const std::string path_;
  // Set when a close begins. Writers look at it before they take mu_, so once it
  // is set mu_ comes free for the close as soon as the record under way ends.
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  int fd_;                // Guarded by mu_. -1 once closed.
  uint64_t whole_ = 0;    // Guarded by mu_. File size up to the last whole record.
  bool cut_due_ = false;  // Guarded by mu_. A failed write left a partial record.
};

/// The 24-byte file header.
std::array<uint8_t, kPcapFileHeaderSize> PcapFileHeader(uint32_t snap_length, uint32_t link_type);
/// The 16-byte record header (seconds truncated to their low 32 bits).
std::array<uint8_t, kPcapRecordHeaderSize> PcapRecordHeader(const CaptureInfo& info);

}  // namespace vandril::cap
