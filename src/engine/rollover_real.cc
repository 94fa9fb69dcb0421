// The production roll-over: the process-wide current set and the real ipset tool.

#include "engine/rollover.h"
#include "platform/clock.h"

namespace vandril::engine {

// Blocks the calling task until a stop is requested, so the roll-over and its reported flag can
// live on this stack frame.
void RunSetRollover(std::stop_token stop) {
  SetRollover rollover(Current(), RolloverOps{
                                      .NumIPSet = ipset::NumIPSet,
                                      .Is_Name_Ipset = ipset::Is_Name_Ipset,
                                      .createIPSet = ipset::createIPSet,
                                      .Sleep =
                                          [](std::stop_token st, std::chrono::milliseconds d) {
                                            // Run passes the token first, SleepFor takes it last;
                                            // a false result ends the loop in Run.
                                            return clk::SystemClock().SleepFor(d, st);
                                          },
                                  });
  rollover.Run(stop);
}

}  // namespace vandril::engine
