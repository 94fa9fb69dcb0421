#include "platform/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/format.h"

namespace vandril::fs {
namespace {

Error FileError(const char* op, const std::string& path, int err) {
  return Error::Errno(Sprintf(kFileError, op, path, ErrnoText(err)), err);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a replacement of `path` must rename over: a symbolic link is followed,
// so that an administrator's link keeps pointing at the store.
std::string ReplacementTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return path;
}

int CloseFd(int fd) {
  // Linux releases the descriptor even when close fails; never retry it.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return FileError(kOpOpen, path, errno);
  }
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      CloseFd(fd);
      return FileError(kOpRead, path, err);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  CloseFd(fd);
  return out;
}

AtomicFile::AtomicFile(int fd, std::string target, std::string temp)
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)) {}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() noexcept {
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
  }
}

Result<AtomicFile> AtomicFile::Create(const std::string& path) {
  std::string target = ReplacementTarget(path);
  std::string temp = target + kTempSuffix;
  // A temporary file left by a writer killed mid-save is removed here, so it lives
  // only until the next save. O_EXCL and O_NOFOLLOW make sure the new text goes into
  // a fresh inode of our own, never through a link planted under that name.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return FileError(kOpOpen, temp, errno);
  }
  AtomicFile file(fd, std::move(target), std::move(temp));
  struct stat st {};
  if (::stat(file.target_.c_str(), &st) == 0) {
    // Keep what an in-place rewrite would keep: owner (where we may) and permission bits.
    struct stat mine {};
    if (fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
      [[maybe_unused]] int ignored = fchown(fd, st.st_uid, st.st_gid);
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      const int err = errno;
      return FileError(kOpChmod, file.temp_, err);
    }
  }
  return file;
}

Error AtomicFile::Commit(std::string_view data, Durability durability) {
  if (int err = WriteAll(fd_, data); err != 0) {
    Discard();
    return FileError(kOpWrite, temp_, err);
  }
  if (durability == Durability::kSync && ::fsync(fd_) != 0) {
    const int err = errno;
    Discard();
    return FileError(kOpSync, temp_, err);
  }
  const int close_err = CloseFd(std::exchange(fd_, -1));
  if (close_err != 0) {
    ::unlink(temp_.c_str());
    return FileError(kOpClose, temp_, close_err);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return Error::Errno(Sprintf(kRenameError, temp_, target_, ErrnoText(err)), err);
  }
  if (durability == Durability::kSync) {
    // Makes the rename itself durable. Its failure is not reported: the target holds
    // the old or the new text in full either way.
    const int dir = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      CloseFd(dir);
    }
  }
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, Durability durability) {
  Result<AtomicFile> file = AtomicFile::Create(path);
  if (!file.ok()) {
    return file.error();
  }
  return file->Commit(data, durability);
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    return FileError(kOpOpen, path, errno);
  }
  int err = WriteAll(fd, data);
  const char* op = kOpWrite;
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = kOpSync;
  }
  CloseFd(fd);
  return err == 0 ? Error() : FileError(op, path, err);
}

}  // namespace vandril::fs
