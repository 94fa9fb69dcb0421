// fuzz-deps: vandril_qzv
// Region database reader over arbitrary bytes. Input: 4 bytes of address (little-
// endian), then the database content. Each input is searched twice: as the whole
// content, and spliced behind a zeroed header and vector index whose block for the
// address comes from the input, so that short inputs reach the segment halving and
// the region reads. A file searcher over the same bytes must agree with memory.
// The tail is also parsed as dotted text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "qzv/searcher.h"
#include "qzv/util.h"

namespace {

using namespace vandril;

constexpr size_t kIndexEnd = qzv::HeaderInfoLength + 256 * 256 * 8;

struct Piece {
  size_t offset;
  const uint8_t* data;
  size_t size;
};

// The file searcher reads through one memfd named by /proc, so no file is left
// behind; the file is sparse where the content is zero, which keeps runs fast.
Result<std::string> SearchAsFile(size_t file_size, std::initializer_list<Piece> pieces,
                                 uint32_t ip) {
  static const int fd = ::memfd_create("qzv-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
    std::abort();
  }
  for (const Piece& p : pieces) {
    if (p.size > 0 && ::pwrite(fd, p.data, p.size, static_cast<off_t>(p.offset)) !=
                          static_cast<ssize_t>(p.size)) {
      std::abort();
    }
  }
  Result<qzv::Searcher> s = qzv::NewWithFileOnly(Sprintf("/proc/self/fd/%d", fd));
  if (!s.ok()) {
    std::abort();
  }
  Result<std::string> got = s->Search(ip);
  if (s->IoCountForTest() > 1 + 29 + 1) {
    std::abort();  // one vector block, at most 29 halvings, one region
  }
  s->Close();
  return got;
}

void SearchBoth(const qzv::Buffer& content, std::initializer_list<Piece> pieces, uint32_t ip) {
  Result<qzv::Searcher> mem = qzv::NewWithBuffer(content);
  if (!mem.ok()) {
    std::abort();
  }
  const Result<std::string> in_memory = mem->Search(ip);
  if (!in_memory.ok() && in_memory.error().cause() == nullptr) {
    std::abort();  // every search failure names its step around a cause
  }
  const Result<std::string> from_file = SearchAsFile(content->size(), pieces, ip);
  if (in_memory.ok() != from_file.ok() || (in_memory.ok() && *in_memory != *from_file)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) {
    return 0;
  }
  uint32_t ip = 0;
  std::memcpy(&ip, data, 4);
  const uint8_t* rest = data + 4;
  const size_t rest_size = size - 4;

  SearchBoth(std::make_shared<const qzv::Bytes>(rest, rest + rest_size), {{0, rest, rest_size}},
             ip);

  // Vector block from the first 8 bytes of the rest (relative to the tail), the
  // whole rest from kIndexEnd on. One buffer serves every run: its index stays
  // zero but for the block written here, which is cleared again afterwards.
  if (rest_size >= 8) {
    static qzv::Bytes* spliced = new qzv::Bytes(kIndexEnd, 0);
    spliced->resize(kIndexEnd + rest_size);
    const size_t block = qzv::HeaderInfoLength + (ip >> 24) * 2048 + ((ip >> 16) & 0xff) * 8;
    // Offsets in the input count from the spliced tail, so small values reach it.
    for (size_t i = 0; i < 2; ++i) {
      uint32_t ptr = 0;
      std::memcpy(&ptr, rest + 4 * i, 4);
      ptr += static_cast<uint32_t>(kIndexEnd);
      std::memcpy(spliced->data() + block + 4 * i, &ptr, 4);
    }
    std::memcpy(spliced->data() + kIndexEnd, rest, rest_size);
    const qzv::Buffer shared(spliced, [](const qzv::Bytes*) {});
    SearchBoth(shared, {{block, spliced->data() + block, 8}, {kIndexEnd, rest, rest_size}}, ip);
    std::memset(spliced->data() + block, 0, 8);
  }

  const Result<uint32_t> parsed =
      qzv::CheckIP(std::string_view(reinterpret_cast<const char*>(rest), rest_size));
  if (parsed.ok() && qzv::CheckIP(Sprintf("%u.%u.%u.%u", *parsed >> 24, (*parsed >> 16) & 255,
                                          (*parsed >> 8) & 255, *parsed & 255))
                             .value() != *parsed) {
    std::abort();
  }
  return 0;
}
