// fuzz-deps: vandril_engine
// Store files over arbitrary bytes. Whatever decodes in the current form must write
// back and decode again to the same keys and times, and write the same bytes twice;
// and the input taken as a key must always write a text that decodes to one entry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/store_json.h"

namespace {

using vandril::Result;
using vandril::clk::Time;
using vandril::engine::DecodedStore;
using vandril::engine::DecodeStore;
using vandril::engine::EncodeStore;

bool SameTime(const Time& a, const Time& b) {
  return a.unix_seconds() == b.unix_seconds() && a.nanos() == b.nanos() &&
         a.offset_seconds() == b.offset_seconds();
}

void CheckRoundTrip(std::string_view text) {
  Result<DecodedStore> decoded = DecodeStore(text);
  if (!decoded.ok()) {
    if (decoded.error().text().empty()) {
      __builtin_trap();
    }
    return;
  }
  if (decoded->old_form) {
    return;
  }
  std::map<std::string, Time> store;
  for (const auto& [key, time] : decoded->entries) {
    store.insert_or_assign(key, time);
  }
  Result<std::string> written = EncodeStore(store);
  if (!written.ok()) {
    __builtin_trap();  // every time a file can hold can be written back
  }
  Result<DecodedStore> again = DecodeStore(*written);
  if (!again.ok() || again->old_form || again->entries.size() != store.size()) {
    __builtin_trap();
  }
  auto it = store.begin();
  std::map<std::string, Time> second;
  for (const auto& [key, time] : again->entries) {
    if (key != it->first || !SameTime(time, it->second)) {
      __builtin_trap();
    }
    second.emplace(key, time);
    ++it;
  }
  Result<std::string> rewritten = EncodeStore(second);
  if (!rewritten.ok() || *rewritten != *written) {
    __builtin_trap();
  }
}

void CheckAnyKey(std::string_view bytes) {
  Result<std::string> written = EncodeStore({{std::string(bytes), Time()}});
  if (!written.ok()) {
    __builtin_trap();
  }
  Result<DecodedStore> back = DecodeStore(*written);
  if (!back.ok() || back->old_form || back->entries.size() != 1) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(text);
  CheckAnyKey(text);
  return 0;
}
