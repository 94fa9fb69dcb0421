#include "cap/pcap_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cap/messages.h"
#include "platform/format.h"

namespace vandril::cap {
namespace {

constexpr auto kCloseRetry = std::chrono::milliseconds(1);

void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

std::string FileErrorText(const char* op, const std::string& path, std::string_view reason) {
  return Sprintf(msg::kFileError, op, path, reason);
}

Error SysFileError(const char* op, const std::string& path, int err) {
  return Error::Errno(FileErrorText(op, path, ErrnoText(err)), err);
}

Error ClosedFileError(const std::string& path) {
  return Error::New(FileErrorText(msg::kOpWrite, path, msg::kFileAlreadyClosed));
}

}  // namespace

std::array<uint8_t, kPcapFileHeaderSize> PcapFileHeader(uint32_t snap_length, uint32_t link_type) {
  std::array<uint8_t, kPcapFileHeaderSize> h{};
  PutLe32(&h[0], kPcapMagic);
  PutLe16(&h[4], kPcapVersionMajor);
  PutLe16(&h[6], kPcapVersionMinor);
  // Bytes 8..15: time-zone offset and timestamp accuracy, both 0.
  PutLe32(&h[16], snap_length);
  PutLe32(&h[20], link_type);
  return h;
}

std::array<uint8_t, kPcapRecordHeaderSize> PcapRecordHeader(const CaptureInfo& info) {
  std::array<uint8_t, kPcapRecordHeaderSize> h{};
  PutLe32(&h[0], static_cast<uint32_t>(info.seconds));
  PutLe32(&h[4], info.microseconds);
  PutLe32(&h[8], info.captured_length);
  PutLe32(&h[12], info.wire_length);
  return h;
}

Result<std::unique_ptr<PcapWriter>> PcapWriter::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return SysFileError(msg::kOpOpen, path, errno);
  }
  return std::unique_ptr<PcapWriter>(new PcapWriter(path, fd));
}

PcapWriter::~PcapWriter() { (void)Close(); }

// Cuts the file back to its last whole record and moves the offset there; false
// when either call fails, with errno telling why.
bool PcapWriter::CutBackLocked() {
  return ::ftruncate(fd_, static_cast<off_t>(whole_)) == 0 &&
         ::lseek(fd_, static_cast<off_t>(whole_), SEEK_SET) >= 0;
}

// Writes all of `bytes` (a regular file only comes short when it is full, and the
// retry then reports why). On failure the partial record is cut off again; when
// even that fails, the next write tries the cut first.
Error PcapWriter::WriteLocked(std::span<const uint8_t> bytes) {
  if (cut_due_) {
    if (!CutBackLocked()) {
      return SysFileError(msg::kOpWrite, path_, errno);
    }
    cut_due_ = false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      cut_due_ = !CutBackLocked();
      return SysFileError(msg::kOpWrite, path_, err);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error PcapWriter::WriteFileHeader(uint32_t snap_length, uint32_t link_type) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closing_.load()) {
    return ClosedFileError(path_);
  }
  const auto header = PcapFileHeader(snap_length, link_type);
  if (Error e = WriteLocked(header)) {
    return e;
  }
  whole_ = header.size();
  return Error();
}

// The closing mark is looked at before the lock, so that a record never takes the
// lock from a close that waits for it, and again under the lock, for a writer that
// was already waiting for the lock when the mark was set.
Error PcapWriter::WritePacket(const CaptureInfo& info, std::span<const uint8_t> data) {
  std::unique_lock<std::mutex> hold(mu_, std::defer_lock);
  if (!closing_.load()) {
    hold.lock();
  }
  Error header_error;
  if (!hold.owns_lock() || closing_.load()) {
    header_error = ClosedFileError(path_);
  } else {
    header_error = WriteLocked(PcapRecordHeader(info));
  }
  if (header_error) {
    std::string text = Sprintf(msg::kWritePacketHeader, header_error.text());
    return Error::Wrap(std::move(text), std::move(header_error));
  }
  if (Error e = WriteLocked(data)) {
    return e;
  }
  whole_ += kPcapRecordHeaderSize + data.size();
  return Error();
}

Error PcapWriter::Close() {
  closing_.store(true);
  std::lock_guard<std::mutex> hold(mu_);
  return CloseLocked();
}

// Once the mark is set no record takes the lock again, so the lock comes free for
// good when the record under way ends. It is tried every millisecond rather than
// waited for with a time-out, as the thread sanitizer follows try_lock where it
// does not follow a timed lock.
Error PcapWriter::CloseWithin(std::chrono::milliseconds wait) {
  closing_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> hold(mu_, std::try_to_lock);
  while (!hold.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::Errno(FileErrorText(msg::kOpClose, path_, msg::kRecordWriteStalled), ETIMEDOUT);
    }
    std::this_thread::sleep_for(kCloseRetry);
    (void)hold.try_lock();
  }
  return CloseLocked();
}

Error PcapWriter::CloseLocked() {
  if (fd_ < 0) {
    return Error();
  }
  if (cut_due_) {
    (void)::ftruncate(fd_, static_cast<off_t>(whole_));
  }
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0) {
    return SysFileError(msg::kOpClose, path_, errno);
  }
  return Error();
}

}  // namespace vandril::cap
