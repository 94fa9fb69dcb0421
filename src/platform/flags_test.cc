/*
 * Runs the parser and the usage text over a table modelled on a real command line and compares
 * every holder at once. Table binds the options to the fields of a Values object, Parse writes
 * through those pointers, and the defaulted comparison shows both wrong and unexpected writes.
 * Success cases also check where the options ended and which arguments were consumed as values;
 * failure cases check the message and that the holders kept their contents.
 */
#include "platform/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/format.h"

namespace vandril::flags {
namespace {

// Holders shaped like the daemon's own table: four booleans (h and help share
// one), four text options, one of them with a default.
struct Values {
  bool d = false;
  bool child = false;
  bool l = false;
  bool help = false;
  std::string i;
  // Must equal the default given in Table, because the expected values in the cases name only the
  // fields that differ from a default parse.
  std::string f = "tcp";
  std::string o;
  std::string s;
  bool operator==(const Values&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. The
// texts are quoted so that empty values and control characters stay visible.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "{d=" << v.d << " child=" << v.child << " l=" << v.l << " help=" << v.help
      << " i=" << Quote(v.i) << " f=" << Quote(v.f) << " o=" << Quote(v.o) << " s=" << Quote(v.s)
      << "}";
}

// The options keep pointers into *v, so the object must outlive any parse that uses the table. "h"
// and "help" point at the same field, which lets the cases check that the later one decides.
std::vector<Option> Table(Values* v) {
  return {
      Bool("d", &v->d, false, "daemon"),     Bool("child", &v->child, false, "child"),
      Text("i", &v->i, "", "interface"),     Bool("l", &v->l, false, "list"),
      Text("f", &v->f, "tcp", "filter"),     Text("o", &v->o, "", "output"),
      Text("s", &v->s, "", "instruction"),   Bool("h", &v->help, false, ""),
      Bool("help", &v->help, false, "help"),
  };
}

TEST(FlagsParse, ValuesAndWhereTheOptionsEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Values want;
    // The expected options_end: in {"-i", "x", "--", "-l"} it is 2, the index of "--" itself, and
    // "-l" is never read.
    size_t end;
    // One entry per argument, including those after the options ended, which stay false.
    std::vector<bool> text_values;
  } cases[] = {
      {"nothing: defaults", {}, {}, 0, {}},
      {"text values from the next argument",
       {"-i", "eth0", "-f", "udp", "-o", "a.pcap"},
       {.i = "eth0", .f = "udp", .o = "a.pcap"},
       6,
       {false, true, false, true, false, true}},
      {"two dashes mean one", {"--i=eth0", "--l"}, {.l = true, .i = "eth0"}, 2, {false, false}},
      {"name ends at the first =", {"-i=a=b", "-s="}, {.i = "a=b"}, 2, {false, false}},
      {"-- ends the options", {"-i", "x", "--", "-l"}, {.i = "x"}, 2, {false, true, false, false}},
      {"lone - ends the options",
       {"-i", "x", "-", "-l"},
       {.i = "x"},
       2,
       {false, true, false, false}},
      {"positional ends the options",
       {"-i", "x", "pos", "-nope"},
       {.i = "x"},
       2,
       {false, true, false, false}},
      {"=x is positional", {"=x", "-l"}, {}, 0, {false, false}},
      {"boolean never takes the next argument",
       {"-d", "false", "-i", "x"},
       {.d = true},
       1,
       {false, false, false, false}},
      {"text takes an option-like argument", {"-i", "-l"}, {.i = "-l"}, 2, {false, true}},
      {"text takes -- as its value",
       {"-o", "--", "-d"},
       {.d = true, .o = "--"},
       3,
       {false, true, false}},
      {"last occurrence wins",
       {"-i", "a", "-i=b", "-l", "-l=false"},
       {.i = "b"},
       5,
       {false, true, false, false, false}},
      {"-help=false after -h turns help off", {"-h", "-help=false"}, {}, 2, {false, false}},
      {"-h after -help=false turns it on",
       {"-help=false", "-h"},
       {.help = true},
       2,
       {false, false}},
      {"-s start with -l",
       {"-s", "start", "-l"},
       {.l = true, .s = "start"},
       3,
       {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    got.i = "stale";  // a holder starts from its default, not from what it held
    Result<Parsed> r = Parse(Table(&got), c.args);
    // Has to stop the test on failure, since r-> below reads the value and would throw if the
    // result held an error.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->options_end, c.end);
    EXPECT_EQ(r->text_values, c.text_values);
  }
}

// The order of the arguments matters. In {"-h", "-x"} the valid "-h" is read first, yet its value
// must not reach the holder; in {"-x", "-i"} the unknown name is reported before the missing value
// is noticed.
TEST(FlagsParse, FailuresGiveTheOneLineAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"undefined beats -h", {"-h", "-x"}, Sprintf(kNotDefined, "x")},
      {"undefined without dashes and value", {"--nope=1"}, Sprintf(kNotDefined, "nope")},
      {"first failure wins", {"-x", "-i"}, Sprintf(kNotDefined, "x")},
      {"-=x", {"-=x"}, Sprintf(kBadSyntax, "-=x")},
      {"--=x", {"--=x"}, Sprintf(kBadSyntax, "--=x")},
      {"---x", {"---x"}, Sprintf(kBadSyntax, "---x")},
      {"-= alone", {"-="}, Sprintf(kBadSyntax, "-=")},
      {"text option last", {"-l", "-i"}, Sprintf(kNeedsArgument, "i")},
      {"text option last, two dashes", {"--o"}, Sprintf(kNeedsArgument, "o")},
      {"-l=yes", {"-l=yes"}, Sprintf(kInvalidBool, "\"yes\"", "l", kBoolParseError)},
      {"empty boolean value", {"-d="}, Sprintf(kInvalidBool, "\"\"", "d", kBoolParseError)},
      {"boolean value quoted with escapes",
       {"-child=\ton"},
       Sprintf(kInvalidBool, "\"\\ton\"", "child", kBoolParseError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    got.i = "kept";
    // Differs from the option's default, as does the text above, so a parse that stored even the
    // defaults before failing would be caught.
    got.help = true;
    Values before = got;
    Result<Parsed> r = Parse(Table(&got), c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(got, before);
  }
}

TEST(FlagsParse, TheTwelveBooleanWords) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(on);
    Values v;
    // The field starts false and its default is false, so only the parsed word can make it true.
    ASSERT_TRUE(Parse(Table(&v), {std::string("-l=") + on}).ok());
    EXPECT_TRUE(v.l);
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(off);
    Values v;
    // The plain "-l" first turns the option on; without it the field would be false by default and
    // the off word would prove nothing.
    ASSERT_TRUE(Parse(Table(&v), {"-l", std::string("-l=") + off}).ok());
    EXPECT_FALSE(v.l);
  }
  // Near misses: matching is exact, with no case folding beyond the listed spellings and no
  // trimming of the leading space.
  for (const char* bad : {"yes", "tRUE", "on", "2", " true"}) {
    SCOPED_TRACE(bad);
    Values v;
    EXPECT_FALSE(Parse(Table(&v), {std::string("-l=") + bad}).ok());
  }
}

// "-z" fits in four bytes and keeps its usage on the same line, while "-on" is one byte longer and
// moves it to the next. "-B" sorts first by byte order and keeps its tab even with an empty usage.
// The line feed inside the usage of "x" is replaced by the indent, and its empty default is not
// shown.
TEST(FlagsUsage, EntryLayout) {
  bool b = false;
  std::string t;
  const std::vector<Option> table = {
      Text("name", &t, "a\"b", "quoted default"), Bool("z", &b, false, "short line"),
      Bool("on", &b, true, "default on"),         Bool("B", &b, false, ""),
      Text("x", &t, "", "first\nsecond"),         Bool("long", &b, false, "own line"),
  };
  EXPECT_EQ(Usage("./prog", table),
            "Usage of ./prog:\n"
            "  -B\t\n"
            "  -long\n    \town line\n"
            "  -name string\n    \tquoted default (default \"a\\\"b\")\n"
            "  -on\n    \tdefault on (default true)\n"
            "  -x string\n    \tfirst\n    \tsecond\n"
            "  -z\tshort line\n");
}

}  // namespace
}  // namespace vandril::flags
