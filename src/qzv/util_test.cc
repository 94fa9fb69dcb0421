/*
 * Exercises the dotted IPv4 parser with a table of inputs, and whole-file loading with scratch
 * files, a folder, a sysfs attribute and a pipe. Expected error texts are built from the same msg
 * formats the code under test uses, so these tests pin the operation, path, part index and nesting
 * of an error rather than its wording. The loading tests share a fixture that owns a temporary
 * directory; those that need a descriptor in a particular state open a File themselves and hand it
 * to LoadContent.
 */
#include "qzv/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/format.h"
#include "qzv/messages.h"
#include "tests/support/qzv/builder.h"

namespace vandril::qzv {
namespace {

using support::Ip;

// CheckIP counts the parts before converting any, so a wrong count wins over a bad part; after
// that the parts are judged from left to right. In "1.x.300.4" part 1 is reported and 300 is never
// reached.
TEST(CheckIP, ParsesOrNamesTheFirstBadPart) {
  struct Case {
    const char* name;
    std::string input;
    // Compared only on success; the error rows put 0 here just to reach the next member.
    uint32_t want = 0;
    std::string want_err;  // empty: success
  } cases[] = {
      {"plain", "1.2.3.4", Ip(1, 2, 3, 4)},
      {"lowest", "0.0.0.0", 0},
      {"highest", "255.255.255.255", 0xffffffff},
      {"blank before, line feed after", " 1.2.3.4\n", Ip(1, 2, 3, 4)},
      {"unicode white space around",
       "\xe3\x80\x80"
       "1.2.3.4"
       "\xc2\xa0",
       Ip(1, 2, 3, 4)},
      {"leading zeros", "010.0.0.1", Ip(10, 0, 0, 1)},
      {"plus sign", "+1.2.3.4", Ip(1, 2, 3, 4)},
      {"minus zero", "1.2.3.-0", Ip(1, 2, 3, 0)},
      {"three parts", "1.2.3", 0, Sprintf(msg::kInvalidIp, "1.2.3")},
      {"five parts", "1.2.3.4.5", 0, Sprintf(msg::kInvalidIp, "1.2.3.4.5")},
      {"empty text", "", 0, Sprintf(msg::kInvalidIp, "")},
      {"quotes the untrimmed input", " 1.2.3\n", 0, Sprintf(msg::kInvalidIp, " 1.2.3\n")},
      {"many dots", "........", 0, Sprintf(msg::kInvalidIp, "........")},
      {"empty part", "1..3.4", 0, Sprintf(msg::kPartNotInteger, 1, "")},
      {"empty last part", "1.2.3.", 0, Sprintf(msg::kPartNotInteger, 3, "")},
      {"blank inside is not trimmed", "1.2.3 .4", 0, Sprintf(msg::kPartNotInteger, 2, "3 ")},
      {"above 255", "1.2.3.256", 0, Sprintf(msg::kPartOutOfRange, 3, "256")},
      {"negative", "1.2.-3.4", 0, Sprintf(msg::kPartOutOfRange, 2, "-3")},
      {"sign alone", "1.2.3.+", 0, Sprintf(msg::kPartNotInteger, 3, "+")},
      {"two signs", "1.2.3.+-4", 0, Sprintf(msg::kPartNotInteger, 3, "+-4")},
      {"hex", "0x1.2.3.4", 0, Sprintf(msg::kPartNotInteger, 0, "0x1")},
      {"trailing letter", "1.2.3.4a", 0, Sprintf(msg::kPartNotInteger, 3, "4a")},
      {"non-ascii digit", "1.2.3.\xd9\xa3", 0, Sprintf(msg::kPartNotInteger, 3, "\xd9\xa3")},
      {"largest int64 is out of range", "1.2.3.9223372036854775807", 0,
       Sprintf(msg::kPartOutOfRange, 3, "9223372036854775807")},
      {"smallest int64 is out of range", "1.2.3.-9223372036854775808", 0,
       Sprintf(msg::kPartOutOfRange, 3, "-9223372036854775808")},
      {"past int64 is no integer", "1.2.3.9223372036854775808", 0,
       Sprintf(msg::kPartNotInteger, 3, "9223372036854775808")},
      {"below int64 is no integer", "1.2.3.-9223372036854775809", 0,
       Sprintf(msg::kPartNotInteger, 3, "-9223372036854775809")},
      {"first failure wins", "1.x.300.4", 0, Sprintf(msg::kPartNotInteger, 1, "x")},
      {"range failure before a later bad part", "256.x.3.4", 0,
       Sprintf(msg::kPartOutOfRange, 0, "256")},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the row's name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    const Result<uint32_t> got = CheckIP(c.input);
    if (c.want_err.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; it also keeps
      // `*got` from being read on an error.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }
}

class LoadContentTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    // The returned Error converts to true on failure, hence EXPECT_FALSE. An ASSERT would not
    // compile here, because it returns without a value and this method returns a string.
    EXPECT_FALSE(support::WriteQzvFile(
        path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    return path;
  }
  support::QzvTempDir dir_{"qzv-load"};
};

TEST_F(LoadContentTest, WholeFileExactlySized) {
  // The explicit length 9 keeps the leading zero byte; built from the bare literal, the string
  // would end there and be empty.
  const std::string bytes("\x00\x01region\xff", 9);
  const Result<Buffer> got = LoadContentFromFile(Write("db.qzv", bytes));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), bytes);
}

TEST_F(LoadContentTest, EmptyFileIsPresentContent) {
  const Result<Buffer> got = LoadContentFromFile(Write("empty.qzv", ""));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // With size 0 the read loop never runs, yet the buffer is allocated before it, so the pointer is
  // set.
  ASSERT_NE(*got, nullptr);
  EXPECT_TRUE((*got)->empty());
}

TEST_F(LoadContentTest, LoadsFromStartWhateverThePosition) {
  const std::string path = Write("db.qzv", "abcdef");
  Result<File> f = File::Open(path);
  ASSERT_TRUE(f.ok());
  // Without the seek to 0 in LoadContent, reading would start here and get only "ef", 2 of the 6
  // bytes, which ends in the incomplete-read error.
  ASSERT_EQ(::lseek(f->fd(), 4, SEEK_SET), 4);
  const Result<Buffer> got = LoadContent(*f);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "abcdef");
}

TEST_F(LoadContentTest, Failures) {
  const std::string missing = dir_.path() + "/missing.qzv";
  Result<Buffer> got = LoadContentFromFile(missing);
  ASSERT_FALSE(got.ok());
  const std::string open_err =
      Sprintf(msg::kFileError, msg::kOpOpen, missing, "no such file or directory");
  EXPECT_EQ(got.error().text(), Sprintf(msg::kOpenQzvFile, missing, open_err));
  // The open error stays attached as the cause, and its errno is still readable from the outer
  // error.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), open_err);
  EXPECT_EQ(got.error().sys_errno(), ENOENT);

  // A folder opens, but its read fails; the read error comes back unwrapped.
  got = LoadContentFromFile(dir_.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            Sprintf(msg::kFileError, msg::kOpRead, dir_.path(), "is a directory"));
  EXPECT_EQ(got.error().cause(), nullptr);
}

TEST_F(LoadContentTest, ShorterThanItsStatusSays) {
  // sysfs reports a page for its attribute files but holds a few bytes.
  const char* path = "/sys/devices/system/cpu/online";
  struct stat st {};
  // Skips unless the attribute reports exactly 4096 bytes, the size the expected message names.
  if (::stat(path, &st) != 0 || st.st_size != 4096) {
    GTEST_SKIP() << "no sysfs attribute file here";
  }
  const Result<Buffer> got = LoadContentFromFile(path);
  ASSERT_FALSE(got.ok());
  // The read meets end of file early and leaves the loop; the message carries the size from fstat,
  // not the count of bytes received.
  EXPECT_EQ(got.error().text(), Sprintf(msg::kIncompleteRead, 4096LL));
}

TEST_F(LoadContentTest, StatFailureOnAClosedHandle) {
  Result<File> f = File::Open(Write("db.qzv", "x"));
  ASSERT_TRUE(f.ok());
  const std::string path = f->path();
  // Close sets the descriptor to -1, so fstat fails with EBADF, while the path is kept for the
  // message.
  f->Close();
  const Result<Buffer> got = LoadContent(*f);
  ASSERT_FALSE(got.ok());
  const std::string cause = Sprintf(msg::kFileError, msg::kOpStat, path, "bad file descriptor");
  EXPECT_EQ(got.error().text(), Sprintf(msg::kStat, cause));
}

TEST_F(LoadContentTest, SeekFailureOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Opening this link gives the File its own descriptor of the pipe's read end. It has to happen
  // before the two closes below: the link goes away with fds[0], and the open write end keeps the
  // open from blocking.
  const std::string path = Sprintf("/proc/self/fd/%d", fds[0]);
  Result<File> f = File::Open(path);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // fstat succeeds on a pipe, so the seek is the first step to fail.
  const Result<Buffer> got = LoadContent(*f);
  ASSERT_FALSE(got.ok());
  const std::string cause = Sprintf(msg::kFileError, msg::kOpSeek, path, "illegal seek");
  EXPECT_EQ(got.error().text(), Sprintf(msg::kSeekForLength, cause));
}

TEST_F(LoadContentTest, DescriptorsCloseOnExec) {
  Result<File> f = File::Open(Write("db.qzv", "x"));
  ASSERT_TRUE(f.ok());
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace vandril::qzv
