#include "engine/run.h"

#include <thread>

#include "engine/current_set.h"
#include "engine/decision_loop.h"
#include "engine/engine_messages.h"
#include "engine/rollover.h"
#include "engine/store.h"
#include "ipset/ipset.h"
#include "platform/log.h"

namespace vandril::engine {
namespace {

// The tasks run until the process ends; a jthread destroyed before that would
// ask them to stop and wait for them, so each one is leaked on purpose.
template <class F>
void StartTask(F&& body) {
  new std::jthread(std::forward<F>(body));
}

}  // namespace

void RunMainProcess(const RunHooks& hooks) {
  // Subscribed before the child and the tasks start: once the capture task has
  // subscribed, SIGINT and SIGTERM no longer end the process by default, so a
  // signal that came before this channel existed would stop the capture and
  // leave the process and its child running.
  const std::shared_ptr<sig::Channel> sigChan = hooks.SubscribeSigChan();
  log::Out(msg::kMainStarting);
  Result<proc::Child> child = hooks.StartChildProcess();
  if (!child.ok()) {
    log::Fatalf(msg::kChildStartFailed, child.error().text());
  }

  // Named before any task starts, so every task sees root0 from its first step.
  Current().MoveTo(0);
  const std::string first = Current().IPSET_NAME();
  if (ipset::Is_Name_Ipset(first) == 1) {
    // createIPSet logs its own failure; the run goes on with the name.
    static_cast<void>(ipset::createIPSet(first));
  }

  const cap::CaptureOptions capture = hooks.capture;
  StartTask([capture] { cap::startPacketCapture(capture); });
  StartTask([](std::stop_token stop) { RunDecisionLoop(stop); });
  StartTask([](std::stop_token stop) { RunExpirySweep(stop); });
  StartTask([](std::stop_token stop) { RunSetRollover(stop); });

  hooks.waitForSignalAndCleanUp(&child.value(), *sigChan);
  cap::CloseCaptureFileForExit();
  log::Exit(0);
}

}  // namespace vandril::engine
