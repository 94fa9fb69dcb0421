#pragma once
// Search of the region database: a fixed vector index over the first two octets
// of an address points to a sorted run of segment index blocks, which is halved
// down to the block holding the address and its region text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "qzv/util.h"

namespace vandril::qzv {

// File layout: a header, the vector index (one 8-byte block per /16: sPtr, ePtr),
// then segment index blocks (startIP, endIP, dataLen, dataPtr; 14 bytes) and
// region texts in any order. Integers are little-endian; offsets are absolute.
inline constexpr int HeaderInfoLength = 256;
inline constexpr int VectorIndexRows = 256;
inline constexpr int VectorIndexCols = 256;
inline constexpr int VectorIndexSize = 8;
inline constexpr int SegmentIndexBlockSize = 14;

enum IndexPolicy : int {
  VectorIndexPolicy = 1,
  BTreeIndexPolicy = 2,
};

// The 256 header bytes. Searching needs none of it, so nothing fills or reads it.
struct Header {
  uint16_t Version = 0;
  qzv::IndexPolicy IndexPolicy = VectorIndexPolicy;
  uint32_t CreatedAt = 0;
  uint32_t StartIndexPtr = 0;
  uint32_t EndIndexPtr = 0;
};

// One open database: in memory (content present) or a file (handle present,
// optionally with a cached copy of the vector index). Buffers are kept as given,
// never copied or changed. One searcher serves one task at a time.
class Searcher {
 public:
  /// The region text of dotted `str`; CheckIP's error unchanged, else as Search.
  Result<std::string> SearchByStr(std::string_view str);
  /// The region text of address `ip`: empty without error when no block covers it
  /// or its text is empty; an error naming the step that could not read its bytes.
  Result<std::string> Search(uint32_t ip);
  /// Fills all of `buff` from absolute `offset`; the incomplete-read error when
  /// fewer bytes are there, "seek to ..." or "handle read: ..." for the file.
  Error read(int64_t offset, std::span<uint8_t> buff);
  /// Closes the file of a file searcher (failure ignored); nothing in memory.
  void Close();

  /// File reads made by the latest Search.
  int64_t IoCountForTest() const { return ioCount; }

 private:
  friend Result<Searcher> baseNew(const std::string& dbFile, Buffer vIndex, Buffer cBuff);

  Searcher() = default;

  std::optional<File> handle;
  std::shared_ptr<Header> header;
  int64_t ioCount = 0;
  Buffer vectorIndex;
  Buffer contentBuff;
};

/// An in-memory searcher over `cBuff` when present (never fails); otherwise a file
/// searcher over `dbFile` opened read-only, with `vIndex` as its cached vector
/// index, or the open error unchanged.
Result<Searcher> baseNew(const std::string& dbFile, Buffer vIndex, Buffer cBuff);
/// baseNew(dbFile, absent, absent).
Result<Searcher> NewWithFileOnly(const std::string& dbFile);
/// baseNew with the empty path, no cached index and `cBuff`: with absent content
/// it fails to open the empty path.
Result<Searcher> NewWithBuffer(Buffer cBuff);

}  // namespace vandril::qzv
