#pragma once
// Whole-file operations on the system's own files: read a whole file, replace a file
// atomically (so a reader or a crash never sees a cut-short file), append and force
// to disk; and the whole-buffer write beneath them, which the log shares. Every
// descriptor is close-on-exec; errors name operation, path and reason.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vandril::fs {

// A file error reads "OPERATION PATH: REASON", the reason in lower case; the errno
// stays in the error (sys_errno()), so that callers can test for ENOENT.
inline constexpr char kFileError[] = "%s %s: %s";
inline constexpr char kRenameError[] = "rename %s %s: %s";
inline constexpr char kOpOpen[] = "open";
inline constexpr char kOpRead[] = "read";
inline constexpr char kOpWrite[] = "write";
inline constexpr char kOpSync[] = "fsync";
inline constexpr char kOpClose[] = "close";
inline constexpr char kOpChmod[] = "chmod";
// The temporary file of a replacement sits beside its target under this suffix.
inline constexpr char kTempSuffix[] = ".tmp";

/// The whole content of `path`. Errors "open PATH: ..." or "read PATH: ..." (a
/// directory gives "read PATH: is a directory").
Result<std::string> ReadFile(const std::string& path);

enum class Durability { kSync, kNoSync };

/// A replacement of one file in progress: the new content goes into "<target>.tmp" and
/// is renamed over the target by Commit. Until then the target is untouched; the
/// temporary file is removed on every path that does not commit.
class AtomicFile {
 public:
  /// Creates the temporary file beside `path` (a symbolic link is followed to its
  /// target). A leftover temporary file of an earlier, killed writer is replaced. The
  /// new file takes the permission bits (and, where allowed, the owner) of an existing
  /// target, else 0666 less the umask. Error "open <path>.tmp: ...".
  static Result<AtomicFile> Create(const std::string& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  /// Writes `data`, forces it to disk (unless kNoSync), renames the file over the target
  /// and forces the directory. Errors "write|fsync|close <tmp>: ..." or "rename <tmp>
  /// <target>: ...", after which the target is unchanged and the temporary file gone.
  Error Commit(std::string_view data, Durability durability = Durability::kSync);

 private:
  AtomicFile(int fd, std::string target, std::string temp);
  void Discard() noexcept;

  int fd_ = -1;
  std::string target_;
  std::string temp_;
};

/// Replaces `path` with `data` atomically: Create and Commit in one.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      Durability durability = Durability::kSync);

/// Writes all of `data` to `fd`, going on after short writes and interruptions:
/// 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

/// Appends `data` to `path` (created with `mode` less the umask) in one write and
/// forces it to disk. Errors "open|write|fsync PATH: ...".
Error AppendFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vandril::fs
