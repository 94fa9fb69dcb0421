/*
 * Checks the formatter and the other text helpers against fixed tables, and the formatter also
 * against the C library's snprintf. Sprintf is used where the format is a literal; the comparisons
 * with the C library build formats at run time and call MakeArg and Render directly, since Sprintf
 * accepts only constant formats. One test at the end covers the Error type from platform/error.h.
 * The tests share no state and can run in any order.
 */
#include "platform/format.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vandril {
namespace {

using namespace std::string_literals;

// Every conversion the message formats use, and texts that go out whole.
TEST(Sprintf, EachConversionInUseAndTextsWhole) {
  // The s suffix keeps the bytes after the NUL; a plain literal would end there. The length is 13
  // + 1 + 6 = 20, the number that the case below expects.
  const std::string answer = "203.0.113.254\0<html>"s;
  // An array, not a pointer, so MakeArg skips its null test; the view it makes ends at the first
  // NUL and leaves out the zero bytes that fill the array.
  char buffer[8] = "abc";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"NUL inside a string", Sprintf("[%s]", "a\0b"s), "[a\0b]"s},
      {"NUL first and last", Sprintf("%s|", "\0x\0"s), "\0x\0|"s},
      {"NULs only", Sprintf("<%s>", std::string(3, '\0')), "<\0\0\0>"s},
      {"string_view", Sprintf("%s=%s", std::string_view("k\0v", 3), "w"), "k\0v=w"s},
      {"text and its length", Sprintf("%s %d\n", answer, static_cast<int>(answer.size())),
       "203.0.113.254\0<html> 20\n"s},
      {"a C string ends at its NUL", Sprintf("%s.", buffer), "abc."},
      {"null C string", Sprintf("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"width and precision count bytes", Sprintf("[%5s|%-3s|%.3s]", "a\0b"s, "x", "a\0bc"s),
       "[  a\0b|x  |a\0b]"s},
      {"%d", Sprintf("%d %d %d", -42, 0, INT_MAX), "-42 0 2147483647"},
      {"%u of a negative int", Sprintf("%u", -1), "4294967295"},
      {"%u of bytes", Sprintf("%u.%u", uint8_t{192}, uint8_t{0}), "192.0"},
      {"%zu", Sprintf("%zu", SIZE_MAX), "18446744073709551615"},
      {"int64_t", Sprintf("%" PRId64 " %" PRId64, INT64_MIN, int64_t{65533}),
       "-9223372036854775808 65533"},
      {"%lld and %llu", Sprintf("%lld %llu", -1LL, ULLONG_MAX), "-1 18446744073709551615"},
      {"zero padded", Sprintf("%04lld-%02d-%02d %04d", 7LL, 3, 14, -5), "0007-03-14 -005"},
      {"%09llu", Sprintf(".%09llu", 1234ULL), ".000001234"},
      {"%x and %02x", Sprintf("%x %02x %02x", 0xbeefu, uint8_t{7}, uint8_t{255}), "beef 07 ff"},
      {"%c, a NUL among them", Sprintf("%c%c%c", '+', '\0', 'm'), "+\0m"s},
      {"%%", Sprintf("100%% %s%%", "done"), "100% done%"},
      {"no conversion", Sprintf("plain"), "plain"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message, since the loop reports the same line for each
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The C library's own output for a format made at run time, the reference for
// the formatter's numbers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
std::string CLibrary(const std::string& fmt, T value) {
  // snprintf returns the full length even when it cuts the output, and that length is used to read
  // buf. The widest result of the formats below is 24 bytes; a new width or precision must keep
  // the output under 128.
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
  // A negative result is an error and gives an empty string, which then differs from any output
  // with text in it.
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// Every combination of flags, width and precision that the compile-time check
// accepts, for each conversion and length, compared byte for byte with printf.
template <class T>
void ExpectAsTheCLibrary(std::string_view length, std::string_view conversions,
                         std::initializer_list<T> values) {
  // Some pairs hold a flag that overrides the other: '-' beats '0', and '+' beats the blank.
  for (const char* flags : {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "}) {
    for (const char* width : {"", "1", "6", "24"}) {
      // A lone "." means precision 0, the same as ".0"; 21 is more digits than a 64-bit decimal
      // needs, so it forces leading zeros.
      for (const char* precision : {"", ".", ".0", ".1", ".4", ".21"}) {
        for (const char conv : conversions) {
          const std::string_view f = flags;
          const bool is_signed = conv == 'd' || conv == 'i';
          // These formats are built at run time and never meet the compile-time check, so the flag
          // pairs that it refuses must be skipped by hand.
          if ((f.find('#') != f.npos && is_signed) ||
              ((f.find('+') != f.npos || f.find(' ') != f.npos) && !is_signed)) {
            continue;  // refused while compiling
          }
          const std::string fmt =
              "%" + std::string(f) + width + precision + std::string(length) + conv;
          for (const T v : values) {
            // MakeArg records the value at its own type, while snprintf gets it through the
            // variadic promotions; both must end in the same text.
            const std::array<format_internal::Arg, 1> args{format_internal::MakeArg(v)};
            EXPECT_EQ(format_internal::Render(fmt, args), CLibrary(fmt, v)) << fmt << " " << v;
          }
        }
      }
    }
  }
}

TEST(Sprintf, IntegersAsTheCLibraryWritesThem) {
  // Negative values under u, o and x check that the sign-extended bits are cut to 32: -1 under %x
  // is ffffffff. INT_MIN checks the negation of the lowest value.
  ExpectAsTheCLibrary<int>("", "diuoxX", {0, 1, -1, 42, -42, INT_MIN, INT_MAX});
  // The reverse reading: %d sees 0x80000000 as INT_MIN.
  ExpectAsTheCLibrary<unsigned>("", "diuoxX", {0u, 7u, 0x80000000u, UINT_MAX});
  // A uint8_t is promoted to int in the variadic call, so 255 stays 255 under %d.
  ExpectAsTheCLibrary<uint8_t>("", "duxX", {0, 9, 255});
  ExpectAsTheCLibrary<long>("l", "diuoxX", {0L, -7L, LONG_MIN, LONG_MAX});
  // 1ULL << 63 under %lld reads as LLONG_MIN, so unsigned arguments reach the negative branch too.
  ExpectAsTheCLibrary<unsigned long long>("ll", "diuoxX", {0ULL, 1ULL << 63, ULLONG_MAX});
  ExpectAsTheCLibrary<long long>("ll", "di", {-1LL, LLONG_MIN});
  ExpectAsTheCLibrary<size_t>("z", "uoxX", {size_t{0}, size_t{42}, SIZE_MAX});
}

TEST(Sprintf, TextsAndCharactersAsTheCLibraryWritesThem) {
  // Precision applies before width: %8.3s of "abcdef" cuts to abc, then adds five blanks in front.
  for (const char* spec : {"", "-", "1", "5", "-5", ".0", ".2", "8.3", "-8.3"}) {
    const std::string fmt = "[%" + std::string(spec) + "s]";
    for (const char* text : {"", "a", "abcdef"}) {
      const std::array<format_internal::Arg, 1> args{format_internal::MakeArg(text)};
      EXPECT_EQ(format_internal::Render(fmt, args), CLibrary(fmt, text)) << fmt;
    }
  }
  // No precision here, since the compile-time check refuses one on %c.
  for (const char* spec : {"", "-", "3", "-3"}) {
    const std::string fmt = "[%" + std::string(spec) + "c]";
    const std::array<format_internal::Arg, 1> args{format_internal::MakeArg('q')};
    EXPECT_EQ(format_internal::Render(fmt, args), CLibrary(fmt, 'q')) << fmt;
  }
}

TEST(Quote, EscapesLikeALiteral) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "yes", "\"yes\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"nul", std::string("\0", 1), "\"\\x00\""},
      {"printable utf-8 stays", "中国", "\"中国\""},
      {"invalid utf-8 byte", "a\xff", "\"a\\xff\""},
      {"cut utf-8 sequence", "\xe4\xb8", "\"\\xe4\\xb8\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"c1 control", "\xc2\x85", "\"\\u0085\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(SignalName, NamesTheFourSignalsAndKill) {
  // The system's own constants are compared with fixed names, so a table entry out of place, or a
  // platform with other numbers, shows up here.
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  // Past the end of the table, so it takes the numbered fallback.
  EXPECT_EQ(SignalName(99), "signal 99");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t1.2.3.4\n"), "1.2.3.4");
  // The literals are split because a hex escape runs on through every hex digit: "\x8012" would be
  // one escape, not a byte and two digits. U+3000 is trimmed in front and U+00A0 at the end.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80" "12" "\xc2\xa0"), "12");
  // The leading loop empties the view, so the trailing loop has nothing to do.
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  // The last two bytes are continuation bytes; the trailing step must go back to E4 and decode
  // U+4E2D whole to see that it is not a space.
  EXPECT_EQ(TrimSpace("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

TEST(ParseDecimalInt64, SignDigitsAndRange) {
  struct Case {
    const char* in;
    IntParse want;
    int64_t value;
  } cases[] = {
      {"0", IntParse::kOk, 0},
      {"+17", IntParse::kOk, 17},
      {"-0010", IntParse::kOk, -10},
      {"9223372036854775807", IntParse::kOk, INT64_MAX},
      {"-9223372036854775808", IntParse::kOk, INT64_MIN},
      {"9223372036854775808", IntParse::kRange, 0},
      {"-9223372036854775809", IntParse::kRange, 0},
      {"", IntParse::kSyntax, 0},
      {"+", IntParse::kSyntax, 0},
      {"--1", IntParse::kSyntax, 0},
      {"+-1", IntParse::kSyntax, 0},
      {" 1", IntParse::kSyntax, 0},
      {"1 ", IntParse::kSyntax, 0},
      {"1x", IntParse::kSyntax, 0},
      {"0x10", IntParse::kSyntax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No case expects 42, so finding it afterwards shows that a failed parse left *out alone.
    int64_t got = 42;
    EXPECT_EQ(ParseDecimalInt64(c.in, &got), c.want);
    EXPECT_EQ(got, c.want == IntParse::kOk ? c.value : 42);
  }
}

TEST(ErrnoText, LowerCaseReason) {
  // The wording is the C library's; ErrnoText changes only the first letter, so "No such file"
  // starts with a small n.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

// Follows an errno from a root error through one wrapping: the wrapper has its own text, still
// gives the root's text as its cause, and reports the root's errno although Wrap was passed none
// directly.
TEST(Error, WrapKeepsCauseReachable) {
  Error root = Error::Errno("open cn.json: no such file or directory", ENOENT);
  Error wrapped = Error::Wrap("打开文件失败: " + root.text(), root);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.text(), "打开文件失败: open cn.json: no such file or directory");
  // ASSERT, not EXPECT: the next check goes through the pointer, so the test must stop here if it
  // is null.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), root.text());
  EXPECT_EQ(wrapped.sys_errno(), ENOENT);
  EXPECT_TRUE(wrapped.Any([](const Error& e) { return e.sys_errno() == ENOENT; }));
  // A default-made Error stands for no error: it tests false, with empty text and no cause.
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.cause(), nullptr);
}

}  // namespace
}  // namespace vandril
