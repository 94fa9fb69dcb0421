#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log/log_capture.h"

namespace vandril::log {
namespace {

using namespace std::string_literals;
using vandril::testing::LogCapture;

struct ExitCalled {
  int status;
};
void ThrowExit(int status) { throw ExitCalled{status}; }

// A text with a NUL byte reaches the sink whole, in one write per call, from
// each of the formatting helpers.
TEST(Log, FormattedTextsGoOutWholeInOneWrite) {
  SetExitHookForTest(ThrowExit);
  const std::string answer = "A\0中国"s;
  LogCapture capture;
  Printf("\x1b[31m [%s %s]\x1b[0m\n\n", "192.0.2.1", answer);
  Outf("%s %d\n", answer, static_cast<int>(answer.size()));
  try {
    Fatalf("fatal: %s", answer);
    ADD_FAILURE() << "Fatalf returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  SetExitHookForTest(nullptr);
  const auto writes = capture.Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].fd, 2);
  EXPECT_EQ(LogCapture::Unprefixed(writes[0].bytes), "\x1b[31m [192.0.2.1 A\0中国]\x1b[0m\n\n"s);
  EXPECT_EQ(writes[1].fd, 1);
  EXPECT_EQ(writes[1].bytes, "A\0中国 8\n"s);
  EXPECT_EQ(writes[2].fd, 2);
  EXPECT_EQ(LogCapture::Unprefixed(writes[2].bytes), "fatal: A\0中国\n"s);
}

// Without a sink the bytes go to the descriptor itself, NULs included.
TEST(Log, StandardOutputGetsEveryByte) {
  char path[] = "/tmp/vdl-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, 1), 1);
  Outf("%s|%s\n", "203.0.113.254\0<p>"s, "end");
  dup2(saved, 1);
  close(saved);
  std::string got(64, '\0');
  const ssize_t n = pread(file, got.data(), got.size(), 0);
  close(file);
  unlink(path);
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, "203.0.113.254\0<p>|end\n"s);
}

}  // namespace
}  // namespace vandril::log
