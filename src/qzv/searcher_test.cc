/*
 * Checks searches of the region database over files made by the support builder, largely by
 * running a file searcher and an in-memory one over the same bytes. The fixture builds its bytes
 * before each test, and Both writes the bytes it is given to path_ and opens them in both ways.
 * The tests look up hits and misses, damage chosen fields and compare whole error texts, match the
 * two searchers on random ranges, count file reads, and exercise creation, closing and direct
 * reads. Within a test path_ is shared, so a later step that opens it sees the bytes last written
 * there.
 */
#include "qzv/searcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/format.h"
#include "qzv/messages.h"
#include "tests/support/qzv/builder.h"

namespace vandril::qzv {
namespace {

using support::GetU32;
using support::Ip;
using support::PutU32;
using support::VectorBlockOffset;

std::string Incomplete(long long n) { return Sprintf(msg::kIncompleteRead, n); }

// A small file with every shape a search meets: gaps inside a /16, an empty
// text, a range over a /16 border, one-block /16s and both ends of the space.
const std::vector<support::QzvRange>& FixtureRanges() {
  // The ranges are in ascending address order without overlap. Holding them by pointer means the
  // list is never destroyed at exit.
  static const auto* ranges = new std::vector<support::QzvRange>{
      {Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), "zero"},
      {Ip(1, 2, 3, 0), Ip(1, 2, 3, 255), "中国|广东"},
      {Ip(1, 2, 5, 0), Ip(1, 2, 5, 10), "B"},
      {Ip(1, 2, 6, 0), Ip(1, 2, 6, 255), ""},
      {Ip(7, 7, 7, 7), Ip(7, 7, 7, 7), "one"},
      {Ip(10, 0, 255, 0), Ip(10, 1, 0, 255), "span"},
      {Ip(255, 255, 255, 0), Ip(255, 255, 255, 255), "last"},
  };
  return *ranges;
}

Buffer ToBuffer(const std::vector<uint8_t>& bytes) {
  return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
}

class SearcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::vector<uint8_t>> built = support::BuildQzv(FixtureRanges());
    ASSERT_TRUE(built.ok()) << built.error().text();
    bytes_ = std::move(*built);
  }

  // Both kinds of searcher over `bytes`: the file one first.
  std::vector<Searcher> Both(const std::vector<uint8_t>& bytes) {
    // Holds only the searchers that could be made, so a failed file open would move the in-memory
    // one to index 0; tests that index the result first assert a size of 2.
    std::vector<Searcher> out;
    EXPECT_FALSE(support::WriteQzvFile(path_, bytes));
    Result<Searcher> file = NewWithFileOnly(path_);
    EXPECT_TRUE(file.ok()) << file.error().text();
    if (file.ok()) {
      out.push_back(std::move(*file));
    }
    Result<Searcher> mem = NewWithBuffer(ToBuffer(bytes));
    EXPECT_TRUE(mem.ok());
    if (mem.ok()) {
      out.push_back(std::move(*mem));
    }
    return out;
  }

  std::vector<uint8_t> bytes_;
  support::QzvTempDir dir_{"qzv-search"};
  std::string path_ = dir_.path() + "/db.qzv";
};

TEST_F(SearcherTest, AnswersOverBuiltFile) {
  struct Case {
    const char* name;
    uint32_t ip;
    std::string want;
  } cases[] = {
      {"lowest address", Ip(0, 0, 0, 0), "zero"},
      {"next to lowest, same /16", Ip(0, 0, 0, 1), ""},
      {"block start", Ip(1, 2, 3, 0), "中国|广东"},
      {"block end", Ip(1, 2, 3, 255), "中国|广东"},
      {"below first block of its /16", Ip(1, 2, 2, 255), ""},
      {"between blocks", Ip(1, 2, 4, 7), ""},
      {"just past a block", Ip(1, 2, 5, 11), ""},
      {"dataLen 0", Ip(1, 2, 6, 9), ""},
      {"above last block of its /16", Ip(1, 2, 7, 0), ""},
      {"one-block /16", Ip(7, 7, 7, 7), "one"},
      {"one-block /16, miss below", Ip(7, 7, 7, 6), ""},
      {"one-block /16, miss above", Ip(7, 7, 7, 8), ""},
      {"/16 without ranges", Ip(8, 8, 8, 8), ""},
      {"range over a /16 border, low side", Ip(10, 0, 255, 255), "span"},
      {"range over a /16 border, high side", Ip(10, 1, 0, 0), "span"},
      {"highest address, last vector block", Ip(255, 255, 255, 255), "last"},
      {"highest /16, below its block", Ip(255, 255, 254, 255), ""},
  };
  for (Searcher& s : Both(bytes_)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Result<std::string> got = s.Search(c.ip);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
    const Result<std::string> by_str = s.SearchByStr(" 1.2.3.4\n");
    ASSERT_TRUE(by_str.ok());
    EXPECT_EQ(*by_str, "中国|广东");
    const Result<std::string> bad = s.SearchByStr("1.2.3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), Sprintf(msg::kInvalidIp, "1.2.3"));
    s.Close();
  }
}

// In the last case sPtr is one_block and ePtr lies 14 lower, so the unsigned difference is
// 4294967282 and h is 306783377. The first middle is 153391688, which puts the first segment read
// 2147483632 bytes past one_block, where it fails.
TEST_F(SearcherTest, DamagedContentFailsInsideItsBuffer) {
  // Offset of the single segment block of 7.7.x.x, taken from sPtr. Adding 10 reaches its dataPtr
  // field, after startIP (4 bytes), endIP (4) and dataLen (2).
  const uint32_t one_block = GetU32(bytes_, VectorBlockOffset(Ip(7, 7, 7, 7)));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint32_t ip;
    std::string want_mem;   // in-memory searcher
    std::string want_file;  // file searcher; the same when empty
  } cases[] = {
      {"empty file, lowest address", [](auto& b) { b.clear(); }, 0,
       Sprintf(msg::kReadVectorBlock, 256u, Incomplete(8)), "eof"},
      {"empty file, highest address", [](auto& b) { b.clear(); }, 0xffffffff,
       Sprintf(msg::kReadVectorBlock, 524536u, Incomplete(8)), "eof"},
      {"cut inside the vector block",
       [](auto& b) { b.resize(VectorBlockOffset(Ip(1, 2, 0, 0)) + 4); }, Ip(1, 2, 3, 4),
       Sprintf(msg::kReadVectorBlock, VectorBlockOffset(Ip(1, 2, 0, 0)), Incomplete(8))},
      {"segment block past the end",
       [](auto& b) {
         PutU32(b, VectorBlockOffset(Ip(1, 2, 0, 0)), 0xfffffff0);
         PutU32(b, VectorBlockOffset(Ip(1, 2, 0, 0)) + 4, 0xfffffff0);
       },
       Ip(1, 2, 3, 4), Sprintf(msg::kReadSegment, 0xfffffff0u, Incomplete(14)), "eof"},
      {"segment block straddling the end",
       [](auto& b) {
         // Leaves 7 of the 14 bytes. The file read then returns some bytes rather than none, so
         // both searchers report the same incomplete read and want_file stays empty.
         const auto at = static_cast<uint32_t>(b.size() - 7);
         PutU32(b, VectorBlockOffset(Ip(1, 2, 0, 0)), at);
         PutU32(b, VectorBlockOffset(Ip(1, 2, 0, 0)) + 4, at);
       },
       Ip(1, 2, 3, 4),
       Sprintf(msg::kReadSegment, static_cast<uint32_t>(bytes_.size() - 7), Incomplete(14))},
      {"region past the end",
       [&](auto& b) { PutU32(b, one_block + 10, static_cast<uint32_t>(b.size() - 2)); },
       Ip(7, 7, 7, 7),
       Sprintf(msg::kReadRegion, static_cast<uint32_t>(bytes_.size() - 2), Incomplete(3))},
      {"region at the highest offset", [&](auto& b) { PutU32(b, one_block + 10, 0xffffffff); },
       Ip(7, 7, 7, 7), Sprintf(msg::kReadRegion, 0xffffffffu, Incomplete(3)), "eof"},
      // ePtr below sPtr: the count wraps to about 3e8 blocks; the first middle
      // lands far past the file, and the halving stays bounded.
      {"ePtr below sPtr",
       [&](auto& b) { PutU32(b, VectorBlockOffset(Ip(7, 7, 0, 0)) + 4, one_block - 14); },
       Ip(7, 7, 7, 7),
       Sprintf(msg::kReadSegment,
               static_cast<uint32_t>(one_block + ((uint64_t{1} << 32) - 14) / 14 / 2 * 14),
               Incomplete(14)),
       "eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = bytes_;
    c.damage(bytes);
    std::vector<Searcher> both = Both(bytes);
    ASSERT_EQ(both.size(), 2u);
    for (size_t kind = 0; kind < both.size(); ++kind) {
      SCOPED_TRACE(kind == 0 ? "file" : "memory");
      const Result<std::string> got = both[kind].Search(c.ip);
      ASSERT_FALSE(got.ok()) << *got;
      std::string want = c.want_mem;
      // "eof" is a marker, not an expected text. It suits reads that start at or past the end;
      // where the damage leaves a few bytes, as with the region at size - 2, file and memory give
      // the same text.
      if (kind == 0 && c.want_file == "eof") {
        // The file finds its end where memory finds too few bytes.
        const std::string eof = Sprintf(msg::kFileError, msg::kOpRead, path_, msg::kEndOfFile);
        // The first ten letters of the text are "incomplete", whatever the count, so the find
        // lands where the cause begins. Everything from there is replaced, while the step and its
        // offset stay.
        want.replace(want.find(Incomplete(0).substr(0, 10)), std::string::npos,
                     Sprintf(msg::kHandleRead, eof));
      }
      EXPECT_EQ(got.error().text(), want);
      ASSERT_NE(got.error().cause(), nullptr);
      // A failed search leaves the searcher fit for the next one.
      if (bytes.size() == bytes_.size()) {
        const Result<std::string> next = both[kind].Search(Ip(0, 0, 0, 0));
        ASSERT_TRUE(next.ok()) << next.error().text();
        EXPECT_EQ(*next, "zero");
      }
    }
  }
}

TEST_F(SearcherTest, FileAndMemoryAgreeOnRandomAddresses) {
  std::mt19937 rng(20261221);
  std::vector<support::QzvRange> ranges;
  uint32_t next = 0;
  // About 20000 ranges with gaps, some long enough to cross /16s.
  for (int i = 0; i < 20000 && next < 0xff000000u; ++i) {
    // start is at most 199999 above next and end at most 299999 above start, so with next below
    // 0xff000000 neither can wrap past 32 bits. Going on from end + 1 keeps the ranges sorted and
    // apart.
    const uint32_t start = next + rng() % 200000;
    const uint32_t end = start + rng() % 300000;
    ranges.push_back(
        {start, end, rng() % 8 == 0 ? "" : Sprintf("r%u", static_cast<unsigned>(rng() % 500))});
    next = end + 1;
  }
  Result<std::vector<uint8_t>> built = support::BuildQzv(ranges);
  ASSERT_TRUE(built.ok()) << built.error().text();
  std::vector<Searcher> both = Both(*built);
  ASSERT_EQ(both.size(), 2u);
  int found = 0;
  for (int i = 0; i < 5000; ++i) {
    // Even rounds begin at a known range and step up to 999 addresses further, which favours hits;
    // odd rounds draw from the whole address space, gaps included.
    const uint32_t ip = i % 2 == 0 ? ranges[rng() % ranges.size()].start + rng() % 1000 : rng();
    const Result<std::string> file = both[0].Search(ip);
    const Result<std::string> mem = both[1].Search(ip);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(mem.ok()) << mem.error().text();
    ASSERT_EQ(*file, *mem) << "address " << ip;
    found += !mem->empty();
  }
  EXPECT_GT(found, 1000);  // the comparison is not only over misses
}

TEST_F(SearcherTest, IoCountCountsFileReads) {
  // 1000 one-address ranges in one /16: at most 10 halvings plus one.
  std::vector<support::QzvRange> ranges;
  for (uint32_t i = 0; i < 1000; ++i) {
    ranges.push_back({Ip(5, 5, 0, 0) + 2 * i, Ip(5, 5, 0, 0) + 2 * i, "x"});
  }
  Result<std::vector<uint8_t>> built = support::BuildQzv(ranges);
  ASSERT_TRUE(built.ok());
  std::vector<Searcher> both = Both(*built);
  ASSERT_EQ(both.size(), 2u);
  Searcher& file = both[0];
  Searcher& mem = both[1];
  ASSERT_TRUE(file.Search(Ip(9, 9, 9, 9)).ok());  // shared empty block: vector + 1 segment
  EXPECT_EQ(file.IoCountForTest(), 2);
  for (uint32_t i = 0; i < 2000; i += 97) {
    const Result<std::string> got = file.Search(Ip(5, 5, 0, 0) + i);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, i % 2 == 0 ? "x" : "");
    // One vector read, up to ten segment reads because 1000 blocks are fewer than 1024, and a
    // region read only on a hit: 12 at most, or 11 for a miss.
    const int64_t want_max = 1 + 10 + (i % 2 == 0 ? 1 : 0);
    EXPECT_GE(file.IoCountForTest(), 2);
    EXPECT_LE(file.IoCountForTest(), want_max) << "offset " << i;
  }
  ASSERT_TRUE(mem.Search(Ip(5, 5, 0, 0)).ok());
  EXPECT_EQ(mem.IoCountForTest(), 0);

  // A cached vector index spares the file its vector block read.
  auto vindex = std::make_shared<const Bytes>(built->begin() + HeaderInfoLength,
                                              built->begin() + HeaderInfoLength + 256 * 256 * 8);
  Result<Searcher> cached = baseNew(path_, vindex, nullptr);
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(cached->Search(Ip(9, 9, 9, 9)).ok());
  // Only the segment read is left: the cached copy supplies the vector block, and a miss needs no
  // region.
  EXPECT_EQ(cached->IoCountForTest(), 1);
}

TEST_F(SearcherTest, CachedIndexTooShort) {
  ASSERT_FALSE(support::WriteQzvFile(path_, bytes_));
  // 100 bytes hold 12 whole entries, while 1.2.x.x needs the eight bytes at 2064, so the lookup in
  // the cached copy fails. The file does have the block but is not consulted, and the error still
  // names the block's file offset, 2320.
  auto vindex = std::make_shared<const Bytes>(bytes_.begin() + HeaderInfoLength,
                                              bytes_.begin() + HeaderInfoLength + 100);
  Result<Searcher> s = baseNew(path_, vindex, nullptr);
  ASSERT_TRUE(s.ok());
  const Result<std::string> got = s->Search(Ip(1, 2, 3, 4));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            Sprintf(msg::kReadVectorBlock, VectorBlockOffset(Ip(1, 2, 3, 4)), Incomplete(8)));
}

TEST_F(SearcherTest, MakingAndClosing) {
  // Absent content means a file searcher over the empty path.
  Result<Searcher> none = NewWithBuffer(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            Sprintf(msg::kFileError, msg::kOpOpen, "", "no such file or directory"));

  const std::string missing = dir_.path() + "/missing.qzv";
  Result<Searcher> file = NewWithFileOnly(missing);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(),
            Sprintf(msg::kFileError, msg::kOpOpen, missing, "no such file or directory"));
  EXPECT_EQ(file.error().cause(), nullptr);

  // Present but empty content makes an in-memory searcher whatever the path.
  Result<Searcher> empty = baseNew(missing, nullptr, std::make_shared<const Bytes>());
  ASSERT_TRUE(empty.ok());
  empty->Close();

  // Reads on a closed file searcher fail at the seek.
  std::vector<Searcher> both = Both(bytes_);
  ASSERT_EQ(both.size(), 2u);
  both[0].Close();
  // Address 0 selects the vector block right after the 256-byte header, so the offset 256 appears
  // both in the step's text and in the seek's.
  const Result<std::string> got = both[0].Search(0);
  ASSERT_FALSE(got.ok());
  const std::string seek = Sprintf(msg::kFileError, msg::kOpSeek, path_, "bad file descriptor");
  const std::string cause = Sprintf(msg::kSeekTo, 256LL, seek);
  EXPECT_EQ(got.error().text(), Sprintf(msg::kReadVectorBlock, 256u, cause));

  // A negative offset: the file refuses the seek, memory has no bytes there.
  Result<Searcher> reopened = NewWithFileOnly(path_);
  ASSERT_TRUE(reopened.ok());
  uint8_t buf[4];
  const std::string einval = Sprintf(msg::kFileError, msg::kOpSeek, path_, "invalid argument");
  EXPECT_EQ(reopened->read(-1, buf).text(), Sprintf(msg::kSeekTo, -1LL, einval));
  EXPECT_EQ(both[1].read(-1, buf).text(), Incomplete(4));
}

}  // namespace
}  // namespace vandril::qzv
