#include "engine/store_json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "engine/store_messages.h"
#include "platform/format.h"

namespace vandril::engine {
namespace {

namespace msg = store_msg;
using Json = nlohmann::json;

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte there starts none.
size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  char32_t cp = 0;
  return DecodeRune(std::string_view(reinterpret_cast<const char*>(p), avail), 0, &cp);
}

// Builds the decoded store from the reader's events. Depth 0 is the top level, 1 the
// members of the top-level object; any deeper value is an error.
class StoreSax {
 public:
  explicit StoreSax(DecodedStore& out) : out_(out) {}

  bool null() {
    if (depth_ == 0) {
      return true;
    }
    out_.entries.emplace_back(std::move(key_), clk::Time());
    return true;
  }
  bool boolean(bool) { return Reject(msg::kKindBool); }
  bool number_integer(Json::number_integer_t) { return Reject(msg::kKindNumber); }
  bool number_unsigned(Json::number_unsigned_t) { return Reject(msg::kKindNumber); }
  bool number_float(Json::number_float_t, const std::string&) { return Reject(msg::kKindNumber); }
  bool binary(Json::binary_t&) { return Reject(msg::kKindBinary); }
  bool string(std::string& value) {
    if (depth_ == 0) {
      return Reject(msg::kKindString);
    }
    std::optional<clk::Time> t = clk::ParseRfc3339(value);
    if (!t) {
      out_.old_form = true;
    }
    out_.entries.emplace_back(std::move(key_), t.value_or(clk::Time()));
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ != 0) {
      return Reject(msg::kKindObject);
    }
    depth_ = 1;
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) { return Reject(msg::kKindArray); }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The reader's text starts with its own tag ("[json.exception.parse_error.101] ");
    // the description after it is what a user needs.
    std::string_view what = ex.what();
    if (const size_t tag_end = what.find("] "); !what.empty() && what[0] == '[' &&
                                                 tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = Error::New(std::string(what));
    return false;
  }

  Error TakeError() {
    return error_ ? std::move(error_) : Error::New(msg::kUnreadable);
  }

 private:
  bool Reject(const char* kind) {
    error_ = Error::New(depth_ == 0 ? Sprintf(msg::kNotAnObject, kind)
                                    : Sprintf(msg::kBadValue, Quote(key_), kind));
    return false;
  }

  DecodedStore& out_;
  int depth_ = 0;
  std::string key_;
  Error error_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t end) { out.append(key.data() + run, end - run); };
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const size_t len = Utf8SequenceLength(p + i, n - i);
      // U+2028 and U+2029 end lines in JavaScript, so they stay escaped.
      const bool line_sep = len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !line_sep) {
        i += len;
        continue;
      }
      flush(i);
      out += len == 0 ? "\\ufffd" : (p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += len == 0 ? 1 : len;
      run = i;
      continue;
    }
    flush(i);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        break;
    }
    run = ++i;
  }
  flush(n);
  out.push_back('"');
}

Result<std::string> EncodeStore(const std::map<std::string, clk::Time>& entries) {
  // Addresses and times take about 50 bytes a member; a second walk over the map
  // for the exact size would cost as much as the encoding itself.
  std::string out;
  out.reserve(entries.size() * 56 + 3);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, time] : entries) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    AppendJsonString(out, key);
    out += ":\"";
    if (!clk::AppendRfc3339(out, time)) {
      return Error::New(Sprintf(msg::kUnencodableTime, Quote(key)));
    }
    out.push_back('"');
  }
  out += "}\n";
  return out;
}

Result<DecodedStore> DecodeStore(std::string_view text) {
  DecodedStore out;
  StoreSax sax(out);
  // strict=false: the reader stops after the first value and never looks at the rest.
  if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                       /*strict=*/false)) {
    return sax.TakeError();
  }
  return out;
}

}  // namespace vandril::engine
