/*
 * Runs the region lookup against small databases built on the spot, inside a temporary folder that
 * becomes the working directory, because the lookup opens a relative path. The tests put a good
 * file, no file, an empty file or a folder at that path and compare the answer with the exact
 * lines printed. Since a call goes through several steps and prints at each failing one, the
 * number and order of the lines show how far it got.
 */
#include "lokaset/lokaset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lokaset/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "tests/support/log/log_capture.h"
#include "qzv/messages.h"
#include "tests/support/qzv/builder.h"

namespace vandril::lokaset {
namespace {

using support::Ip;

// Counts the entries the kernel lists for this process. The descriptor used for reading the
// listing may be counted as well, but equally in each call, so only the difference between two
// results matters.
size_t OpenDescriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Runs each test inside a fresh folder as the working directory.
class LokasetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Kept as an absolute path, so TearDown can return from wherever a test has moved to. TearDown
    // runs before the members are destroyed, so the process has left the folder by the time dir_
    // goes.
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  }

  // The result of mkdir is ignored because the folder may already exist; if it could not be made,
  // writing the file fails and the assertion reports it.
  void WriteDb(const std::string& path, const std::vector<uint8_t>& bytes) {
    ::mkdir("lokaset", 0755);
    ASSERT_FALSE(support::WriteQzvFile(path, bytes));
  }
  void WriteDb() {
    Result<std::vector<uint8_t>> built = support::BuildQzv({
        {Ip(1, 2, 3, 0), Ip(1, 2, 3, 255), "中国|0|广东省|深圳市|电信"},
        {Ip(192, 168, 0, 0), Ip(192, 168, 255, 255), "0|0|0|内网IP|内网IP"},
    });
    ASSERT_TRUE(built.ok()) << built.error().text();
    WriteDb(msg::kDbPath, *built);
  }

  // The three lines of a call that finds no database file.
  std::vector<std::string> NoFileLines() {
    const std::string open_db =
        Sprintf(qzv::msg::kFileError, qzv::msg::kOpOpen, msg::kDbPath, "no such file or directory");
    const std::string open_qzv = Sprintf(qzv::msg::kOpenQzvFile, msg::kDbPath, open_db);
    // One line for each step, in call order: opening the file, loading it, and building a searcher
    // from the buffer that stayed empty. That last step reports an open error with an empty path,
    // and it is the error the caller receives.
    return {Sprintf(msg::kCreateSearcherFailed, open_db),
            Sprintf(msg::kLoadContentFailed, msg::kDbPath, open_qzv),
            Sprintf(msg::kCreateSearcherWithContentFailed, EmptyPathError())};
  }
  static std::string EmptyPathError() {
    return Sprintf(qzv::msg::kFileError, qzv::msg::kOpOpen, "", "no such file or directory");
  }

  support::QzvTempDir dir_{"lokaset"};
  std::string old_cwd_;
  testing::LogCapture lines_;
};

TEST_F(LokasetTest, FoundAndNotFoundPrintNothing) {
  WriteDb();
  // Taken after the database is written, so only descriptors left behind by the lookups could
  // change the later count.
  const size_t descriptors = OpenDescriptors();
  struct Case {
    const char* name;
    std::string ip;
    std::string want;
  } cases[] = {
      {"covered", "1.2.3.4", "中国|0|广东省|深圳市|电信"},
      {"private", "192.168.1.1", "0|0|0|内网IP|内网IP"},
      {"not covered", "8.8.8.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer got = lokaset(c.ip);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.region, c.want);
  }
  EXPECT_TRUE(lines_.Printed().empty());
  EXPECT_TRUE(lines_.Logged().empty());
  EXPECT_EQ(OpenDescriptors(), descriptors);  // both opens of the file closed again
}

TEST_F(LokasetTest, NoFileThreeLinesThenFindsItOnceItAppears) {
  Answer got = lokaset("1.2.3.4");
  EXPECT_EQ(got.region, "");
  EXPECT_EQ(got.err.text(), EmptyPathError());
  EXPECT_EQ(lines_.Printed(), NoFileLines());
  EXPECT_TRUE(lines_.Logged().empty());

  // Clears the three lines of the first call, so that the check at the end sees only what the
  // second one prints.
  lines_.Take();
  WriteDb();
  got = lokaset("1.2.3.4");
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.region, "中国|0|广东省|深圳市|电信");
  EXPECT_TRUE(lines_.Printed().empty());
}

// The database exists one level up, but the lookup neither searches parent folders nor remembers
// an earlier directory, so it fails just as without a file.
TEST_F(LokasetTest, RelativeToTheWorkingDirectory) {
  WriteDb();
  ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(::chdir("elsewhere"), 0);
  const Answer got = lokaset("1.2.3.4");
  EXPECT_EQ(got.region, "");
  EXPECT_EQ(got.err.text(), EmptyPathError());
  EXPECT_EQ(lines_.Printed(), NoFileLines());
}

TEST_F(LokasetTest, EmptyFileFailsTheSearch) {
  WriteDb(msg::kDbPath, {});
  const Answer got = lokaset("1.2.3.4");
  EXPECT_EQ(got.region, "");
  const std::string incomplete = Sprintf(qzv::msg::kIncompleteRead, 8LL);
  const std::string want =
      Sprintf(qzv::msg::kReadVectorBlock, support::VectorBlockOffset(Ip(1, 2, 3, 4)), incomplete);
  EXPECT_EQ(got.err.text(), want);
  EXPECT_EQ(lines_.Printed(),
            std::vector<std::string>{Sprintf(msg::kSearchFailed, "1.2.3.4", want)});
}

TEST_F(LokasetTest, UnloadableFileAndBadAddress) {
  // A folder in the file's place opens but does not read.
  ASSERT_EQ(::mkdir("lokaset", 0755), 0);
  ASSERT_EQ(::mkdir(msg::kDbPath, 0755), 0);
  Answer got = lokaset("1.2.3.4");
  EXPECT_EQ(got.err.text(), EmptyPathError());
  const std::string read_err =
      Sprintf(qzv::msg::kFileError, qzv::msg::kOpRead, msg::kDbPath, "is a directory");
  // There is no line from the first step, since opening a folder for reading succeeds. Loading
  // then fails on the read, and the empty buffer fails after it.
  EXPECT_EQ(lines_.Printed(), (std::vector<std::string>{
                                  Sprintf(msg::kLoadContentFailed, msg::kDbPath, read_err),
                                  Sprintf(msg::kCreateSearcherWithContentFailed, EmptyPathError()),
                              }));

  // The folder has to go first, as the database file takes the same name.
  ASSERT_EQ(::rmdir(msg::kDbPath), 0);
  WriteDb();
  lines_.Take();
  // With a good database in place the address is examined only in the search, so the bad one gives
  // that step's line alone.
  got = lokaset("1.2.3");
  const std::string invalid = Sprintf(qzv::msg::kInvalidIp, "1.2.3");
  EXPECT_EQ(got.err.text(), invalid);
  EXPECT_EQ(lines_.Printed(),
            std::vector<std::string>{Sprintf(msg::kSearchFailed, "1.2.3", invalid)});
}

}  // namespace
}  // namespace vandril::lokaset
