// Decoding the geolocation answer, and the address test.

#include "online/answer.h"

#include <gtest/gtest.h>

#include "online/curl.h"
#include "online/messages.h"
#include "platform/format.h"

namespace vandril::online {
namespace {

// Runs isValidIP over texts at the edge of each form. "1:2:3:4:5:6:7::8" is refused because its
// eight groups leave none for "::" to stand for, while "1::3:4:5:6:7:8" has seven and so leaves
// one.
TEST(IsValidIpTest, AcceptsDottedIpv4AndIpv6TextOnly) {
  struct Case {
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"::ffff:1.2.3.4", true},
      {"::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"ABCD:ef01::", true},
      {"1::3:4:5:6:7:8", true},  // "::" standing for a single group
      {"01.2.3.4", false},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"+1.2.3.4", false},
      {"1..3.4", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::8", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"::ffff:01.2.3.4", false},
      {"::1.2.3.4:1", false},
      {"g::1", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the quoted input tells which one failed.
    SCOPED_TRACE(Quote(c.ip));
    EXPECT_EQ(isValidIP(c.ip), c.want);
  }
}

// What a case expects of six of the record's texts, in the order the braces fill them. Members
// left out are empty strings and are still compared, so {"", "A", "B"} also claims that code, ip,
// isp and district stay empty.
struct Want {
  std::string code, continent, country, ip, isp, district;
};

TEST(DecodeAnswerTest, FillsTheRecord) {
  struct Case {
    const char* name;
    std::string body;
    Want want;
  };
  // In the long s case, "i\xC5\xBFp" folds to "isp" and fills Isp, while FoldKey gives "" for the
  // key starting with U+0130, so "no" is walked over and IP stays empty. In the invalid UTF-8
  // case, \xff starts no sequence and \xe4\xb8 is cut short by "z", so three bytes give three
  // replacement characters.
  const Case cases[] = {
      {"whole answer",
       R"({"code":"Success","data":{"continent":"亚洲","country":"中国","zipcode":"1","owner":"o",
           "isp":"i","adcode":"a","prov":"p","city":"c","district":"d"},"ip":"1.2.3.4","extra":[1,{"x":2}]})",
       {"Success", "亚洲", "中国", "1.2.3.4", "i", "d"}},
      {"null leaves it empty", " null \n", {}},
      {"white space around the value", "\t {\"code\":\"Success\"} \r\n", {"Success"}},
      {"keys in other letter case",
       R"({"CODE":"Success","Data":{"CounTry":"B"},"iP":"x"})",
       {"Success", "", "B", "x"}},
      {"long s folds to s, dotted I folds to nothing",
       "{\"data\":{\"i\xC5\xBFp\":\"isp\",\"di\xC5\xBFtrict\":\"d\"},\"\xC4\xB0P\":\"no\"}",
       {"", "", "", "", "isp", "d"}},
      {"later key wins", R"({"code":"first","Code":"second"})", {"second"}},
      {"later data merges field by field",
       R"({"data":{"continent":"A","country":"X"},"data":{"country":"B"}})",
       {"", "A", "B"}},
      {"later null changes nothing",
       R"({"code":"Success","code":null,"data":{"continent":"A"},"data":null})",
       {"Success", "A"}},
      {"escapes decoded",
       R"({"code":"Su\u0063cess","data":{"country":"\ud83d\ude00\n"}})",
       {"Success", "", "\xF0\x9F\x98\x80\n"}},
      {"invalid UTF-8 becomes U+FFFD, byte by byte",
       "{\"code\":\"a\xff\xe4\xb8z\"}",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      {"lone surrogate escapes become U+FFFD",
       R"({"code":"\ud800x\udc00"})",
       {"\xEF\xBF\xBDx\xEF\xBF\xBD"}},
      {"unknown nested values walked over",
       R"({"more":{"code":1,"data":[{"country":"no"}]},"code":"ok"})",
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case: DecodeAnswer leaves unmentioned fields as they were, so values
    // from the case before would show up here.
    JSON got;
    Error err = DecodeAnswer(c.body, &got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got.Code, c.want.code);
    EXPECT_EQ(got.Data_.Continent, c.want.continent);
    EXPECT_EQ(got.Data_.Country, c.want.country);
    EXPECT_EQ(got.IP, c.want.ip);
    EXPECT_EQ(got.Data_.Isp, c.want.isp);
    EXPECT_EQ(got.Data_.District, c.want.district);
  }
}

TEST(DecodeAnswerTest, DescribesTheFirstFault) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"number under code", R"({"code":200,"data":{"country":1}})",
       Sprintf(msg::kWrongKind, "number", "code", "string")},
      {"string under data", R"({"data":"x"})",
       Sprintf(msg::kWrongKind, "string", "data", "object")},
      {"object under a data field", R"({"data":{"city":{}}})",
       Sprintf(msg::kWrongKind, "object", "data.city", "string")},
      {"bool in a folded key", R"({"DATA":{"Country":true}})",
       Sprintf(msg::kWrongKind, "bool", "data.country", "string")},
      {"array at the top", "[]", Sprintf(msg::kWrongTopKind, "array")},
      {"string at the top", R"("Success")", Sprintf(msg::kWrongTopKind, "string")},
      {"empty body", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"syntax error wins over an earlier wrong kind", R"({"code":1,})",
       "parse error at line 1, column 11: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"anything after the value", R"({"code":"Success"} {})",
       "parse error at line 1, column 20: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"invalid byte outside strings", "{\"code\":\"Success\"}\xff",
       "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
       "last read: '\"Success\"}\xFF'; expected end of input"},
      // The reader would take a NUL byte for the end of its input.
      {"a NUL byte after the value", std::string("{\"code\":\"Success\"}\0junk", 23),
       "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
       "last read: '\"Success\"}<U+0000>'; expected end of input"},
      {"a NUL byte after white space", std::string("{} \0", 4),
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '{} <U+0000>'; expected end of input"},
      {"a NUL byte where a value belongs", std::string("{\"code\":\0}", 10),
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; "
       "last read: '\"code\":<U+0000>'"},
      {"a NUL byte in a string", std::string("{\"code\":\"a\0\"}", 13),
       "parse error at line 1, column 11: syntax error while parsing value - invalid string: "
       "control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {"byte-order mark before the value", "\xEF\xBB\xBF{\"code\":\"Success\"}",
       msg::kInvalidFirstByte},
      {"control character in a string", "{\"code\":\"a\nb\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSON got;
    EXPECT_EQ(DecodeAnswer(c.body, &got).text(), c.want);
  }
}

}  // namespace
}  // namespace vandril::online
