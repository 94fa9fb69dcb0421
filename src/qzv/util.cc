#include "qzv/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/format.h"
#include "qzv/messages.h"

namespace vandril::qzv {
namespace {

// Linux moves at most this many bytes per read call (MAX_RW_COUNT); asking for no
// more keeps files past 2 GiB loadable with a few calls.
constexpr size_t kMaxReadChunk = 0x7ffff000;

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

Result<File> File::Open(const std::string& path) {
  File f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd_ < 0) {
    return f.SysError(msg::kOpOpen, errno);
  }
  return f;
}

void File::Close() noexcept {
  if (fd_ >= 0) {
    // The descriptor is gone even when close reports an error (Linux), so
    // there is nothing to retry.
    (void)::close(fd_);
    fd_ = -1;
  }
}

Error File::SysError(const char* op, int err) const {
  return Error::Errno(Sprintf(msg::kFileError, op, path_, ErrnoText(err)), err);
}

Result<uint32_t> CheckIP(std::string_view ip) {
  const std::string_view text = TrimSpace(ip);
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count < parts.size()) {
      parts[count] = part;
    }
    ++count;
    if (dot == std::string_view::npos || count > parts.size()) {
      break;
    }
    start = dot + 1;
  }
  if (count != parts.size()) {
    return Error::New(Sprintf(msg::kInvalidIp, std::string(ip)));
  }
  uint32_t result = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string part(parts[i]);
    int64_t value = 0;
    // A value outside the signed 64-bit range does not convert either.
    if (ParseDecimalInt64(part, &value) != IntParse::kOk) {
      return Error::New(Sprintf(msg::kPartNotInteger, static_cast<int>(i), part));
    }
    if (value < 0 || value > 255) {
      return Error::New(Sprintf(msg::kPartOutOfRange, static_cast<int>(i), part));
    }
    result |= static_cast<uint32_t>(value) << shiftIndex[i];
  }
  return result;
}

Result<Buffer> LoadContent(File& handle) {
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) {
    const Error cause = handle.SysError(msg::kOpStat, errno);
    return Error::Wrap(Sprintf(msg::kStat, cause.text()), cause);
  }
  if (::lseek(handle.fd(), 0, SEEK_SET) < 0) {
    const Error cause = handle.SysError(msg::kOpSeek, errno);
    return Error::Wrap(Sprintf(msg::kSeekForLength, cause.text()), cause);
  }
  const auto size = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  auto content = std::make_shared<Bytes>();
  if (size > content->max_size()) {
    return handle.SysError(msg::kOpRead, ENOMEM);
  }
  try {
    content->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return handle.SysError(msg::kOpRead, ENOMEM);
  }
  // One read call for any file below 2 GiB; each further call moves at least one
  // byte, so the loop ends within the file's size.
  size_t got = 0;
  int interrupted = 0;
  while (got < content->size()) {
    const size_t want = std::min(content->size() - got, kMaxReadChunk);
    const ssize_t n = ::read(handle.fd(), content->data() + got, want);
    if (n < 0) {
      if (errno == EINTR && ++interrupted < kMaxInterruptedReads) {
        continue;
      }
      return handle.SysError(msg::kOpRead, errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < content->size()) {
    return Error::New(Sprintf(msg::kIncompleteRead, static_cast<long long>(size)));
  }
  return Buffer(std::move(content));
}

Result<Buffer> LoadContentFromFile(const std::string& dbFile) {
  Result<File> file = File::Open(dbFile);
  if (!file.ok()) {
    const Error& cause = file.error();
    return Error::Wrap(Sprintf(msg::kOpenQzvFile, dbFile, cause.text()), cause);
  }
  return LoadContent(*file);
}

}  // namespace vandril::qzv
