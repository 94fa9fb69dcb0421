/*
 * Runs DecisionPass and RunDecisionLoop against FakeWorld, which keeps queue, store, lookups and
 * sets in memory, and checks the log lines, the order of the calls and which of them ran under the
 * queue lock. A test fills the world's fields, runs the pass over the lambdas from Ops(), then
 * reads back calls, added, saved, sleeps and store. Most expected status lines come from Status(),
 * which must be asked after the pass because it reads the store as it then stands. Sleep is faked
 * as well, so the loop ends by a count of passes and not by time.
 */
#include "engine/decision_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_messages.h"
#include "tests/support/log/log_capture.h"
#include "engine/store_messages.h"
#include "platform/format.h"

namespace vandril::engine {
namespace {

using namespace std::string_literals;

// The queue, the store, the lookups and the sets as one pass sees them. Every
// call is traced by name, with "*" when the queue lock was held during it.
struct FakeWorld {
  std::mutex queue_mu;
  std::deque<std::string> queue;
  std::map<std::string, std::string> regions;  // absent: "" (not found)
  // With "NULL" WriteLocalAddr stores nothing; other text goes into the store as a key.
  std::string public_addr = "NULL";
  std::set<std::string> store;
  std::set<std::string> listed;
  // What Is_Ip_Ipset gives for an address that is not in listed. Decide takes only 0 as listed, so
  // 1 and -1 both lead on to the region test.
  int not_listed_result = 1;
  std::map<std::string, std::string> online;  // absent: the lookup fails
  // The default Error reads as success. Setting it makes saveMapToFile fail, though the path is
  // still recorded in saved.
  Error save_error;
  int64_t set_count = 7;  // -1: the count fails
  // Sleep records its period before it compares, so 4 gives true, true, true, false: four passes
  // and four sleeps.
  int passes_before_stop = 1;

  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> added;
  std::vector<std::string> saved;
  std::vector<std::chrono::milliseconds> sleeps;
  CurrentSet current;

  // A new CurrentSet has an empty name; moving to 0 makes it root0, the set that the add checks
  // expect.
  FakeWorld() { current.MoveTo(0); }

  // Asked from another thread: try_lock on a mutex the caller holds is undefined.
  bool QueueLocked() {
    bool locked = false;
    std::thread([&] {
      // A lock gained here must be given back, or the mutex would stay locked after the thread
      // ends and the pass could not take it again. The join orders the write to locked before the
      // read in the return.
      locked = !queue_mu.try_lock();
      if (!locked) {
        queue_mu.unlock();
      }
    }).join();
    return locked;
  }
  // A lookup made under the lock is stored as "lokaset*", one made without it as "lokaset". The
  // queue calls and Sleep do not come through here, so they leave no entry in calls.
  void Trace(const char* name) { calls.push_back(std::string(name) + (QueueLocked() ? "*" : "")); }

  // The lambdas hold this, so the world must outlive the DecisionOps and must not move. They read
  // the fields when called, so a change made after Ops() still takes effect.
  DecisionOps Ops() {
    return DecisionOps{
        .queue_mutex = &queue_mu,
        .QueueLen = [this] { return queue.size(); },
        .QueueFront = [this]() -> std::optional<std::string> {
          if (queue.empty()) {
            return std::nullopt;
          }
          return queue.front();
        },
        .QueueRemoveFront = [this] { queue.pop_front(); },
        .lokaset =
            [this](const std::string& ip) {
              Trace("lokaset");
              auto it = regions.find(ip);
              return it == regions.end() ? std::string() : it->second;
            },
        .WriteLocalAddr =
            [this] {
              Trace("WriteLocalAddr");
              if (public_addr != "NULL") {
                store.insert(public_addr);
              }
            },
        .IsProcessed =
            [this](const std::string& key) {
              Trace("IsProcessed");
              return store.count(key) > 0;
            },
        .Is_Ip_Ipset =
            [this](const std::string& ip) {
              Trace("Is_Ip_Ipset");
              return listed.count(ip) > 0 ? 0 : not_listed_result;
            },
        .curl_ = [this](const std::string& ip) -> Result<std::string> {
          Trace("curl_");
          auto it = online.find(ip);
          if (it == online.end()) {
            // The pass logs this text through kGeoLookupFailed, so the failed-lookup case has to
            // repeat it word for word.
            return Error::New("请求失败: 500 Internal Server Error");
          }
          return it->second;
        },
        .AddIPSet =
            [this](const std::string& set_name, const std::string& ip) {
              Trace("AddIPSet");
              // Keeps the set name as it was passed, which shows the set that was current when the
              // pass made the add.
              added.emplace_back(set_name, ip);
              return Error();
            },
        .MarkProcessed =
            [this](const std::string& key) {
              Trace("MarkProcessed");
              store.insert(key);
            },
        .saveMapToFile =
            [this](const std::string& path) {
              Trace("saveMapToFile");
              saved.push_back(path);
              return save_error;
            },
        .NumIPSet =
            [this](const std::string&) {
              Trace("NumIPSet");
              if (set_count < 0) {
                return ipset::Count{0, Error::New("failed to execute command")};
              }
              return ipset::Count{set_count, Error()};
            },
        .ListForStatus =
            [this] {
              Trace("ListForStatus");
              return StoreListing{Listing(), store.size()};
            },
        .Sleep =
            [this](std::stop_token, std::chrono::milliseconds period) {
              sleeps.push_back(period);
              return static_cast<int>(sleeps.size()) < passes_before_stop;
            },
        .current_set = &current,
    };
  }

  // The store's listing with every time shown as "T".
  std::string Listing() const {
    std::string text;
    for (const std::string& key : store) {
      text += (text.empty() ? "" : " ") + key + ":T";
    }
    return "map[" + text + "]";
  }

  // The status line a pass should log, with the queue length it should show.
  std::string Status(size_t queue_len) const {
    // A set_count of -1 is shown as 0, matching what LogStatus does with a failed count.
    return Sprintf(msg::kStatusLine, queue_len, current.IPSET_NAME(),
                   set_count < 0 ? int64_t{0} : set_count, Listing(), store.size());
  }
};

constexpr char kIp[] = "203.0.113.7";

std::string Line(Format<const char*> format) { return Sprintf(format, kIp); }
// second is a std::string and not a const char*, so an answer with a NUL in it keeps the bytes
// that follow.
std::string Line2(Format<const char*, std::string> format, const std::string& second) {
  return Sprintf(format, kIp, second);
}

TEST(DecisionPassTest, OneAddressOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> setup;
    std::vector<std::string> want_lines;  // before the status line
    std::vector<std::string> want_calls;  // before NumIPSet and ListForStatus
    bool want_added;
    bool want_stored;
  };
  // The calls that open every pass with an address. WriteLocalAddr has to come before IsProcessed,
  // or the host's own address would not be found in the store and would go on to Decide.
  const std::vector<std::string> kKnown = {"lokaset*", "WriteLocalAddr*", "IsProcessed*"};
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = kKnown;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Together the cases take every exit of HandleAddress and Decide. The expected texts for
  // kGeoLookupFailed and kLiveSaveFailed have a newline added here, while the other formats are
  // used as they are.
  const Case cases[] = {
      {"processed is skipped without tests or lookups",
       [](FakeWorld& w) { w.store.insert(kIp); }, {Line(msg::kProcessedSkip)}, kKnown, false,
       true},
      {"own public address is recorded before the test and skipped",
       [](FakeWorld& w) { w.public_addr = kIp; }, {Line(msg::kProcessedSkip)}, kKnown, false,
       true},
      {"listed in a set",
       [](FakeWorld& w) { w.listed.insert(kIp); }, {Line(msg::kInIpset)},
       then({"Is_Ip_Ipset*"}), false, false},
      {"database says China: nothing at all",
       [](FakeWorld& w) { w.regions[kIp] = "中国|0|广东省|广州市|电信"; }, {},
       then({"Is_Ip_Ipset*"}), false, false},
      {"database says private network: nothing at all",
       [](FakeWorld& w) { w.regions[kIp] = "0|0|0|内网IP|内网IP"; }, {},
       then({"Is_Ip_Ipset*"}), false, false},
      {"abroad twice is added to the current set",
       [](FakeWorld& w) {
         w.regions[kIp] = "美国|0|0|0|0";
         w.online[kIp] = "北美洲美国";
       },
       {Line2(msg::kOfflineAbroad, "美国|0|0|0|0"), Line2(msg::kOnlineAnswer, "北美洲美国")},
       then({"Is_Ip_Ipset*", "curl_*", "AddIPSet*"}), true, false},
      {"not found in the database and an empty answer count as abroad",
       [](FakeWorld& w) { w.online[kIp] = ""; },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "")},
       then({"Is_Ip_Ipset*", "curl_*", "AddIPSet*"}), true, false},
      {"a failed membership test counts as not listed",
       [](FakeWorld& w) {
         w.not_listed_result = -1;
         w.online[kIp] = "欧洲德国";
       },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "欧洲德国")},
       then({"Is_Ip_Ipset*", "curl_*", "AddIPSet*"}), true, false},
      {"the service says China: marked and saved",
       [](FakeWorld& w) { w.online[kIp] = "亚洲中国"; },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "亚洲中国"),
        Line(msg::kOnlineDomestic)},
       then({"Is_Ip_Ipset*", "curl_*", "MarkProcessed*", "saveMapToFile*"}), false, true},
      {"an answer with a NUL is logged whole and still read as China",
       [](FakeWorld& w) { w.online[kIp] = "A\0中国"s; },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "A\0中国"s),
        Line(msg::kOnlineDomestic)},
       then({"Is_Ip_Ipset*", "curl_*", "MarkProcessed*", "saveMapToFile*"}), false, true},
      {"the service says private network: marked",
       [](FakeWorld& w) { w.online[kIp] = "内网"; },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "内网"),
        Line(msg::kOnlineDomestic)},
       then({"Is_Ip_Ipset*", "curl_*", "MarkProcessed*", "saveMapToFile*"}), false, true},
      {"a failed save after a mark is logged and the entry stays",
       [](FakeWorld& w) {
         w.online[kIp] = "亚洲中国";
         w.save_error = Error::New("创建文件失败: open cn.json: permission denied");
       },
       {Line2(msg::kOfflineAbroad, ""), Line2(msg::kOnlineAnswer, "亚洲中国"),
        Line(msg::kOnlineDomestic),
        Sprintf(store_msg::kLiveSaveFailed, "创建文件失败: open cn.json: permission denied") + "\n"},
       then({"Is_Ip_Ipset*", "curl_*", "MarkProcessed*", "saveMapToFile*"}), false, true},
      {"a failed online lookup leaves no trace",
       [](FakeWorld&) {},
       {Line2(msg::kOfflineAbroad, ""),
        Sprintf(msg::kGeoLookupFailed, "请求失败: 500 Internal Server Error") + "\n"},
       then({"Is_Ip_Ipset*", "curl_*"}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log_lines;
    FakeWorld w;
    w.queue.push_back(kIp);
    // A second address shows that a pass takes the front entry alone: it must still be queued
    // afterwards, and the status line must give length 1.
    w.queue.push_back("198.51.100.1");
    c.setup(w);
    DecisionPass(w.Ops());

    std::vector<std::string> want_lines = c.want_lines;
    want_lines.push_back(w.Status(1));
    EXPECT_EQ(log_lines.All(), want_lines);
    std::vector<std::string> want_calls = c.want_calls;
    // These two carry no "*": the queue lock must be released before the status line is put
    // together.
    want_calls.insert(want_calls.end(), {"NumIPSet", "ListForStatus"});
    EXPECT_EQ(w.calls, want_calls);
    EXPECT_EQ(w.queue, std::deque<std::string>{"198.51.100.1"});
    using Added = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(w.added, (c.want_added ? Added{{"root0", kIp}} : Added{}));
    EXPECT_EQ(w.store.count(kIp) > 0, c.want_stored);
    // Every save of a pass writes the store file.
    EXPECT_EQ(w.saved, std::vector<std::string>(w.saved.size(), "cn.json"));
  }
}

// The status line's bytes in full: the store's listing sits inside the brackets,
// so the line shows "[map[...]]"; a key goes out whole, a NUL byte in it too.
TEST(DecisionPassTest, StatusLineBytes) {
  struct Case {
    const char* name;
    std::set<std::string> store;
    // Text with a NUL needs the s suffix on its literal; a string built from a plain const char*
    // would end at the NUL and the comparison would lose its point.
    std::string want;
  };
  const Case cases[] = {
      {"two entries", {"10.0.0.1", "9.9.9.9"},
       " 当前Ip链表长度:0, Ipset名:root3, 长:42, "
       "ProcessedIPMap:[map[10.0.0.1:T 9.9.9.9:T]]当前长度:2\n"},
      {"a key with a NUL hides nothing after it", {"1.1.1.1\0<html>"s, "9.9.9.9"},
       " 当前Ip链表长度:0, Ipset名:root3, 长:42, "
       "ProcessedIPMap:[map[1.1.1.1\0<html>:T 9.9.9.9:T]]当前长度:2\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log_lines;
    FakeWorld w;
    // Set 3 and count 42 differ from the fake's defaults of 0 and 7, so root3 and 42 in the line
    // must come from these values.
    w.current.MoveTo(3);
    w.set_count = 42;
    w.store = c.store;
    DecisionPass(w.Ops());
    EXPECT_EQ(log_lines.All(), std::vector<std::string>{c.want});
  }
}

// Without a front address the pass makes no lookup, store test or add, yet it still logs its
// status line. A failed count changes only the number shown, to 0.
TEST(DecisionPassTest, EmptyQueueOnlyLogsStatus) {
  struct Case {
    const char* name;
    int64_t set_count;
  };
  const Case cases[] = {{"counted", 65533}, {"count fails: 0", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log_lines;
    FakeWorld w;
    w.set_count = c.set_count;
    DecisionPass(w.Ops());
    EXPECT_EQ(log_lines.All(), std::vector<std::string>{w.Status(0)});
    EXPECT_EQ(w.calls, (std::vector<std::string>{"NumIPSet", "ListForStatus"}));
  }
}

// The first pass at once, one address per pass in arrival order, a pass period
// after every pass; the add goes to the set that is current at that moment.
TEST(DecisionLoopTest, OneAddressPerPass) {
  testing::LogCapture log_lines;
  FakeWorld w;
  w.queue = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (const std::string& ip : w.queue) {
    // With no region entry and an answer holding neither domestic word, each address ends in
    // AddIPSet.
    w.online[ip] = "欧洲法国";
  }
  w.passes_before_stop = 4;
  DecisionOps ops = w.Ops();
  // Copied before the replacement below; a wrapper that called ops.AddIPSet would call itself
  // without end.
  auto add = ops.AddIPSet;
  ops.AddIPSet = [&](const std::string& set_name, const std::string& ip) {
    Error err = add(set_name, ip);
    // Moving on after each add shows that the pass reads the name afresh: a name read once before
    // the loop would put all three addresses into root0.
    w.current.MoveTo(w.current.IPSET_NUMBER() + 1);
    return err;
  };
  // A default stop_token can never be stopped, and the fake Sleep ignores it; the loop ends when
  // the fourth Sleep returns false.
  RunDecisionLoop(std::stop_token(), ops);

  using Added = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(w.added,
            (Added{{"root0", "192.0.2.1"}, {"root1", "192.0.2.2"}, {"root2", "192.0.2.3"}}));
  EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>(4, kPassPeriod));
  std::vector<std::string> statuses;
  for (const std::string& line : log_lines.All()) {
    // Cutting at the first comma leaves just the queue length: 2, 1, 0, then 0 again for the
    // fourth pass, which finds the queue empty.
    if (line.rfind(" 当前Ip链表长度:", 0) == 0) {
      statuses.push_back(line.substr(0, line.find(',')));
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{" 当前Ip链表长度:2", " 当前Ip链表长度:1",
                                                " 当前Ip链表长度:0", " 当前Ip链表长度:0"}));
}

// The match is a plain substring search, so 中国 counts wherever it stands, while the Latin "China"
// does not. Empty text is abroad, which is what sends an address the database lacks on to the
// online service.
TEST(DecisionLoopTest, DomesticWords) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {{"", false},           {"北美洲美国", false}, {"亚洲中国", true},
                        {"中国台湾", true},    {"内网IP", true},      {"0|0|0|内网IP|内网IP", true},
                        {"China", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDomestic(c.text), c.want);
  }
}

}  // namespace
}  // namespace vandril::engine
