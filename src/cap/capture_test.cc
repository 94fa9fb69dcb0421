// The packet stream and the packet loop over capture files, which libpcap reads
// through the same calls as a live handle.
#include "cap/capture.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap/address_queue.h"
#include "cap/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "tests/support/cap/frames.h"
#include "tests/support/cap/helpers.h"

namespace vandril::cap {
namespace {

using testing::Bytes;
using testing::DrainQueue;
using testing::ReadFile;

// SetUp writes an input capture with PcapWriter; the tests read it back through libpcap and a
// PacketStream, and two of them run the packet loop over it.
class PacketLoopTest : public ::testing::Test {
 protected:
  // More frames than the stream holds, so the reader has to wait for room.
  static constexpr int kFrames = 2500;

  void SetUp() override {
    DrainQueue();
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vdl-cap-loop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    input_ = (dir_ / "in.pcap").string();
    output_ = (dir_ / "out.pcap").string();
    auto w = PcapWriter::Open(input_);
    ASSERT_TRUE(w.ok());
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
    ASSERT_FALSE((*w)->WriteFileHeader(kSnapLength, DLT_EN10MB));
    for (int i = 0; i < kFrames; ++i) {
      // Every fifth frame is ARP; the others come from seven sources, 192.0.2.6 first.
      Bytes frame = i % 5 == 0
                        ? testing::Ethernet(0x0806, testing::ArpBody())
                        : testing::Ethernet(0x0800, testing::Ipv4Header(
                                                        {192, 0, 2, static_cast<uint8_t>(6 - i % 7)},
                                                        {198, 51, 100, 1}));
      // The values change from frame to frame, so a lost or swapped record shows. The last length
      // exceeds the frame by i % 3 bytes (frame 4: one byte), so a copy that confused the two
      // lengths would differ as well.
      const CaptureInfo info{1700000000 + i, static_cast<uint32_t>(i), static_cast<uint32_t>(frame.size()),
                             static_cast<uint32_t>(frame.size() + i % 3)};
      ASSERT_FALSE((*w)->WritePacket(info, frame));
    }
  }
  void TearDown() override {
    DrainQueue();
    std::filesystem::remove_all(dir_);
  }

  PacketStream OpenStream() {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(input_.c_str(), errbuf);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // a stream.
    EXPECT_NE(p, nullptr) << errbuf;
    return PacketStream(p, pcap_datalink(p));
  }

  std::filesystem::path dir_;
  std::string input_, output_;
  testing::LineSink lines_;
};

TEST_F(PacketLoopTest, RecordsComeOutByteForByteAndSourcesQueueOnce) {
  auto w = PcapWriter::Open(output_);
  ASSERT_TRUE(w.ok());
  // Same snap length and link type as the input's header, because the files are compared from
  // their first byte.
  ASSERT_FALSE((*w)->WriteFileHeader(kSnapLength, DLT_EN10MB));
  {
    PacketStream stream = OpenStream();
    runPacketLoop(stream, w->get());
  }
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(ReadFile(output_), ReadFile(input_));
  // Frames 1..4 come from 5, 4, 3, 2; frame 5 is ARP; 6 and 7 from 0 and 6;
  // source 1 first shows at frame 12.
  EXPECT_EQ(DrainQueue(), (std::vector<std::string>{"192.0.2.5", "192.0.2.4", "192.0.2.3", "192.0.2.2",
                                                    "192.0.2.0", "192.0.2.6", "192.0.2.1"}));
  // 2000 of the 2500 frames are IPv4, but nothing leaves the queue meanwhile, so only the first
  // frame of each of the seven sources logs. A failed write would add a line and break the count.
  EXPECT_EQ(lines_.Take().size(), 7u);
}

// The loop queues the source before it tries the write and goes on after a failure, so a closed
// file costs the records but not the addresses.
TEST_F(PacketLoopTest, ClosedFileLogsEveryRecordButStillQueues) {
  auto w = PcapWriter::Open(output_);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->WriteFileHeader(kSnapLength, DLT_EN10MB));
  ASSERT_FALSE((*w)->Close());
  {
    PacketStream stream = OpenStream();
    runPacketLoop(stream, w->get());
  }
  EXPECT_EQ(ReadFile(output_).size(), kPcapFileHeaderSize);
  EXPECT_EQ(DrainQueue().size(), 7u);
  // Built from the inside out: the file error, the writer's text around it, then the loop's own
  // line.
  const std::string closed =
      Sprintf(msg::kWritePacketFailed,
              Sprintf(msg::kWritePacketHeader,
                      Sprintf(msg::kFileError, msg::kOpWrite, output_, msg::kFileAlreadyClosed)));
  size_t failures = 0;
  for (const auto& [fd, line] : lines_.Take()) {
    // The sink also holds the seven red lines, which this ending leaves out; matching the end
    // alone ignores any prefix.
    if (fd == 2 && line.ends_with(closed + "\n")) {
      ++failures;
    }
  }
  // ARP frames count too: the loop writes a record for each packet, with or without an IPv4 layer.
  EXPECT_EQ(failures, static_cast<size_t>(kFrames));
}

TEST_F(PacketLoopTest, StreamClosedBeforeTheFirstReadEndsAtOnce) {
  PacketStream stream = OpenStream();
  stream.CloseHandle();
  // The input still has its 2500 frames, so the empty result comes from the close and not from the
  // end of the file.
  EXPECT_EQ(stream.Next(), std::nullopt);
  stream.CloseHandle();  // idempotent
}

}  // namespace
}  // namespace vandril::cap
