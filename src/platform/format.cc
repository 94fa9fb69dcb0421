/*
 * Expands printf-style formats over typed argument records, writes text as quoted literals, names
 * signals and errno values, and parses or trims short strings. Render walks a format once: it
 * copies the literal runs, lets ParseSpec read each conversion, and passes the matching Arg to
 * AppendInteger or AppendPadded, which append to one output string. Quote and TrimSpace both step
 * through text with DecodeRune, so they agree on what is valid UTF-8. The functions share no
 * mutable state and need no order of calls.
 */
#include "platform/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace vandril {

namespace format_internal {
namespace {

// printf reads each argument as the type that the conversion and its length
// name; these give the value that such a read sees.
long long SignedValue(const Arg& a, Length length) {
  // The bits of a signed argument are sign-extended, so narrowing below gives back its value; an
  // unsigned 4294967295 read by %d comes out as -1.
  const auto v = static_cast<long long>(a.bits);
  switch (length) {
    case Length::kNone:
      return static_cast<int>(v);
    case Length::kLong:
      return static_cast<long>(v);
    case Length::kSize:
      return static_cast<std::make_signed_t<size_t>>(v);
    // Takes kLongLong. A length that ParseSpec marks kUnsupported leaves conv at 0, and Render
    // stops there before it reads a value.
    default:
      return v;
  }
}

unsigned long long UnsignedValue(const Arg& a, Length length) {
  switch (length) {
    case Length::kNone:
      // Cutting to unsigned int drops the sign extension: -1 under %u gives 4294967295, not the
      // 64-bit maximum.
      return static_cast<unsigned>(a.bits);
    case Length::kLong:
      return static_cast<unsigned long>(a.bits);
    case Length::kSize:
      return static_cast<size_t>(a.bits);
    default:
      return a.bits;
  }
}

void AppendPadded(std::string& out, const Spec& s, std::string_view body) {
  const size_t width = static_cast<size_t>(s.width);
  // Both sizes are unsigned, so the comparison must come before the subtraction or a long body
  // would wrap to a huge pad. A body wider than the width goes out whole; the width counts bytes,
  // not characters.
  const size_t pad = body.size() < width ? width - body.size() : 0;
  if (!s.left) {
    out.append(pad, ' ');
  }
  out.append(body);
  if (s.left) {
    out.append(pad, ' ');
  }
}

// The integer conversions as C99 7.19.6.1 describes them: the sign or the "0x"
// prefix, the zeros that the precision and the '0' flag ask for, the digits,
// then the padding to the width.
void AppendInteger(std::string& out, const Spec& s, const Arg& a) {
  std::string_view prefix;
  unsigned long long magnitude = 0;
  if (s.conv == 'd' || s.conv == 'i') {
    const long long v = SignedValue(a, s.length);
    magnitude = static_cast<unsigned long long>(v);
    if (v < 0) {
      // Negating as unsigned is defined for the lowest value too: LLONG_MIN becomes
      // 9223372036854775808, where a signed negation would overflow.
      magnitude = 0 - magnitude;
      prefix = "-";
    } else if (s.plus || s.space) {
      // '+' wins when both flags are given, as in printf.
      prefix = s.plus ? "+" : " ";
    }
  } else {
    magnitude = UnsignedValue(a, s.length);
  }
  const int base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;
  char digits[24];  // 22 octal digits at most
  size_t n = 0;
  // n stays 0 when the digits are left out; to_chars writes no NUL, so n alone bounds what is
  // valid in the buffer.
  if (magnitude != 0 || s.precision != 0) {  // precision 0 writes no digit for 0
    n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude, base).ptr -
                            digits);
  }
  // to_chars writes the digits above 9 in lower case; the decimal digits sort below 'a' and pass
  // unchanged.
  if (s.conv == 'X') {
    std::transform(digits, digits + n, digits,
                   [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
  }
  // A zero value gets no "0x", as in printf. Only x and X have base 16, so no sign is overwritten
  // here.
  if (s.alt && base == 16 && magnitude != 0) {
    prefix = s.conv == 'x' ? "0x" : "0X";
  }
  const size_t precision = s.precision < 0 ? 0 : static_cast<size_t>(s.precision);
  // The precision is a least number of digits: %.4d of 42 has n = 2, so two zeros make 0042.
  size_t zeros = precision > n ? precision - n : 0;
  // %#o of 8 turns 10 into 010, and %#.0o of 0 has no digit and still writes 0. When the precision
  // has already put zeros in front, none is added.
  if (s.alt && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0')) {
    zeros = 1;  // '#' makes the first octal digit a 0
  }
  const size_t width = static_cast<size_t>(s.width);
  const size_t len = prefix.size() + zeros + n;
  // '-' and a given precision both switch the '0' flag off. The fill goes between sign and digits:
  // %04d of -5 has len 2, so two zeros make -005.
  if (s.zero && !s.left && s.precision < 0 && len < width) {
    zeros += width - len;
  }
  std::string text(prefix);
  text.append(zeros, '0');
  text.append(digits, n);
  AppendPadded(out, s, text);
}

}  // namespace

std::string Render(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  // A rough guess that saves regrowth; the result may be longer or shorter.
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    // With no '%' left, pct is npos and the count exceeds what remains; substr clamps it, so the
    // tail is copied before the loop ends.
    out.append(fmt.substr(i, pct - i));
    if (pct == std::string_view::npos) {
      break;
    }
    const Spec s = ParseSpec(fmt, pct + 1);
    i = s.end;
    // "%%" takes no argument, so next must not move.
    if (s.conv == '%') {
      out.push_back('%');
      continue;
    }
    // The text written so far is still returned; this conversion and the rest of the format are
    // dropped.
    if (s.conv == 0 || next == args.size()) {
      break;  // refused while compiling; only a format made at run time gets here
    }
    const Arg& a = args[next++];
    if (s.conv == 's') {
      // The precision cuts at a byte count, which may fall inside a UTF-8 sequence; substr clamps
      // one that is longer than the text.
      const std::string_view text =
          s.precision < 0 ? a.text : a.text.substr(0, static_cast<size_t>(s.precision));
      AppendPadded(out, s, text);
    } else if (s.conv == 'c') {
      // Reduced to one byte as C does for %c: 321 gives 65, 'A'. The view below has an explicit
      // length of 1, so a NUL is written as well.
      const auto c = static_cast<char>(static_cast<unsigned char>(SignedValue(a, s.length)));
      AppendPadded(out, s, std::string_view(&c, 1));
    } else {
      AppendInteger(out, s, a);
    }
  }
  return out;
}

}  // namespace format_internal

namespace {

// Characters outside ASCII that print as escapes: C1 controls, format and
// separator characters, and non-characters.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, as it is for
  // U+FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// The lead byte fixes the length and the smallest code point allowed for it; each continuation
// byte then adds six bits. The index must be below s.size(), since the first byte is read without
// a test. On a return of 0, *out is left as it was.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte on its own, or a lead byte of 0xF8 and above.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // For E4 B8 AD the value goes 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The first test refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The longest escape, \U with eight digits and its NUL, takes 11 bytes.
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeRune(text, i, &cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      // Moves one byte only, so decoding starts afresh at the next one: a cut E4 B8 becomes
      // \xe4\xb8.
      ++i;
      continue;
    }
    // The named escapes come before IsPrintable, which would let the quote and the backslash
    // through unescaped.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string SignalName(int sig) {
  // The index is the signal number in Linux's order, so 9 is "killed"; a new entry must keep its
  // place. Slot 0 only fills the gap, and the test below keeps it from being returned.
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
    return kNames[sig];
  }
  return Sprintf("signal %d", sig);
}

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU form, which returns the message and may leave buf unused, so the result must
  // be read through msg.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string out = msg;
  // A message that starts with two capitals, such as an acronym, keeps its case.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

IntParse ParseDecimalInt64(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) {
    digits.remove_prefix(1);
  }
  // Also catches a lone sign, which has just been removed.
  if (digits.empty()) {
    return IntParse::kSyntax;
  }
  // Scanning before converting refuses a second sign, as in "+-1", and makes a bad character win
  // over overflow: a 30-digit number ending in x is kSyntax, not kRange.
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return IntParse::kSyntax;
    }
  }
  // from_chars takes a minus sign but no plus sign; keeping the minus lets the
  // lowest value convert.
  const char* first = negative ? digits.data() - 1 : digits.data();
  const char* last = digits.data() + digits.size();
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    return IntParse::kRange;
  }
  if (ec != std::errc() || ptr != last) {
    return IntParse::kSyntax;
  }
  *out = value;
  return IntParse::kOk;
}

// The result is a view into the caller's bytes, so that storage must outlive it.
std::string_view TrimSpace(std::string_view text) {
  // Gives the byte length of the white space character that s starts with, or 0 for other text,
  // invalid UTF-8 or an empty view; 0 ends the loops below.
  auto space_len_at_front = [](std::string_view s) -> size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    char32_t cp = 0;
    const size_t len = DecodeRune(s, 0, &cp);
    if (len == 0) return 0;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return len;
    }
    return 0;
  };
  while (size_t n = space_len_at_front(text)) text.remove_prefix(n);
  // Trailing: step back over one UTF-8 sequence at a time.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Backs over continuation bytes to a possible lead byte, at most four bytes from the end, the
    // longest UTF-8 sequence.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = space_len_at_front(text.substr(start));
    // The space must reach exactly to the end. For a blank followed by a stray 0x80, start lands
    // on the blank with n = 1, and nothing is trimmed.
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace vandril
