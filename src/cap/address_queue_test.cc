#include "cap/address_queue.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/term.h"
#include "tests/support/cap/helpers.h"

namespace vandril::cap {
namespace {

// The source is the one value that varies, because printPacketInfo reads nothing else from the
// layer.
Packet FromSource(Ipv4 src) {
  Packet p;
  p.ipv4 = Ipv4Layer{14, src, {198, 51, 100, 1}};
  return p;
}

std::string AddedLine(const char* ip) {
  return Sprintf(msg::kAddedSourceIp, term::kRed, ip, term::kReset);
}

// The queue is process-wide; every test starts and ends with it empty.
class AddressQueueTest : public ::testing::Test {
 protected:
  // IpList() is never destroyed, so an address left by an earlier test would count as a duplicate
  // here and log no line.
  void SetUp() override { testing::DrainQueue(); }
  void TearDown() override { testing::DrainQueue(); }
  // The address part of each red line, so a wrong count or order shows plainly.
  std::vector<std::string> LoggedLines() {
    std::vector<std::string> out;
    for (auto& [fd, text] : sink_.Take()) {
      EXPECT_EQ(fd, 2);
      // Cuts whatever stands before the colour code, so the comparison does not depend on it. If
      // the code is absent, find gives npos and substr throws, which fails the test.
      out.push_back(text.substr(text.find(term::kRed)));
    }
    return out;
  }

  // Take has to hand over each line once: the full-queue test calls LoggedLines twice and expects
  // only the new line the second time.
  testing::LineSink sink_;
};

constexpr Ipv4 kA = {192, 0, 2, 1};
constexpr Ipv4 kB = {203, 0, 113, 254};

TEST_F(AddressQueueTest, EachSourceWaitsOnceInArrivalOrder) {
  // Five packets give two entries. kB comes first although its address is the higher one, so a
  // sorted queue would fail too.
  for (const Ipv4& ip : {kB, kA, kB, kB, kA}) {
    printPacketInfo(FromSource(ip));
  }
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{AddedLine("203.0.113.254"), AddedLine("192.0.2.1")}));
  EXPECT_EQ(testing::DrainQueue(), (std::vector<std::string>{"203.0.113.254", "192.0.2.1"}));
}

TEST_F(AddressQueueTest, RemovedAddressQueuesAgainAndLogsAgain) {
  printPacketInfo(FromSource(kA));
  printPacketInfo(FromSource(kB));
  {
    // The block ends this hold before the next printPacketInfo, which locks the same mutex on this
    // thread.
    std::lock_guard<std::mutex> hold(IpList().IpMutex());
    ASSERT_EQ(IpList().Front(), kA);
    IpList().RemoveFront();
    EXPECT_FALSE(IpList().isIPInList(kA));
    EXPECT_TRUE(IpList().isIPInList(kB));
  }
  // RemoveFront took kA out of the index as well as the list, so kA counts as new and joins behind
  // kB; kB still waits and adds no line.
  printPacketInfo(FromSource(kA));
  printPacketInfo(FromSource(kB));
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{AddedLine("192.0.2.1"), AddedLine("203.0.113.254"),
                                      AddedLine("192.0.2.1")}));
  EXPECT_EQ(testing::DrainQueue(), (std::vector<std::string>{"203.0.113.254", "192.0.2.1"}));
}

TEST_F(AddressQueueTest, PacketWithoutIpv4NeitherLocksNorLogs) {
  std::lock_guard<std::mutex> hold(IpList().IpMutex());
  // Were the lock taken, the call would block behind this hold.
  auto call = std::async(std::launch::async, [] { printPacketInfo(Packet{}); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(IpList().Len(), 0u);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(AddressQueueTest, ProducerWaitsForConsumerAndThenCompletes) {
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Inside, it would wait while the lock that the task needs was still held.
  std::future<void> call;
  {
    std::lock_guard<std::mutex> hold(IpList().IpMutex());
    std::promise<void> calling;
    call = std::async(std::launch::async, [&calling] {
      calling.set_value();
      printPacketInfo(FromSource(kA));
    });
    // Waits until the thread is running, so that a slow thread start does not use up the 300 ms
    // below.
    ASSERT_EQ(calling.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A producer that took no lock would have appended and returned by now.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(IpList().Len(), 0u);
    EXPECT_TRUE(sink_.Take().empty());
  }
  // The line is logged inside the call, so the sink is read only after the call has ended.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(LoggedLines(), (std::vector<std::string>{AddedLine("192.0.2.1")}));
  EXPECT_EQ(testing::DrainQueue(), (std::vector<std::string>{"192.0.2.1"}));
}

// A bound of three: a new source that finds the queue full is neither queued nor
// announced; once the consumer has taken one, new sources queue again.
TEST_F(AddressQueueTest, FullQueueTakesNoNewSourceUntilThereIsRoom) {
  constexpr Ipv4 kC = {198, 51, 100, 3};
  constexpr Ipv4 kD = {198, 51, 100, 4};
  constexpr Ipv4 kE = {198, 51, 100, 5};
  AddressQueue queue(3);
  // kA, kB and kC fill the three places; kD is dropped, kA is a duplicate, and kD is dropped
  // again: three lines.
  for (const Ipv4& ip : {kA, kB, kC, kD, kA, kD}) {
    printPacketInfo(queue, FromSource(ip));
  }
  EXPECT_EQ(LoggedLines(), (std::vector<std::string>{AddedLine("192.0.2.1"), AddedLine("203.0.113.254"),
                                                     AddedLine("198.51.100.3")}));
  {
    std::lock_guard<std::mutex> hold(queue.IpMutex());
    EXPECT_EQ(queue.Len(), 3u);
    // PushBack tests the size before it touches the index. A dropped kD left in the index would
    // look like a waiting address and be refused below.
    EXPECT_FALSE(queue.isIPInList(kD));
    queue.RemoveFront();
  }
  // With kA gone, kD takes the free place, kE finds three waiting again, and the second kD changes
  // nothing.
  for (const Ipv4& ip : {kD, kE, kD}) {
    printPacketInfo(queue, FromSource(ip));
  }
  EXPECT_EQ(LoggedLines(), (std::vector<std::string>{AddedLine("198.51.100.4")}));
  EXPECT_EQ(testing::DrainQueue(queue),
            (std::vector<std::string>{"203.0.113.254", "198.51.100.3", "198.51.100.4"}));
}

// How a bound acts is shown on a small queue above; this is the bound the
// process-wide queue holds: kMaxWaiting, a million addresses.
TEST(ProcessWideQueueTest, HoldsAMillionAtMost) {
  EXPECT_EQ(IpList().CapacityForTest(), size_t{1'000'000});
}

TEST_F(AddressQueueTest, IndexStaysExactWhileManyAddressesComeAndGo) {
  // One hold covers the whole body, so addresses go in through PushBack and not printPacketInfo,
  // which would lock again.
  std::lock_guard<std::mutex> hold(IpList().IpMutex());
  AddressQueue& q = IpList();
  constexpr uint32_t kCount = 70000;  // crosses a byte boundary in every position used
  // The index doubles whenever it would be more than half full, so 70000 keys take it to 262144
  // slots. The 35000 removals then stay just above its shrinking point (8 * 35000 = 280000), so
  // they exercise the backward shift in a large table.
  for (uint32_t i = 0; i < kCount; ++i) {
    q.PushBack(
        {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  }
  for (uint32_t i = 0; i < kCount / 2; ++i) {
    q.RemoveFront();
  }
  EXPECT_EQ(q.Len(), kCount / 2);
  EXPECT_FALSE(q.isIPInList({10, 0, 0, 0}));
  EXPECT_FALSE(q.isIPInList({10, 0, 0x88, 0xb7}));  // kCount/2 - 1, just removed
  EXPECT_TRUE(q.isIPInList({10, 0, 0x88, 0xb8}));   // kCount/2, now the front
  EXPECT_EQ(q.Front(), (Ipv4{10, 0, 0x88, 0xb8}));
  EXPECT_TRUE(q.isIPInList({10, 1, 0x11, 0x6f}));  // the last one
  // 70000 is 0x11170, the first number the loop did not reach.
  EXPECT_FALSE(q.isIPInList({10, 1, 0x11, 0x70}));
  EXPECT_FALSE(q.PushBack({10, 1, 0x11, 0x6f}));  // waiting already: no change
  EXPECT_EQ(q.Len(), kCount / 2);
  EXPECT_TRUE(q.PushBack({10, 0, 0, 0}));  // removed before: appended again
  EXPECT_EQ(q.Len(), kCount / 2 + 1);
}

TEST(IpText, DottedDecimalWithoutLeadingZeros) {
  struct Case {
    Ipv4 ip;
    std::string want;
  };
  for (const Case& c :
       {Case{{0, 0, 0, 0}, "0.0.0.0"}, Case{{255, 255, 255, 255}, "255.255.255.255"},
        Case{{192, 0, 2, 10}, "192.0.2.10"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(IpText(c.ip), c.want);
  }
}

}  // namespace
}  // namespace vandril::cap
