/*
 * Runs whole-file reads, atomic replacement and appends against real files and checks content,
 * error text, permission bits and leftover names. The fixture gives each test its own temporary
 * directory and a umask of 022, then restores the old umask and deletes the directory. Starting
 * files are written with plain system calls, but content is read back through ReadFile, so a fault
 * there shows up in the replacement and append tests too. The umask belongs to the whole process,
 * so these tests must not run on parallel threads.
 */
#include "platform/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandril::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vdl-fs-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so dir_ may be taken from tmpl only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    saved_umask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_umask_);
    // With an error_code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Slurp(const std::string& path) {
    Result<std::string> r = ReadFile(path);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link left where a file belongs would show its own mode.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void Put(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // open cuts the mode by the umask and ignores it for an existing file. A 0640 file made under
    // 077 would start as 0600; chmod sets the exact bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Names in the directory, so a test sees a temporary file left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, and callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path dir_;
  mode_t saved_umask_ = 0;
};

TEST_F(FsTest, ReadFileErrorsNameOperationPathAndReason) {
  // 200003 bytes take ReadFile past three full 65536-byte buffers, leaving 3395 for a later read;
  // the distinct tail exposes a lost or misplaced end.
  Put(Path("a"), std::string(200000, 'x') + "end", 0644);
  EXPECT_EQ(Slurp(Path("a")), std::string(200000, 'x') + "end");

  Result<std::string> missing = ReadFile(Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + Path("none") + ": no such file or directory");
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  // Opening a directory read-only succeeds, so the error comes from read, not open.
  Result<std::string> dir = ReadFile(Path("d"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + Path("d") + ": is a directory");
  EXPECT_EQ(dir.error().sys_errno(), EISDIR);
}

TEST_F(FsTest, ReplaceKeepsModeOfAnExistingFileAndUsesUmaskForANewOne) {
  struct Case {
    const char* name;
    bool existing;
    mode_t existing_mode;
    mode_t mask;
    mode_t want;
  } cases[] = {
      {"new file, umask 022", false, 0, 022, 0644},
      {"new file, umask 077", false, 0, 077, 0600},
      {"existing 0640 under umask 077", true, 0640, 077, 0640},
      {"existing 0604 under umask 022", true, 0604, 022, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    if (c.existing) {
      Put(path, "old", c.existing_mode);
    }
    umask(c.mask);
    ASSERT_EQ(WriteFileAtomic(path, "new\n").text(), "");
    EXPECT_EQ(Slurp(path), "new\n");
    EXPECT_EQ(Mode(path), c.want);
    EXPECT_FALSE(stdfs::exists(path + kTempSuffix));
  }
}

TEST_F(FsTest, ReplaceTakesOverALeftoverOrPlantedTemporaryName) {
  const std::string target = Path("cn.json");
  Put(target, "old", 0644);
  // A leftover from a writer killed mid-save.
  Put(target + kTempSuffix, "half a sto", 0644);
  // Create unlinks the leftover first; otherwise O_EXCL would fail with EEXIST.
  ASSERT_EQ(WriteFileAtomic(target, "one").text(), "");
  EXPECT_EQ(Slurp(target), "one");

  // A link planted under the temporary name must not be written through.
  const std::string victim = Path("victim");
  Put(victim, "precious", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), (target + kTempSuffix).c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(target, "two").text(), "");
  EXPECT_EQ(Slurp(target), "two");
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_EQ(Names(), (std::vector<std::string>{"cn.json", "victim"}));
}

TEST_F(FsTest, ReplaceThroughASymlinkKeepsTheLink) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  Put(Path("real/store.json"), "old", 0600);
  // A relative link resolves from its own directory, not the working directory.
  ASSERT_EQ(::symlink("real/store.json", Path("cn.json").c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(Path("cn.json"), "new").text(), "");
  EXPECT_TRUE(stdfs::is_symlink(Path("cn.json")));
  EXPECT_EQ(Slurp(Path("real/store.json")), "new");
  // A file made afresh under umask 022 would be 0644, so 0600 shows the mode came from the link's
  // target.
  EXPECT_EQ(Mode(Path("real/store.json")), 0600u);
  EXPECT_FALSE(stdfs::exists(Path("real/store.json") + kTempSuffix));
}

TEST_F(FsTest, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  // The target is a directory: everything up to the rename works, the rename fails.
  ASSERT_EQ(::mkdir(Path("cn.json").c_str(), 0755), 0);
  Error err = WriteFileAtomic(Path("cn.json"), "new");
  EXPECT_EQ(err.text(),
            "rename " + Path("cn.json.tmp") + " " + Path("cn.json") + ": is a directory");
  EXPECT_EQ(err.sys_errno(), EISDIR);
  EXPECT_EQ(Names(), (std::vector<std::string>{"cn.json"}));

  Error create = WriteFileAtomic(Path("no/such/dir"), "x");
  EXPECT_EQ(create.text(), "open " + Path("no/such/dir.tmp") + ": no such file or directory");

  // A replacement given up before its commit leaves nothing behind either.
  {
    // Leaving this scope without Commit runs the destructor, which closes and unlinks the
    // temporary file.
    Result<AtomicFile> f = AtomicFile::Create(Path("other"));
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(stdfs::exists(Path("other.tmp")));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"cn.json"}));
}

TEST_F(FsTest, AppendAddsToTheEndAndCreatesWithMode) {
  umask(0);
  const std::string path = Path("response.json");
  ASSERT_EQ(AppendFile(path, "one\n", 0600).text(), "");
  // The 0644 here has no effect, since open applies a mode only when it creates the file; the mode
  // stays 0600.
  ASSERT_EQ(AppendFile(path, "two\n", 0644).text(), "");
  EXPECT_EQ(Slurp(path), "one\ntwo\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(AppendFile(Path("no/file"), "x", 0600).text(),
            "open " + Path("no/file") + ": no such file or directory");
}

}  // namespace
}  // namespace vandril::fs
