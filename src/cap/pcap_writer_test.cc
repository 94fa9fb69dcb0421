#include "cap/pcap_writer.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cap/capture.h"
#include "cap/messages.h"
#include "platform/format.h"
#include "tests/support/cap/helpers.h"

namespace vandril::cap {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ReadFile;

Bytes Frame(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(i);
  }
  return b;
}

CaptureInfo InfoFor(size_t n) {
  return CaptureInfo{1700000000, 123456, static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
}

std::string WriteErrorText(const std::string& path, std::string_view reason) {
  return Sprintf(msg::kFileError, msg::kOpWrite, path, reason);
}

class PcapWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vdl-cap-writer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "out.pcap").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<PcapWriter> OpenWithHeader() {
    Result<std::unique_ptr<PcapWriter>> w = PcapWriter::Open(path_);
    EXPECT_TRUE(w.ok()) << w.error().text();
    EXPECT_FALSE((*w)->WriteFileHeader(65535, DLT_EN10MB));
    return std::move(*w);
  }

  std::filesystem::path dir_;
  std::string path_;
  testing::LineSink lines_;
};

TEST_F(PcapWriterTest, HeaderAndRecordMatchGoldenBytes) {
  {
    std::ofstream(path_) << std::string(500, 'x');  // an existing file is truncated
  }
  auto w = OpenWithHeader();
  EXPECT_EQ(ReadFile(path_).size(), kPcapFileHeaderSize);
  ASSERT_FALSE(w->WritePacket(InfoFor(60), Frame(60)));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadFile(path_), ReadFile(VANDRIL_SOURCE_DIR "/src/cap/testdata/one_record.pcap"));
}

TEST(PcapRecordHeader, KeepsLowBitsOfSecondsAndBothLengths) {
  const auto h = PcapRecordHeader(CaptureInfo{(int64_t{1} << 32) + 5, 999999, 65535, 70000});
  const Bytes want = {5, 0, 0, 0, 0x3f, 0x42, 0x0f, 0, 0xff, 0xff, 0, 0, 0x70, 0x11, 0x01, 0};
  EXPECT_EQ(Bytes(h.begin(), h.end()), want);
}

TEST_F(PcapWriterTest, OpenInMissingDirectoryNamesOperationPathAndReason) {
  const std::string path = (dir_ / "missing" / "out.pcap").string();
  Result<std::unique_ptr<PcapWriter>> w = PcapWriter::Open(path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), Sprintf(msg::kFileError, msg::kOpOpen, path, ErrnoText(ENOENT)));
}

TEST_F(PcapWriterTest, WriteAfterCloseFailsAtHeaderAndWritesNothing) {
  auto w = OpenWithHeader();
  ASSERT_FALSE(w->WritePacket(InfoFor(60), Frame(60)));
  ASSERT_FALSE(w->Close());
  Error e = w->WritePacket(InfoFor(60), Frame(60));
  EXPECT_EQ(e.text(),
            Sprintf(msg::kWritePacketHeader, WriteErrorText(path_, msg::kFileAlreadyClosed)));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), WriteErrorText(path_, msg::kFileAlreadyClosed));
  EXPECT_EQ(ReadFile(path_).size(), kPcapFileHeaderSize + 76);
  EXPECT_FALSE(w->Close());  // a second close is harmless
}

// A file size limit makes writes fail part-way exactly where the test wants.
// It applies to the whole process, so the writes run in a forked child, which
// reports the error texts one a line through a pipe.
TEST_F(PcapWriterTest, RecordFailingPartWayIsCutBackToWholeRecords) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    auto opened = PcapWriter::Open(path_);
    if (!opened.ok() || (*opened)->WriteFileHeader(65535, DLT_EN10MB)) {
      ::_exit(3);
    }
    rlimit limit{140, 140};  // header 24 + record 76 + 40 bytes
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string report;
    for (size_t n : {60, 60, 20, 20}) {  // fits; data cut; fits after cut back; header cut
      report += (*opened)->WritePacket(InfoFor(n), Frame(n)).text() + "\n";
    }
    (void)::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string too_large = WriteErrorText(path_, ErrnoText(EFBIG));
  EXPECT_EQ(report, "\n" + too_large + "\n\n" + Sprintf(msg::kWritePacketHeader, too_large) + "\n");
  EXPECT_EQ(ReadFile(path_).size(), kPcapFileHeaderSize + 76 + 36);

  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path_.c_str(), errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  std::vector<uint32_t> lengths;
  pcap_pkthdr* h;
  const u_char* data;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    lengths.push_back(h->caplen);
  }
  EXPECT_EQ(rc, PCAP_ERROR_BREAK) << pcap_geterr(p);  // a clean end, no truncated record
  pcap_close(p);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{60, 20}));
}

// The read end of a FIFO, read by a thread of its own once started, until every
// write end has closed. Destroyed while a writer may still be held up in the
// pipe, it reads on at full speed until the pipe stays empty for a moment, so a
// failed assertion never leaves a record write blocked under the test's futures.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() {
    hurry_.store(true);
    if (!started_) {
      Read(0);
    } else if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int fd() const { return fd_; }

  /// Starts reading, at most `per_ms` bytes a millisecond (0: as fast as it can).
  void Start(size_t per_ms) {
    started_ = true;
    thread_ = std::thread([this, per_ms] { Read(per_ms); });
  }

  /// Waits until the reading has ended and returns what it read.
  Bytes Take() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return std::move(got_);
  }

 private:
  void Read(size_t per_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> buf(65536);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      const bool hurry = hurry_.load();
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0 || (ready == 0 && hurry)) {
        return;
      }
      if (ready == 0) {
        continue;
      }
      const size_t want = per_ms == 0 || hurry ? buf.size() : per_ms;
      const ssize_t n = ::read(fd_, buf.data(), want);
      if (n <= 0) {
        return;  // every write end has closed
      }
      got_.insert(got_.end(), buf.begin(), buf.begin() + n);
      if (per_ms != 0 && !hurry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  const int fd_;
  std::atomic<bool> hurry_{false};
  bool started_ = false;
  std::thread thread_;
  Bytes got_;
};

// Walks `file`, a capture file's bytes: the file header, then records of `n`
// bytes each as InfoFor and Frame make them. Returns how many there are; fails
// the test when a byte differs or the bytes end inside a record.
size_t WholeRecordsOf(const Bytes& file, size_t n) {
  const auto file_header = PcapFileHeader(65535, DLT_EN10MB);
  const auto record_header = PcapRecordHeader(InfoFor(n));
  Bytes record(record_header.begin(), record_header.end());
  const Bytes frame = Frame(n);
  record.insert(record.end(), frame.begin(), frame.end());
  EXPECT_GE(file.size(), kPcapFileHeaderSize);
  if (file.size() < kPcapFileHeaderSize) {
    return 0;
  }
  EXPECT_TRUE(std::equal(file_header.begin(), file_header.end(), file.begin()));
  size_t records = 0;
  for (size_t at = kPcapFileHeaderSize; at < file.size(); at += record.size(), ++records) {
    if (file.size() - at < record.size() || !std::equal(record.begin(), record.end(), file.begin() + at)) {
      ADD_FAILURE() << "record " << records << " at byte " << at << " is cut or differs";
      return records;
    }
  }
  return records;
}

// A FIFO holds a record's data write up for as long as its reader does not read:
// the record is then in progress between its header and its end. The final close
// gives up on it after its wait and logs so; a record that starts meanwhile fails
// at once, as the close has begun; a plain close waits for the record; and the
// reader gets whole records.
TEST_F(PcapWriterTest, RecordHeldUpInAFifoOutlastsTheFinalCloseButNotAPlainOne) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto w = OpenWithHeader();  // read-write, so no reader is needed to open it
  std::future<Error> record, late, close;
  FifoReader reader(path_);
  ASSERT_GE(reader.fd(), 0);
  const int pipe_size = ::fcntl(reader.fd(), F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  const size_t n = static_cast<size_t>(pipe_size);  // more than the pipe has room for
  record = std::async(std::launch::async, [&] { return w->WritePacket(InfoFor(n), Frame(n)); });
  // Wait until the data write has begun: past the file and record headers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int queued = 0; queued <= static_cast<int>(kPcapFileHeaderSize + kPcapRecordHeaderSize);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::ioctl(reader.fd(), FIONREAD, &queued), 0);
  }

  const auto began = std::chrono::steady_clock::now();
  CloseCaptureFileForExit(*w);
  EXPECT_GE(std::chrono::steady_clock::now() - began, kExitCloseWait);
  const std::string gave_up = Sprintf(msg::kFileError, msg::kOpClose, path_, msg::kRecordWriteStalled);
  EXPECT_EQ(lines_.Logged(), (std::vector<std::string>{Sprintf(msg::kFinalCloseGaveUp, gave_up) + "\n"}));

  late = std::async(std::launch::async, [&] { return w->WritePacket(InfoFor(60), Frame(60)); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a late record waits";
  EXPECT_EQ(late.get().text(),
            Sprintf(msg::kWritePacketHeader, WriteErrorText(path_, msg::kFileAlreadyClosed)));
  close = std::async(std::launch::async, [&] { return w->Close(); });
  EXPECT_EQ(close.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  reader.Start(0);
  const Bytes got = reader.Take();  // ends once the writer closes
  ASSERT_EQ(record.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(record.get());
  ASSERT_EQ(close.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(close.get());
  EXPECT_EQ(WholeRecordsOf(got, n), 1u);
}

// A writer that loops over records into a FIFO that drains slowly holds the lock
// nearly all the time, with only a moment between two records. The final close
// still ends between two records each time, the writer's next record failing.
TEST_F(PcapWriterTest, FinalCloseOfAFifoThatDrainsEndsBetweenRecords) {
  constexpr size_t kRecordData = 1400;
  constexpr size_t kDrainPerMs = 1024;
  constexpr int kRounds = 20;
  const Bytes frame = Frame(kRecordData);
  const std::string closed = Sprintf(msg::kWritePacketHeader, WriteErrorText(path_, msg::kFileAlreadyClosed));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    auto w = OpenWithHeader();
    std::future<std::pair<size_t, std::string>> writes;  // records written, then the first error
    FifoReader reader(path_);
    ASSERT_GE(reader.fd(), 0);
    reader.Start(kDrainPerMs);
    writes = std::async(std::launch::async, [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      size_t written = 0;
      while (written < 100000 && std::chrono::steady_clock::now() < deadline) {
        if (Error e = w->WritePacket(InfoFor(kRecordData), frame)) {
          return std::make_pair(written, e.text());
        }
        ++written;
      }
      return std::make_pair(written, std::string());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const Error e = w->CloseWithin(kExitCloseWait);
    const auto [written, error] = writes.get();
    if (e) {
      (void)w->Close();  // so that the reader sees the end
    }
    const Bytes got = reader.Take();
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(error, closed);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(WholeRecordsOf(got, kRecordData), written);
  }
}

}  // namespace
}  // namespace vandril::cap
