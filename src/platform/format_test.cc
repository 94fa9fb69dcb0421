#include "platform/format.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/error.h"

namespace vandril {
namespace {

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
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(99), "signal 99");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t1.2.3.4\n"), "1.2.3.4");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80" "12" "\xc2\xa0"), "12");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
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
    int64_t got = 42;
    EXPECT_EQ(ParseDecimalInt64(c.in, &got), c.want);
    EXPECT_EQ(got, c.want == IntParse::kOk ? c.value : 42);
  }
}

TEST(ErrnoText, LowerCaseReason) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(Error, WrapKeepsCauseReachable) {
  Error root = Error::Errno("open cn.json: no such file or directory", ENOENT);
  Error wrapped = Error::Wrap("打开文件失败: " + root.text(), root);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.text(), "打开文件失败: open cn.json: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), root.text());
  EXPECT_EQ(wrapped.sys_errno(), ENOENT);
  EXPECT_TRUE(wrapped.Any([](const Error& e) { return e.sys_errno() == ENOENT; }));
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.cause(), nullptr);
}

}  // namespace
}  // namespace vandril
