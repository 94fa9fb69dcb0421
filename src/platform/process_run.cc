#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/process.h"
#include "platform/process_spawn.h"

namespace vandril::proc {
namespace {

// Closes the descriptor it owns on every path out of Run.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// The failure of a system call `what` that left its reason in errno.
Error SystemError(const char* what) {
  const int err = errno;
  return Error::Errno(Sprintf("%s: %s", what, ErrnoText(err)), err);
}

// One child stream as the parent sees it: the end the child writes to and,
// when captured, the end this process reads from.
struct ChildStream {
  Fd child_end;
  Fd read_end;
};

Error OpenStream(Stream mode, ChildStream& stream) {
  if (mode == Stream::kDiscard) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return SystemError("open /dev/null");
    }
    stream.child_end.Reset(fd);
    return Error();
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return SystemError("pipe");
  }
  stream.read_end.Reset(fds[0]);
  stream.child_end.Reset(fds[1]);
  return Error();
}

// Reads every captured stream until each one is closed. Both are drained
// side by side, so a child that fills one pipe while we wait on the other
// cannot stall.
void DrainPipes(ChildStream& out, ChildStream& err, std::string& out_text, std::string& err_text) {
  struct Channel {
    Fd* fd;
    std::string* text;
  };
  Channel channels[2] = {{&out.read_end, &out_text}, {&err.read_end, &err_text}};
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    Channel* owners[2];
    nfds_t n = 0;
    for (Channel& c : channels) {
      if (c.fd->get() >= 0) {
        fds[n] = pollfd{c.fd->get(), POLLIN, 0};
        owners[n] = &c;
        ++n;
      }
    }
    if (n == 0) {
      return;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing sensible remains to wait on. Closing our ends lets a child
      // blocked on a full pipe fail its write and end, so waitpid returns.
      out.read_end.Close();
      err.read_end.Close();
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        owners[i]->text->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->fd->Close();
      }
    }
  }
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, Stream out, Stream err) {
  RunResult result;
  if (argv.empty()) {
    result.err = Error::New("exec: no command");
    return result;
  }
  Result<std::string> path = LookPath(argv[0]);
  if (!path.ok()) {
    result.err = path.error();
    return result;
  }

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) {
    result.err = SystemError("open /dev/null");
    return result;
  }
  ChildStream out_stream;
  ChildStream err_stream;
  if (Error e = OpenStream(out, out_stream)) {
    result.err = std::move(e);
    return result;
  }
  if (Error e = OpenStream(err, err_stream)) {
    result.err = std::move(e);
    return result;
  }

  spawn::FileActions actions;
  actions.Dup2(null_in.get(), STDIN_FILENO);
  actions.Dup2(out_stream.child_end.get(), STDOUT_FILENO);
  actions.Dup2(err_stream.child_end.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = spawn::Spawn(*path, argv, actions, &pid);
  // The child holds its own copies now; ours must go, or the pipes never
  // report end of file.
  null_in.Close();
  out_stream.child_end.Close();
  err_stream.child_end.Close();
  if (rc != 0) {
    result.err = Error::Errno(Sprintf(spawn::kStartFailed, *path, ErrnoText(rc)), rc);
    return result;
  }

  DrainPipes(out_stream, err_stream, result.out, result.err_text);

  int status = 0;
  if (WaitForPid(pid, &status) < 0) {
    const int wait_err = errno;
    result.err = Error::Errno(Sprintf(spawn::kWaitFailed, ErrnoText(wait_err)), wait_err);
    return result;
  }
  result.started = true;
  result.wait_status = status;
  result.err = WaitStatusError(status);
  return result;
}

}  // namespace vandril::proc
