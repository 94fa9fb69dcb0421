#pragma once
// Text helpers for the system's message formats: printf-style formatting checked
// at compile time that writes texts whole, the double-quoted literal form, signal
// names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vandril {

// The formatter takes the printf formats of the messages.h files as they stand.
// Supported: %s (any string-like argument), %c, %d %i %u %o %x %X with the length
// modifiers none, l, ll and z, the flags - + space # 0, a decimal width and
// precision, and %%. A std::string or std::string_view goes out with every byte,
// NUL bytes included; a const char* is a C string and ends at its NUL. Each
// format is checked against its argument types while compiling: a wrong type,
// a wrong integer size, too few or too many arguments, an unknown conversion
// or a flag that a conversion ignores stops the compile, naming the fault.
namespace format_internal {

// What an argument is to the check. Integers are told apart by the size that
// printf's length modifiers name; signedness is read at run time, as printf does.
enum class Kind : uint8_t { kText, kInt, kLong, kLongLong, kOther };

template <class T>
consteval Kind Classify() {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Kind::kOther;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Kind::kText;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::kInt;
  } else if constexpr (std::is_integral_v<T>) {
    using S = std::make_signed_t<T>;
    if constexpr (sizeof(T) <= sizeof(int)) {
      return Kind::kInt;  // promoted to int or unsigned int, as in a variadic call
    } else if constexpr (std::is_same_v<S, long>) {
      return Kind::kLong;
    } else if constexpr (std::is_same_v<S, long long>) {
      return Kind::kLongLong;
    } else {
      return Kind::kOther;
    }
  } else {
    return Kind::kOther;
  }
}
template <class T>
inline constexpr Kind kKindOf = Classify<std::remove_cvref_t<T>>();

enum class Length : uint8_t { kNone, kLong, kLongLong, kSize, kUnsupported };

// One conversion, from the byte after its '%' to `end`.
struct Spec {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  int width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::kNone;
  char conv = 0;  // 0: the format ends or names no conversion this formatter has
  size_t end = 0;
};

// Index loops, not std::string_view::find: with the sanitizers on, GCC does not
// fold find's test of a pointer into a message constant against null, and the
// check would not be a constant expression.
constexpr bool OneOf(char c, std::string_view set) {
  for (size_t k = 0; k < set.size(); ++k) {
    if (set[k] == c) {
      return true;
    }
  }
  return false;
}

// Reads the conversion whose '%' stands just before fmt[i]. Shared by the
// compile-time check and the formatter, so both read a format alike.
constexpr Spec ParseSpec(std::string_view fmt, size_t i) {
  Spec s;
  auto at = [&](size_t k) { return k < fmt.size() ? fmt[k] : '\0'; };
  for (;; ++i) {
    const char c = at(i);
    bool* const flag = c == '-'   ? &s.left
                       : c == '+' ? &s.plus
                       : c == ' ' ? &s.space
                       : c == '#' ? &s.alt
                       : c == '0' ? &s.zero
                                  : nullptr;
    if (flag == nullptr) {
      break;
    }
    *flag = true;
  }
  auto number = [&] {
    int n = 0;
    for (; at(i) >= '0' && at(i) <= '9'; ++i) {
      n = n * 10 + (at(i) - '0');
    }
    return n;
  };
  s.width = number();
  if (at(i) == '.') {
    ++i;
    s.precision = number();
  }
  if (at(i) == 'l' && at(i + 1) == 'l') {
    s.length = Length::kLongLong;
    i += 2;
  } else if (at(i) == 'l' || at(i) == 'z') {
    s.length = at(i) == 'l' ? Length::kLong : Length::kSize;
    ++i;
  } else if (OneOf(at(i), "hjtLq")) {
    s.length = Length::kUnsupported;
  }
  const char c = at(i);
  s.conv = OneOf(c, "diuoxXcs%") ? c : '\0';
  s.end = i < fmt.size() ? i + 1 : fmt.size();
  return s;
}

// The faults of a format. Each is a function that cannot run while compiling,
// so reaching one stops the compile with its name in the diagnostic.
inline void FormatNeedsMoreArguments() {}
inline void FormatHasTooManyArguments() {}
inline void FormatUnsupportedConversion() {}
inline void FormatFlagNotValidForConversion() {}
inline void FormatPercentSNeedsAText() {}
inline void FormatConversionNeedsAnInteger() {}
inline void FormatIntegerSizeDiffersFromLength() {}

consteval Kind IntegerKind(Length length) {
  switch (length) {
    case Length::kLong:
      return Kind::kLong;
    case Length::kLongLong:
      return Kind::kLongLong;
    case Length::kSize:
      return kKindOf<size_t>;
    default:
      return Kind::kInt;
  }
}

consteval void CheckOne(const Spec& s, Kind kind) {
  if (s.conv == 's' || s.conv == 'c') {
    if (s.length != Length::kNone || (s.conv == 'c' && s.precision >= 0)) {
      FormatUnsupportedConversion();
    }
    if (s.plus || s.space || s.alt || s.zero) {
      FormatFlagNotValidForConversion();
    }
    if (s.conv == 's') {
      if (kind != Kind::kText) {
        FormatPercentSNeedsAText();
      }
      return;
    }
  } else if (s.conv == 'd' || s.conv == 'i' ? s.alt : s.plus || s.space) {
    FormatFlagNotValidForConversion();  // '#' means nothing to d and i, a sign nothing to u o x X
  }
  if (kind == Kind::kText || kind == Kind::kOther) {
    FormatConversionNeedsAnInteger();
  }
  if (kind != IntegerKind(s.length)) {
    FormatIntegerSizeDiffersFromLength();
  }
}

consteval void Check(std::string_view fmt, std::span<const Kind> kinds) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      ++i;
      continue;
    }
    const Spec s = ParseSpec(fmt, i + 1);
    if (s.conv == 0 || s.length == Length::kUnsupported) {
      FormatUnsupportedConversion();
    } else if (s.conv == '%') {
      if (s.end != i + 2) {
        FormatUnsupportedConversion();  // "%%" takes nothing between
      }
    } else if (next == kinds.size()) {
      FormatNeedsMoreArguments();
    } else {
      CheckOne(s, kinds[next++]);
    }
    i = s.end;
  }
  if (next != kinds.size()) {
    FormatHasTooManyArguments();
  }
}

// One argument as the formatter reads it at run time.
struct Arg {
  enum class Type : uint8_t { kText, kSigned, kUnsigned };
  Type type = Type::kText;
  std::string_view text;
  unsigned long long bits = 0;  // an integer, sign-extended when signed
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kKindOf<U> == Kind::kText) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        return Arg{Arg::Type::kText, "(null)", 0};  // as the C library writes it
      }
    }
    return Arg{Arg::Type::kText, std::string_view(v), 0};
  } else if constexpr (std::is_integral_v<U>) {
    return Arg{std::is_signed_v<U> ? Arg::Type::kSigned : Arg::Type::kUnsigned,
               {},
               static_cast<unsigned long long>(v)};
  } else {
    return Arg{};  // the compile-time check has already refused it
  }
}

/// Formats `fmt`, which the check accepted for `args`.
std::string Render(std::string_view fmt, std::span<const Arg> args);

}  // namespace format_internal

/// A format checked, while compiling, against arguments of the kinds `K`.
template <format_internal::Kind... K>
class BasicFormat {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(const S& text) : text_(text) {  // NOLINT: implicit like a literal
    const std::array<format_internal::Kind, sizeof...(K)> kinds{K...};
    format_internal::Check(text_, kinds);
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

/// The format type for arguments of the types `Args`; names no deducible type,
/// so the arguments alone decide what the format is checked against.
template <class... Args>
using Format = BasicFormat<format_internal::kKindOf<Args>...>;

/// printf-style formatting into a std::string, checked while compiling; %s
/// writes a std::string or std::string_view whole.
template <class... Args>
std::string Sprintf(Format<Args...> fmt, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::Render(fmt.text(), list);
}

/// Decodes the UTF-8 sequence at text[i]: its length, with the code point in
/// *out, or 0 when the bytes there are not valid UTF-8 (RFC 3629: no overlong
/// forms, no surrogates, nothing past U+10FFFF, no cut sequence).
size_t DecodeRune(std::string_view text, size_t i, char32_t* out);

/// The text as a double-quoted literal with backslash escapes: \" and \\, \a \b
/// \f \n \r \t \v, other control and non-printable characters as \xNN, \uNNNN or
/// \UNNNNNNNN, and bytes that are not valid UTF-8 as \xNN. Printable UTF-8 stays.
std::string Quote(std::string_view text);

/// The lower-case name of a signal: "hangup", "interrupt", "quit", "killed",
/// "terminated", ...; "signal N" for a number without a name.
std::string SignalName(int sig);

/// The system's reason for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int err);

enum class IntParse { kOk, kSyntax, kRange };
/// Parses a decimal integer: an optional "+" or "-", then one or more digits and
/// nothing else, within the signed 64-bit range. *out is set only on kOk.
IntParse ParseDecimalInt64(std::string_view text, int64_t* out);

/// Removes leading and trailing white space (ASCII and the Unicode White_Space set).
std::string_view TrimSpace(std::string_view text);

}  // namespace vandril
