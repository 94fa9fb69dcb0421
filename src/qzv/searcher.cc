/*
 * Finds the region text of an address in up to three steps: the eight-byte vector block chosen by
 * the top two octets, a binary search through the segment blocks it bounds, then the text itself.
 * baseNew decides where the bytes come from, and Searcher::read hides whether that is memory or a
 * file, so Search follows one path for both; a cached vector index bypasses read. Each failing
 * step wraps its cause with the offset it wanted. File reads change ioCount and the descriptor's
 * position, so calls on one searcher must not overlap.
 */
#include "qzv/searcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/format.h"
#include "qzv/messages.h"

namespace vandril::qzv {
namespace {

constexpr uint32_t kVectorRowSize = VectorIndexCols * VectorIndexSize;

uint32_t LittleEndian32(const uint8_t* p) {
  // Each byte is widened before its shift: as a promoted int, a fourth byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t LittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Error IncompleteRead(size_t wanted) {
  return Error::New(Sprintf(msg::kIncompleteRead, static_cast<long long>(wanted)));
}

// Copies what `content` holds of [offset, offset + buff.size()); an offset at or
// past the end copies nothing. Short means the incomplete-read error.
Error CopyFrom(const Bytes& content, int64_t offset, std::span<uint8_t> buff) {
  size_t copied = 0;
  if (offset >= 0 && static_cast<uint64_t>(offset) < content.size()) {
    const auto start = static_cast<size_t>(offset);
    copied = std::min(content.size() - start, buff.size());
    std::copy_n(content.data() + start, copied, buff.data());
  }
  if (copied < buff.size()) {
    return IncompleteRead(buff.size());
  }
  return Error();
}

}  // namespace

Result<Searcher> baseNew(const std::string& dbFile, Buffer vIndex, Buffer cBuff) {
  Searcher s;
  // Content wins: dbFile is then not opened and vIndex is dropped, since Search takes the index
  // from the content itself.
  if (cBuff) {
    s.contentBuff = std::move(cBuff);
    return s;
  }
  Result<File> file = File::Open(dbFile);
  if (!file.ok()) {
    return file.error();
  }
  s.handle = std::move(*file);
  s.vectorIndex = std::move(vIndex);
  return s;
}

Result<Searcher> NewWithFileOnly(const std::string& dbFile) {
  return baseNew(dbFile, nullptr, nullptr);
}

Result<Searcher> NewWithBuffer(Buffer cBuff) { return baseNew("", nullptr, std::move(cBuff)); }

void Searcher::Close() {
  if (handle) {
    handle->Close();
  }
}

Result<std::string> Searcher::SearchByStr(std::string_view str) {
  const Result<uint32_t> ip = CheckIP(str);
  if (!ip.ok()) {
    return ip.error();
  }
  return Search(*ip);
}

Result<std::string> Searcher::Search(uint32_t ip) {
  ioCount = 0;
  const uint32_t il0 = ip >> 24;
  const uint32_t il1 = (ip >> 16) & 0xff;
  const uint32_t idx = il0 * kVectorRowSize + il1 * VectorIndexSize;
  const uint32_t block_at = HeaderInfoLength + idx;

  std::array<uint8_t, VectorIndexSize> vector_block;
  const Error vector_err =
      vectorIndex ? CopyFrom(*vectorIndex, idx, vector_block) : read(block_at, vector_block);
  if (vector_err) {
    return Error::Wrap(Sprintf(msg::kReadVectorBlock, block_at, vector_err.text()), vector_err);
  }
  const uint32_t sPtr = LittleEndian32(&vector_block[0]);
  const uint32_t ePtr = LittleEndian32(&vector_block[4]);

  // A damaged index may give ePtr < sPtr; the unsigned difference is then a large
  // count, and halving still ends within 29 rounds, each read checked.
  int64_t l = 0;
  // ePtr is the offset of the last block, not one past it, so h is an inclusive index: with sPtr
  // 1000 and ePtr 1028, blocks 0 to 2 are searched, and equal pointers still leave one block to
  // read.
  int64_t h = static_cast<int64_t>((ePtr - sPtr) / SegmentIndexBlockSize);
  bool found = false;
  uint16_t dataLen = 0;
  uint32_t dataPtr = 0;
  std::array<uint8_t, SegmentIndexBlockSize> block;
  while (l <= h) {
    const int64_t m = (l + h) / 2;
    const auto p = static_cast<uint32_t>(sPtr + static_cast<uint64_t>(m) * SegmentIndexBlockSize);
    if (const Error err = read(p, block)) {
      return Error::Wrap(Sprintf(msg::kReadSegment, p, err.text()), err);
    }
    // Both ends belong to the block, so only an address strictly outside moves a bound. The blocks
    // must be sorted by address, or the discarded half could hold the match.
    if (ip < LittleEndian32(&block[0])) {
      h = m - 1;
    } else if (ip > LittleEndian32(&block[4])) {
      l = m + 1;
    } else {
      dataLen = LittleEndian16(&block[8]);
      dataPtr = LittleEndian32(&block[10]);
      found = true;
      break;
    }
  }
  if (!found || dataLen == 0) {
    return std::string();
  }

  std::string region(dataLen, '\0');
  if (const Error err = read(dataPtr, {reinterpret_cast<uint8_t*>(region.data()), region.size()})) {
    return Error::Wrap(Sprintf(msg::kReadRegion, dataPtr, err.text()), err);
  }
  return region;
}

Error Searcher::read(int64_t offset, std::span<uint8_t> buff) {
  if (contentBuff) {
    return CopyFrom(*contentBuff, offset, buff);
  }
  if (!handle) {
    // Only a moved-from searcher has neither content nor file.
    return IncompleteRead(buff.size());
  }
  const int fd = handle->fd();
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    const Error cause = handle->SysError(msg::kOpSeek, errno);
    return Error::Wrap(Sprintf(msg::kSeekTo, static_cast<long long>(offset), cause.text()), cause);
  }
  ++ioCount;
  if (buff.empty()) {
    return Error();
  }
  ssize_t n = -1;
  for (int tries = 0; tries < kMaxInterruptedReads; ++tries) {
    n = ::read(fd, buff.data(), buff.size());
    if (n >= 0 || errno != EINTR) {
      break;
    }
  }
  if (n <= 0) {
    const Error cause =
        n == 0 ? Error::New(Sprintf(msg::kFileError, msg::kOpRead, handle->path(), msg::kEndOfFile))
               : handle->SysError(msg::kOpRead, errno);
    return Error::Wrap(Sprintf(msg::kHandleRead, cause.text()), cause);
  }
  // A short read is not continued: some bytes but too few give the incomplete-read error, while
  // none at all was reported above as end of file.
  if (static_cast<size_t>(n) < buff.size()) {
    return IncompleteRead(buff.size());
  }
  return Error();
}

}  // namespace vandril::qzv
