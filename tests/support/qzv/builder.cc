/*
 * Turns address ranges into the bytes of a region database and reads such ranges from text.
 * ParseQzvRanges produces the list that BuildQzv takes; BuildQzv has SplitRanges sort, check and
 * cut it, then works out the layout, allocates the file once and fills it in by offset. A lookup
 * can go from an address's upper 16 bits to a vector index entry, from there to a run of sorted
 * blocks, and from a block to its text. Bad input comes back as an Error before any output bytes
 * are allocated.
 */
#include "tests/support/qzv/builder.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "platform/format.h"
#include "platform/fs.h"

namespace vandril::support {
namespace {

constexpr size_t kHeaderSize = 256;
// One 8-byte entry for each of the 65536 values of an address's upper 16 bits: the offsets of its
// first and last block, 524288 bytes in all.
constexpr size_t kVectorIndexSize = 256 * 256 * 8;
// Start address (4 bytes), end address (4), text length (2) and text offset (4).
constexpr size_t kBlockSize = 14;
constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;

// One future index block. Both ends are inclusive and share their upper 16 bits, so a piece
// belongs to exactly one vector entry.
struct Piece {
  uint32_t start;
  uint32_t end;
  uint32_t text;  // index into the distinct region texts
};

void PutU16(std::vector<uint8_t>& out, size_t offset, uint16_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::string Dotted(uint32_t ip) {
  return Sprintf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

// Gives the address in host byte order, so that comparing and shifting it follow address order.
// Empty text fails too, which is how a line with a missing address gets refused; `out` is then
// left alone.
bool ParseAddress(std::string_view text, uint32_t* out) {
  // inet_pton needs a terminating NUL, which a view into a longer line lacks.
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
    return false;
  }
  *out = ntohl(a.s_addr);
  return true;
}

// Cuts the next blank-separated word off the front of `rest`, which then begins at the blank after
// it. An empty result means only blanks were left.
std::string_view NextField(std::string_view* rest) {
  const size_t begin = rest->find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    *rest = {};
    return {};
  }
  rest->remove_prefix(begin);
  // The last word has no blank after it; npos is then cut down to the remaining length.
  const size_t end = std::min(rest->find_first_of(" \t"), rest->size());
  const std::string_view field = rest->substr(0, end);
  rest->remove_prefix(end);
  return field;
}

// The ranges cut into one piece per /16, in address order, and each distinct
// region text once.
struct Pieces {
  std::vector<Piece> pieces;
  std::vector<std::string_view> texts;  // views into the ranges
};

Error SplitRanges(std::vector<QzvRange>& ranges, Pieces* out) {
  std::sort(ranges.begin(), ranges.end(),
            [](const QzvRange& a, const QzvRange& b) { return a.start < b.start; });
  // The keys are views into the ranges' own strings, so they may be taken only after the sort,
  // which moves those strings. From here on `ranges` must stay unchanged for as long as the
  // pieces' texts are used.
  std::unordered_map<std::string_view, uint32_t> text_ids;
  out->pieces.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const QzvRange& r = ranges[i];
    // Formatted only for a refusal: a million good ranges should cost nothing here.
    const auto refuse = [&r](const char* why) {
      return Error::New(Sprintf("range %s-%s%s", Dotted(r.start), Dotted(r.end), why));
    };
    if (r.start > r.end) {
      return refuse(": start above end");
    }
    // Ends are inclusive, so sharing a single address counts as an overlap. Looking at the direct
    // neighbour is enough, because the list is sorted and the earlier pairs have already passed.
    if (i > 0 && ranges[i - 1].end >= r.start) {
      return refuse(" overlaps the range before it");
    }
    // A block stores the text length in 16 bits.
    if (r.region.size() > 0xffff) {
      return refuse(": region longer than 65535 bytes");
    }
    // The id offered is the next free index in `texts`; when the text is already known the map
    // ignores it and returns the old id.
    const auto [it, added] =
        text_ids.try_emplace(r.region, static_cast<uint32_t>(out->texts.size()));
    if (added) {
      out->texts.push_back(r.region);
    }
    for (uint64_t s = r.start; s <= r.end;) {
      const uint64_t e = std::min<uint64_t>(r.end, s | 0xffff);
      out->pieces.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(e), it->second});
      s = e + 1;
    }
  }
  return Error();
}

}  // namespace

uint32_t GetU32(std::span<const uint8_t> bytes, size_t offset) {
  // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
  // would shift into the sign bit.
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void PutU32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

Result<std::vector<uint8_t>> BuildQzv(std::vector<QzvRange> ranges) {
  Pieces split;
  if (Error err = SplitRanges(ranges, &split)) {
    return err;
  }
  const std::vector<Piece>& pieces = split.pieces;
  const std::vector<std::string_view>& texts = split.texts;

  // Layout: header, vector index, the shared block that covers nothing, the
  // pieces, then each distinct text once.
  const size_t empty_block = kHeaderSize + kVectorIndexSize;
  const size_t first_piece = empty_block + kBlockSize;
  std::vector<uint32_t> text_at(texts.size());
  // The sum is kept in 64 bits so that the limit check below sees the true size, even though the
  // offsets are stored in 32.
  uint64_t size = first_piece + pieces.size() * kBlockSize;
  for (size_t i = 0; i < texts.size(); ++i) {
    text_at[i] = static_cast<uint32_t>(size);
    size += texts[i].size();
  }
  if (size > kMaxFileSize) {
    return Error::New("database file would pass 4 GiB");
  }

  // Bytes not written below stay 0, among them the shared block's end address, text length and
  // text offset.
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  PutU16(out, 0, 2);                                   // Version
  PutU16(out, 2, 1);                                   // IndexPolicy: vector index
  PutU32(out, 8, static_cast<uint32_t>(first_piece));  // StartIndexPtr
  const size_t last_block =
      pieces.empty() ? empty_block : first_piece + (pieces.size() - 1) * kBlockSize;
  PutU32(out, 12, static_cast<uint32_t>(last_block));  // EndIndexPtr
  // startIP above endIP: no address matches, whatever the halving compares.
  PutU32(out, empty_block, 0xffffffff);
  // Every entry starts out at the shared block; the loop over the pieces overwrites those that
  // have blocks of their own.
  for (size_t slash16 = 0; slash16 < 65536; ++slash16) {
    PutU32(out, kHeaderSize + slash16 * 8, static_cast<uint32_t>(empty_block));
    PutU32(out, kHeaderSize + slash16 * 8 + 4, static_cast<uint32_t>(empty_block));
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const size_t at = first_piece + i * kBlockSize;
    PutU32(out, at, p.start);
    PutU32(out, at + 4, p.end);
    PutU16(out, at + 8, static_cast<uint16_t>(texts[p.text].size()));
    PutU32(out, at + 10, text_at[p.text]);
    const size_t vector_at = kHeaderSize + (p.start >> 16) * 8;
    // Sorted pieces keep each /16 in one unbroken run. The run's first piece sets the entry's
    // first offset, and every piece sets the last offset, so the final one stands.
    if (i == 0 || (pieces[i - 1].start >> 16) != (p.start >> 16)) {
      PutU32(out, vector_at, static_cast<uint32_t>(at));
    }
    PutU32(out, vector_at + 4, static_cast<uint32_t>(at));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    std::copy(texts[i].begin(), texts[i].end(), out.begin() + text_at[i]);
  }
  return out;
}

Result<std::vector<QzvRange>> ParseQzvRanges(std::string_view text) {
  std::vector<QzvRange> ranges;
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    // A last line without a newline has nl equal to the size, and remove_prefix must not go past
    // the end.
    text.remove_prefix(std::min(nl + 1, text.size()));
    // Counted before blank lines and comments are skipped, so that errors give the line's place in
    // the input.
    ++line_no;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string_view rest = line;
    const std::string_view first = NextField(&rest);
    if (first.empty() || first.front() == '#') {
      continue;
    }
    const std::string_view second = NextField(&rest);
    // Only leading blanks are dropped; blanks inside or after the region text are kept.
    const size_t region_at = rest.find_first_not_of(" \t");
    QzvRange r;
    if (!ParseAddress(first, &r.start) || !ParseAddress(second, &r.end)) {
      return Error::New(
          Sprintf("line %d: want \"START END REGION\" with dotted IPv4 addresses", line_no));
    }
    r.region = std::string(region_at == std::string_view::npos ? std::string_view()
                                                               : rest.substr(region_at));
    ranges.push_back(std::move(r));
  }
  return ranges;
}

Error WriteQzvFile(const std::string& path, std::span<const uint8_t> bytes) {
  // Test files need no trip to the disk, only a whole-or-nothing replacement.
  return fs::WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      fs::Durability::kNoSync);
}

QzvTempDir::QzvTempDir(const std::string& tag) {
  std::string tmpl = Sprintf("/tmp/vdl-%s-%d-XXXXXX", tag, static_cast<int>(::getpid()));
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after success.
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  }
}

QzvTempDir::~QzvTempDir() {
  if (!path_.empty()) {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace vandril::support
