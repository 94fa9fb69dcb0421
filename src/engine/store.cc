/*
 * Keeps a process-wide map from address to the time it was recorded, and mirrors it to a JSON
 * file. Start-up merges two files into the map and writes the result back to the first; later
 * marks stay in memory until the next save. A periodic sweep drops entries past an age limit, so a
 * lookup is a plain membership test that ignores age. One lock guards the map, and the save and
 * load functions take it themselves, so callers must have released it first.
 */
#include "engine/store.h"

#include <errno.h>

#include <atomic>
#include <utility>

#include "engine/store_json.h"
#include "engine/store_messages.h"
#include "engine/store_probe.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace vandril::engine {

std::mutex ProcessedMutex;
std::map<std::string, clk::Time> ProcessedIPMap;

namespace {

namespace msg = store_msg;
using std::chrono::nanoseconds;

constexpr nanoseconds kSweepInterval = std::chrono::seconds(60);
constexpr nanoseconds kMaxAge = std::chrono::seconds(600);

std::atomic<clk::Clock*> clock_override{nullptr};

std::mutex probe_mu;
Probe probe_override;  // Guarded by probe_mu.

clk::Clock& CurrentClock() {
  clk::Clock* c = clock_override.load(std::memory_order_acquire);
  return c != nullptr ? *c : clk::SystemClock();
}

std::string RunProbe() {
  // Copied under the lock but called after its release, so a slow request does not hold up
  // SetProbeForTest.
  Probe p;
  {
    std::lock_guard lock(probe_mu);
    p = probe_override;
  }
  return p ? p() : ProbePublicAddr();
}

Error WrapText(Format<std::string> fmt, Error cause) {
  // The text is built before the cause is moved into the wrapper; the other order would read a
  // moved-from error.
  std::string text = Sprintf(fmt, cause.text());
  return Error::Wrap(std::move(text), std::move(cause));
}

}  // namespace

Error saveMapToFile(const std::string& filePath) {
  // Held through the disk write, so two saves cannot overlap; marks and lookups wait meanwhile.
  std::lock_guard lock(ProcessedMutex);
  // The new text goes into a file beside the store and is renamed over it once it is
  // on disk, so a kill or a power loss leaves the old or the new store, never a
  // truncated one (a start-up would stop at a truncated one).
  Result<fs::AtomicFile> file = fs::AtomicFile::Create(filePath);
  if (!file.ok()) {
    return WrapText(msg::kCreateFailed, file.error());
  }
  Result<std::string> text = EncodeStore(ProcessedIPMap);
  if (!text.ok()) {
    return WrapText(msg::kEncodeFailed, text.error());
  }
  if (Error err = file->Commit(*text); err) {
    return WrapText(msg::kEncodeFailed, std::move(err));
  }
  return Error();
}

Error loadFromFile(const std::string& filePath, const std::string& logMessage) {
  std::lock_guard lock(ProcessedMutex);
  Result<std::string> content = fs::ReadFile(filePath);
  if (!content.ok()) {
    // A first run has no store yet, so a missing file counts as empty. Other read errors are
    // returned, and InitMap makes them fatal.
    if (content.error().sys_errno() == ENOENT) {
      log::Print(msg::kFileMissing);
      return Error();
    }
    return WrapText(msg::kOpenFailed, content.error());
  }
  Result<DecodedStore> decoded = DecodeStore(*content);
  if (!decoded.ok()) {
    return WrapText(msg::kDecodeFailed, decoded.error());
  }
  // A single string value that does not parse as a time marks the whole file as old form; its
  // valid times are then replaced by the current time too.
  if (!decoded->old_form) {
    for (auto& [key, time] : decoded->entries) {
      ProcessedIPMap.insert_or_assign(std::move(key), time);
    }
    log::Print(logMessage);
    return Error();
  }
  // The old form's values carry no time: its keys count from now.
  clk::Clock& clock = CurrentClock();
  for (auto& entry : decoded->entries) {
    ProcessedIPMap.insert_or_assign(std::move(entry.first), clock.Now());
  }
  log::Print(logMessage + msg::kOldFormSuffix);
  return Error();
}

void InitMap() {
  for (const auto& [file, line] : {std::pair{msg::kCnFile, msg::kCnLoaded},
                                   std::pair{msg::kWhiteFile, msg::kWhiteLoaded}}) {
    // Loading overwrites existing keys, so an address in both files keeps the time from the second
    // one.
    if (Error err = loadFromFile(file, line); err) {
      log::Fatalf(msg::kLoadFailed, err.text());
    }
  }
  if (Error err = saveMapToFile(msg::kCnFile); err) {
    log::Printf(msg::kInitSaveFailed, err.text());
  }
}

void WriteLocalAddr() {
  std::string local_ipv4_addr = RunProbe();
  if (local_ipv4_addr != msg::kProbeFailed) {
    const clk::Time now = CurrentClock().Now();
    std::lock_guard lock(ProcessedMutex);
    ProcessedIPMap.insert_or_assign(std::move(local_ipv4_addr), now);
  }
  // The lock above ended with its block; saving inside it would deadlock, since saveMapToFile
  // locks the same non-recursive mutex. The save runs even when the probe gave no address.
  if (Error err = saveMapToFile(msg::kCnFile); err) {
    log::Printf(msg::kLiveSaveFailed, err.text());
  }
}

void RunExpirySweep(std::stop_token stop) {
  // Fetched once, so a clock set by a test after this point does not reach a running sweep.
  clk::Clock& clock = CurrentClock();
  for (;;) {
    // Sleeping first gives entries loaded at start-up one interval before their age is checked.
    if (!clock.SleepFor(kSweepInterval, stop)) {
      return;
    }
    const clk::Time now = clock.Now();
    {
      std::lock_guard lock(ProcessedMutex);
      // The comparison is strict: an entry aged exactly 600 s survives this pass and goes at the
      // next, at about 660 s.
      std::erase_if(ProcessedIPMap,
                    [&](const auto& entry) { return clk::Since(now, entry.second) > kMaxAge; });
    }
    log::Print(msg::kSwept);
  }
}

bool IsProcessed(const std::string& key) {
  std::lock_guard lock(ProcessedMutex);
  return ProcessedIPMap.contains(key);
}

void MarkProcessed(const std::string& key) {
  const clk::Time now = CurrentClock().Now();
  std::lock_guard lock(ProcessedMutex);
  ProcessedIPMap.insert_or_assign(key, now);
}

StoreListing ListForStatus() {
  std::lock_guard lock(ProcessedMutex);
  std::string text = msg::kListingOpen;
  bool first = true;
  for (const auto& [key, time] : ProcessedIPMap) {
    if (!first) {
      text.push_back(' ');
    }
    first = false;
    text += key;
    text.push_back(':');
    text += clk::FormatStatus(time);
  }
  text += msg::kListingClose;
  // The size is read under the same lock as the text, so the two agree.
  return StoreListing{std::move(text), ProcessedIPMap.size()};
}

clk::Clock* SetClockForTest(clk::Clock* clock) { return clock_override.exchange(clock); }

Probe SetProbeForTest(Probe probe) {
  std::lock_guard lock(probe_mu);
  return std::exchange(probe_override, std::move(probe));
}

}  // namespace vandril::engine
