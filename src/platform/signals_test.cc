#include "platform/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace vandril::sig {
namespace {

using std::chrono::milliseconds;

TEST(Signals, EverySubscriberGetsItsOwnCopy) {
  auto a = Subscribe({SIGTERM});
  auto b = Subscribe({SIGTERM, SIGHUP});
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(a->WaitFor(milliseconds(5000)), SIGTERM);
  EXPECT_EQ(b->WaitFor(milliseconds(5000)), SIGTERM);
}

TEST(Signals, SecondSignalIntoFullChannelIsDropped) {
  auto c = Subscribe({SIGUSR1, SIGUSR2});
  auto probe = Subscribe({SIGUSR2});
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  // Wait until the first has been delivered, so the order is known.
  for (int i = 0; i < 500; ++i) {
    if (c->TryTake().has_value()) {
      ASSERT_TRUE(c->Offer(SIGUSR1));
      break;
    }
    ::usleep(10000);
  }
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  // The probe seeing SIGUSR2 proves the dispatcher handled it.
  EXPECT_EQ(probe->WaitFor(milliseconds(5000)), SIGUSR2);
  EXPECT_EQ(c->TryTake(), SIGUSR1);
  EXPECT_EQ(c->TryTake(), std::nullopt);
}

// Runs in a fresh copy of this test binary (see below), where no other test
// has subscribed anything yet.
TEST(SignalsChildMode, SubscribedSurvivesUnsubscribedEnds) {
  if (std::getenv("VANDRIL_SIGNALS_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  auto c = Subscribe({SIGHUP});
  ::kill(::getpid(), SIGHUP);  // subscribed: the process survives
  if (c->WaitFor(milliseconds(5000)) != SIGHUP) ::_exit(3);
  ::kill(::getpid(), SIGQUIT);  // not subscribed: the default effect ends the process
  ::sleep(5);
  ::_exit(4);
}

TEST(Signals, UnsubscribedSignalKeepsDefaultEffect) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VANDRIL_SIGNALS_CHILD", "1", 1);
    ::execl("/proc/self/exe", "platform_test",
            "--gtest_filter=SignalsChildMode.SubscribedSurvivesUnsubscribedEnds", nullptr);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
}

}  // namespace
}  // namespace vandril::sig
