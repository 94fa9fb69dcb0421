#pragma once
// Builds region database files for tests and for people who want a small one by
// hand: ranges in, the whole file's bytes out, so that tests can also cut or
// damage them on purpose.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vandril::support {

struct QzvRange {
  uint32_t start = 0;  // first address, inclusive
  uint32_t end = 0;    // last address, inclusive
  std::string region;  // stored as given; empty gives a block with dataLen 0
};

/// The bytes of a valid database file: every range is split at /16 boundaries,
/// blocks are sorted, and a /16 that no range touches points at one shared block
/// that covers no address. Errors for start > end, overlapping ranges, a region
/// longer than 65535 bytes or a file past 4 GiB.
Result<std::vector<uint8_t>> BuildQzv(std::vector<QzvRange> ranges);

/// Ranges from lines "START END REGION" (dotted IPv4 addresses; REGION is the rest
/// of the line after the blanks that follow END and may be empty). Blank lines and
/// lines starting with "#" are skipped; errors name the line number.
Result<std::vector<QzvRange>> ParseQzvRanges(std::string_view text);

/// Writes `bytes` to `path` through a temporary file beside it and a rename,
/// so that a reader never sees half a file.
Error WriteQzvFile(const std::string& path, std::span<const uint8_t> bytes);

/// A fresh folder under /tmp named after `tag` and the pid, removed with all it holds.
class QzvTempDir {
 public:
  explicit QzvTempDir(const std::string& tag);
  ~QzvTempDir();
  QzvTempDir(const QzvTempDir&) = delete;
  QzvTempDir& operator=(const QzvTempDir&) = delete;
  /// The folder's path; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// a.b.c.d as an address number.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}
/// File offset of the vector index block for `ip`'s /16.
constexpr uint32_t VectorBlockOffset(uint32_t ip) {
  return 256 + (ip >> 24) * 2048 + ((ip >> 16) & 0xff) * 8;
}
/// Little-endian 32-bit value at `offset` of `bytes` (which must hold it).
uint32_t GetU32(std::span<const uint8_t> bytes, size_t offset);
/// Stores `value` little-endian at `offset` of `bytes` (which must hold it).
void PutU32(std::span<uint8_t> bytes, size_t offset, uint32_t value);

}  // namespace vandril::support
