#pragma once
// Helpers of the region database reader: dotted IPv4 text to an address number,
// the whole database file loaded into one shared buffer, and the read-only file
// handle that loading and file searchers share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace vandril::qzv {

/// Left shift applied to the first, second, third and fourth dotted part.
inline constexpr std::array<int, 4> shiftIndex = {24, 16, 8, 0};

// Growing a vector with this allocator leaves the new bytes uninitialised, so a
// whole-file load writes every byte once (by read) instead of twice.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: allocator rebind
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// Raw bytes of a database file.
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;
/// Loaded content, shared and never changed. Null means absent: presence, not
/// length, decides, so an empty file loads as a present buffer of no bytes.
using Buffer = std::shared_ptr<const Bytes>;

/// How often a read of a database file is retried after EINTR. A read of a
/// regular file is interrupted only by a signal before any byte arrived, so a
/// handful covers every realistic case and keeps each read loop finite.
inline constexpr int kMaxInterruptedReads = 64;

/// A read-only file descriptor (O_CLOEXEC) with the path it was opened by;
/// closed by Close or on destruction.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Opens `path` read-only; the error reads "open PATH: REASON".
  static Result<File> Open(const std::string& path);

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

  /// Closes the descriptor if open; a failure to close is ignored.
  void Close() noexcept;

  /// The error "OPERATION PATH: REASON" for `op` failing on this file with `err`.
  Error SysError(const char* op, int err) const;

 private:
  int fd_ = -1;
  std::string path_;
};

/// The address number of dotted IPv4 text (whole text trimmed of Unicode white
/// space, four decimal parts 0..255, leading zeros and a sign allowed); the error
/// names the untrimmed input or the first bad part.
Result<uint32_t> CheckIP(std::string_view ip);

/// Reads the whole of `handle` from its start into a buffer of exactly its size
/// (present also when empty); errors "stat: ...", "seek to get qzv file length: ...",
/// the read error itself, or the incomplete-read error naming the size.
Result<Buffer> LoadContent(File& handle);

/// Opens `dbFile` read-only and loads it whole; the open failure reads
/// "open qzv file `PATH`: ..."; the file is closed on every path.
Result<Buffer> LoadContentFromFile(const std::string& dbFile);

}  // namespace vandril::qzv
