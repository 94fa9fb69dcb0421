#pragma once
// The address store: addresses that need no decision for a while, each with the
// time it was recorded, kept in "cn.json" and also loaded from "white.json" at start-up.
// One process-wide map under one lock, with the expiry sweep that drops old entries.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace vandril::engine {

// The store lock: not re-entrant. It is taken after the queue lock (IpMutex) when both
// are needed, and nothing takes IpMutex while holding it. saveMapToFile and
// loadFromFile take it themselves: never call them while holding it.
extern std::mutex ProcessedMutex;
extern std::map<std::string, clk::Time> ProcessedIPMap;  // Guarded by ProcessedMutex.

/// Writes the whole store to `filePath` in the current form, replacing the file
/// atomically (a reader sees the old or the new text, never a mix); takes
/// ProcessedMutex for the whole save. Errors "创建文件失败: ..." or "编码 ProcessedIPMap 失败: ...".
Error saveMapToFile(const std::string& filePath);

/// Merges the entries of `filePath` (current or old form) into the store and logs
/// `logMessage` (plus the old-form note); a missing file logs a line and is no error.
/// Takes ProcessedMutex. Errors "打开文件失败: ..." or "解码 Map 失败: ...".
Error loadFromFile(const std::string& filePath, const std::string& logMessage);

/// Start-up: loads "cn.json", then "white.json", then saves "cn.json". A load error is
/// fatal ("加载 Map 失败: ..."); a save error is logged.
void InitMap();

/// Records the host's public address (unless the probe says "NULL") with the current
/// time, then saves "cn.json", logging "实时保存 Map 失败: ..." on a failed save.
void WriteLocalAddr();

/// Every 60 s, drops every entry older than 600 s and logs a line; returns when `stop`
/// is requested.
void RunExpirySweep(std::stop_token stop);

/// Whether `key` is in the store; takes ProcessedMutex.
bool IsProcessed(const std::string& key);

/// Sets the entry of `key` to the current time, made or refreshed; takes ProcessedMutex.
void MarkProcessed(const std::string& key);

struct StoreListing {
  std::string text;  // "map[k:T k:T]" in key order, T in the status line's time form
  size_t size;       // the number of entries
};

/// The whole store for the status line; takes ProcessedMutex.
StoreListing ListForStatus();

// Test hooks. Each returns the previous value; nullptr / empty restores the default.

/// Replaces the clock of marks, old-form loads and the sweep.
clk::Clock* SetClockForTest(clk::Clock* clock);
/// Replaces the public-address probe (by default the online echo request).
using Probe = std::function<std::string()>;
Probe SetProbeForTest(Probe probe);

}  // namespace vandril::engine
