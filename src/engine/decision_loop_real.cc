// The production decision loop: the process-wide address queue and store, the
// region database, the online service and the ipset tool.

#include "cap/address_queue.h"
#include "engine/decision_loop.h"
#include "lokaset/lokaset.h"
#include "online/curl.h"
#include "platform/clock.h"

namespace vandril::engine {

void RunDecisionLoop(std::stop_token stop) {
  cap::AddressQueue& queue = cap::IpList();
  const DecisionOps ops{
      .queue_mutex = &queue.IpMutex(),
      .QueueLen = [&queue] { return queue.Len(); },
      .QueueFront = [&queue]() -> std::optional<std::string> {
        std::optional<cap::Ipv4> front = queue.Front();
        if (!front) {
          return std::nullopt;
        }
        return cap::IpText(*front);
      },
      .QueueRemoveFront = [&queue] { queue.RemoveFront(); },
      // The lookup prints its own failures; its empty text counts as abroad.
      .lokaset = [](const std::string& ip) { return lokaset::lokaset(ip).region; },
      .WriteLocalAddr = WriteLocalAddr,
      .IsProcessed = IsProcessed,
      .Is_Ip_Ipset = ipset::Is_Ip_Ipset,
      .curl_ = [](const std::string& ip) -> Result<std::string> {
        online::Answer answer = online::curl_(ip);
        if (answer.err) {
          return answer.err;
        }
        return std::move(answer.position);
      },
      .AddIPSet = ipset::AddIPSet,
      .MarkProcessed = MarkProcessed,
      .saveMapToFile = saveMapToFile,
      .NumIPSet = ipset::NumIPSet,
      .ListForStatus = ListForStatus,
      .Sleep = [](std::stop_token st,
                  std::chrono::milliseconds d) { return clk::SystemClock().SleepFor(d, st); },
      .current_set = &Current(),
  };
  RunDecisionLoop(stop, ops);
}

}  // namespace vandril::engine
