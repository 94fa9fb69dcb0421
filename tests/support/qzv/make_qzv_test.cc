// The make_qzv tool as other tests call it: ranges on standard input, a file out.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qzv/searcher.h"
#include "qzv/util.h"
#include "tests/support/qzv/builder.h"

namespace vandril::support {
namespace {

// Runs the built tool through the shell, with its input, error text and output all inside one
// temporary folder per test.
class MakeQzvTest : public ::testing::Test {
 protected:
  // Runs make_qzv with `args` and `input` on standard input; the exit status.
  int Run(const std::string& args, const std::string& input) {
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the shell opens it.
    std::ofstream(in_) << input;
    // `args` goes in unquoted, so an empty string passes no argument at all. The redirection
    // empties the error file on each run, so Stderr() shows the latest run only.
    const std::string cmd = std::string(MAKE_QZV) + " " + args + " < " + in_ + " 2> " + err_;
    const int status = std::system(cmd.c_str());
    // -1 stands for an end without an exit status, which no expected value equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Stderr() {
    std::stringstream s;
    s << std::ifstream(err_).rdbuf();
    return s.str();
  }

  // Declared first because the paths below are built from it.
  QzvTempDir dir_{"make-qzv"};
  std::string in_ = dir_.path() + "/ranges.txt";
  std::string err_ = dir_.path() + "/stderr";
  std::string out_ = dir_.path() + "/out.qzv";
};

TEST_F(MakeQzvTest, WritesASearchableFile) {
  ASSERT_EQ(Run(out_,
                "# comment\n"
                "\n"
                "10.0.0.0 10.0.0.255 中国|0|北京 市\r\n"
                "1.0.0.0\t1.0.255.255   Region with  blanks\n"
                "192.0.2.7 192.0.2.7\n"),
            0)
      << Stderr();
  Result<qzv::Buffer> content = qzv::LoadContentFromFile(out_);
  ASSERT_TRUE(content.ok()) << content.error().text();
  Result<qzv::Searcher> s = qzv::NewWithBuffer(*content);
  ASSERT_TRUE(s.ok());
  // In order: the inclusive last address, with the carriage return gone from the text; double
  // blanks kept inside a text; a one-address range without text; and the address just past a
  // range, in a /16 that does have a block.
  struct Case {
    const char* ip;
    std::string want;
  } cases[] = {
      {"10.0.0.255", "中国|0|北京 市"},
      {"1.0.128.1", "Region with  blanks"},
      {"192.0.2.7", ""},
      {"10.0.1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const Result<std::string> got = s->SearchByStr(c.ip);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(MakeQzvTest, RefusesBadInputAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string args;
    std::string input;
    int want_status;
    std::string want_err;
  } cases[] = {
      {"no output path", "", "", 2,
       "usage: make_qzv OUT.qzv < ranges.txt (lines \"START END REGION\")\n"},
      {"bad address", out_, "1.0.0.0 1.0.0.9 a\n1.0.0.300 1.0.1.0 b\n", 1,
       "make_qzv: line 2: want \"START END REGION\" with dotted IPv4 addresses\n"},
      {"one address only", out_, "1.0.0.0\n", 1,
       "make_qzv: line 1: want \"START END REGION\" with dotted IPv4 addresses\n"},
      {"overlap", out_, "1.0.0.0 1.0.0.9 a\n1.0.0.9 1.0.1.0 b\n", 1,
       "make_qzv: range 1.0.0.9-1.0.1.0 overlaps the range before it\n"},
      {"start above end", out_, "1.0.0.9 1.0.0.0 a\n", 1,
       "make_qzv: range 1.0.0.9-1.0.0.0: start above end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args, c.input), c.want_status);
    EXPECT_EQ(Stderr(), c.want_err);
    struct stat st {};
    // The tool parses and builds everything before it writes, so a refusal must leave no output
    // file. The cases share one folder, so a file left by one would fail the later ones as well.
    EXPECT_NE(::stat(out_.c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace vandril::support
