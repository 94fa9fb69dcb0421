#include "online/answer.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "online/messages.h"
#include "platform/format.h"

namespace vandril::online {
namespace {

using nlohmann::json;

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t ValidRuneLength(std::string_view s, size_t i) {
  char32_t cp = 0;
  return DecodeRune(s, i, &cp);
}

// The value of four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) {
    return -1;
  }
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Stands for a NUL byte outside strings; the reader describes it as this text.
constexpr char kNulStandIn = '\x01';
constexpr std::string_view kStandInShown = "<U+0001>";
constexpr std::string_view kNulShown = "<U+0000>";

// Inside string literals, every byte that is not valid UTF-8 becomes U+FFFD and
// so does a \u escape of a lone surrogate: the answer's texts are kept rather
// than refused. Outside literals nothing changes, so text that is not JSON stays
// not JSON; the scan follows the literals exactly as long as the text before
// is valid, and a parse error earlier on wins in any case.
//
// The reader takes a NUL byte for the end of its input, though outside a string
// it may stand nowhere in JSON: the first one there becomes a byte the reader
// refuses, and `nul_at` gets its offset (npos when there is none).
std::string ReplaceInvalidInStrings(std::string_view in, size_t* nul_at) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr std::string_view kReplacementEscape = "\\ufffd";
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  *nul_at = std::string_view::npos;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!in_string && c == '\0' && *nul_at == std::string_view::npos) {
      *nul_at = out.size();
      out += kNulStandIn;
      ++i;
    } else if (!in_string || c == '"') {
      in_string = in_string ? false : c == '"';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
      const int unit = Hex4(in, i + 2);
      size_t len = 6;
      bool lone = unit >= 0xDC00 && unit <= 0xDFFF;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const bool paired = i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
                            Hex4(in, i + 8) >= 0xDC00 && Hex4(in, i + 8) <= 0xDFFF;
        lone = !paired;
        len = paired ? 12 : 6;
      }
      if (unit < 0) {
        len = 2;  // not an escape: the parser reports it
      }
      out += lone ? kReplacementEscape : in.substr(i, len);
      i += len;
    } else if (c == '\\') {
      out += in.substr(i, 2);
      i += 2;
    } else if (size_t len = ValidRuneLength(in, i); len > 0) {
      out += in.substr(i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Folds a key for comparison with the record's keys, which are lower-case ASCII.
// Under Unicode simple case folding only two characters outside ASCII fold into
// ASCII letters: U+017F LONG S to "s" and U+212A KELVIN SIGN to "k"; a key with
// any other non-ASCII character can match no field.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return "";
    }
  }
  return out;
}

struct TextField {
  const char* key;
  std::string Data::*member;
};

constexpr TextField kDataFields[] = {
    {"continent", &Data::Continent}, {"country", &Data::Country}, {"zipcode", &Data::Zipcode},
    {"owner", &Data::Owner},         {"isp", &Data::Isp},         {"adcode", &Data::Adcode},
    {"prov", &Data::Prov},           {"city", &Data::City},       {"district", &Data::District},
};

// Fills the record from the parser's events. The next value's destination is
// chosen by the key before it; values nobody wants are walked over.
class Decoder : public nlohmann::json_sax<json> {
 public:
  // `nul_at`: where the text holds the stand-in for a NUL byte, or npos.
  Decoder(JSON* out, size_t nul_at) : out_(out), nul_at_(nul_at) {}

  // A null fills nothing (a null at the top leaves the record empty); any other
  // scalar is welcome only where nothing is wanted.
  bool null() override { return true; }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool string(string_t& val) override {
    Target t = Next();
    if (t.kind == Kind::kText) {
      *t.text = val;
      return true;
    }
    return Scalar("string");
  }

  bool start_object(std::size_t) override {
    Target t = Next();
    if (t.kind == Kind::kTop) {
      frames_.push_back(Frame::kRecord);
    } else if (t.kind == Kind::kData) {
      frames_.push_back(Frame::kData);
    } else {
      WrongKind(t, "object");
      frames_.push_back(Frame::kSkip);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    WrongKind(Next(), "array");
    frames_.push_back(Frame::kSkip);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }

  bool key(string_t& val) override {
    key_ = Target{};
    const std::string folded = FoldKey(val);
    if (frames_.back() == Frame::kRecord) {
      if (folded == "code") {
        key_ = {Kind::kText, &out_->Code, "code"};
      } else if (folded == "ip") {
        key_ = {Kind::kText, &out_->IP, "ip"};
      } else if (folded == "data") {
        key_ = {Kind::kData, nullptr, "data"};
      }
    } else if (frames_.back() == Frame::kData) {
      for (const TextField& f : kDataFields) {
        if (folded == f.key) {
          key_ = {Kind::kText, &(out_->Data_.*f.member), std::string("data.") + f.key};
          break;
        }
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) {
      const size_t close = what.find("] ");
      what = close == std::string_view::npos ? what : what.substr(close + 2);
    }
    std::string text(what);
    // The reader stopped at the stand-in: its description names the NUL byte.
    if (nul_at_ != std::string_view::npos && position == nul_at_ + 1) {
      if (size_t at = text.rfind(kStandInShown); at != std::string::npos) {
        text.replace(at, kStandInShown.size(), kNulShown);
      }
    }
    syntax_error_ = Error::New(std::move(text));
    return false;
  }

  Error Result() const { return syntax_error_ ? syntax_error_ : kind_error_; }

 private:
  enum class Frame { kRecord, kData, kSkip };
  enum class Kind { kSkip, kTop, kText, kData };
  struct Target {
    Kind kind = Kind::kSkip;
    std::string* text = nullptr;
    std::string path;
  };

  Target Next() const {
    if (frames_.empty()) {
      return Target{Kind::kTop, nullptr, ""};
    }
    return frames_.back() == Frame::kSkip ? Target{} : key_;
  }

  bool Scalar(const char* kind) {
    WrongKind(Next(), kind);
    return true;
  }

  void WrongKind(const Target& t, const char* kind) {
    if (kind_error_ || t.kind == Kind::kSkip) {
      return;
    }
    if (t.kind == Kind::kTop) {
      kind_error_ = Error::New(Sprintf(msg::kWrongTopKind, kind));
    } else {
      kind_error_ = Error::New(
          Sprintf(msg::kWrongKind, kind, t.path, t.kind == Kind::kText ? "string" : "object"));
    }
  }

  bool Pop() {
    frames_.pop_back();
    key_ = Target{};
    return true;
  }

  JSON* out_;
  const size_t nul_at_;
  std::vector<Frame> frames_;
  Target key_;
  Error syntax_error_;
  Error kind_error_;
};

}  // namespace

Error DecodeAnswer(std::string_view body, JSON* out) {
  // The reader skips a leading byte-order mark (RFC 8259 section 8.1 lets a parser
  // do so), but the answer may hold only white space around its one value, and
  // no value or white space begins with 0xEF.
  if (body.starts_with('\xEF')) {
    return Error::New(msg::kInvalidFirstByte);
  }
  size_t nul_at = std::string_view::npos;
  const std::string text = ReplaceInvalidInStrings(body, &nul_at);
  Decoder decoder(out, nul_at);
  try {
    json::sax_parse(text, &decoder, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // The parser reports through the handler; this only guards against the unforeseen.
    return Error::New(e.what());
  }
  return decoder.Result();
}

}  // namespace vandril::online
