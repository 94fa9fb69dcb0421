#include "ipset/ipset.h"

#include <sys/wait.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipset/messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/process.h"

namespace vandril::ipset {
namespace {

using proc::RunResult;
using proc::Stream;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Set names and addresses are placed unquoted into shell texts, so only
// characters that the shell takes literally may pass.
bool IsSafeSetName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Four groups of one to three digits, each at most 255.
bool IsDottedQuad(std::string_view ip) {
  int groups = 0;
  size_t i = 0;
  while (groups < 4) {
    int value = 0;
    size_t digits = 0;
    while (i < ip.size() && IsDigit(ip[i]) && digits < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) {
      return false;
    }
    ++groups;
    if (groups < 4) {
      if (i >= ip.size() || ip[i] != '.') {
        return false;
      }
      ++i;
    }
  }
  return i == ip.size();
}

RunResult RunIpset(std::vector<std::string> argv, Stream streams) {
  argv.insert(argv.begin(), msg::kIpset);
  return proc::Run(argv, streams, streams);
}

RunResult RunShell(const std::string& text, Stream streams) {
  return proc::Run({msg::kShell, msg::kShellFlag, text}, streams, streams);
}

// Runs a shell text with the checked set name in place of its %s. A refused
// name stands where a start failure would: no process ran.
RunResult RunForSet(Format<std::string> format, const std::string& setName, Stream streams) {
  if (!IsSafeSetName(setName)) {
    RunResult refused;
    refused.err = Error::New(Sprintf(msg::kBadSetName, Quote(setName)));
    return refused;
  }
  return RunShell(Sprintf(format, setName), streams);
}

// 0 for success, the exit status of a normal end, -1 for everything else.
int TestResult(const RunResult& r) {
  if (r.err.ok()) {
    return 0;
  }
  if (r.started && WIFEXITED(r.wait_status)) {
    return WEXITSTATUS(r.wait_status);
  }
  return -1;
}

// Both formats take the cause's text and then one more text.
Error WrapWith(Format<std::string, std::string> format, const Error& cause,
               const std::string& text) {
  return Error::Wrap(Sprintf(format, cause.text(), text), cause);
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  switch (ParseDecimalInt64(text, &value)) {
    case IntParse::kOk:
      return value;
    case IntParse::kRange:
      return Error::New(Sprintf(msg::kOutOfRange, Quote(text)));
    case IntParse::kSyntax:
      break;
  }
  return Error::New(Sprintf(msg::kInvalidSyntax, Quote(text)));
}

Error createIPSet(const std::string& setName) {
  RunResult r = RunIpset({msg::kCreate, setName, msg::kSetType}, Stream::kCapture);
  if (r.err) {
    log::Printf(msg::kExecFailed, r.err.text(), r.err_text);
  }
  return r.err;
}

Error AddIPSet(const std::string& setName, const std::string& ip) {
  RunResult r = RunIpset({msg::kAdd, setName, ip}, Stream::kCapture);
  if (r.err) {
    log::Printf(msg::kAddFailed, r.err.text(), r.err_text);
  }
  return r.err;
}

Count NumIPSet(const std::string& setName) {
  RunResult r = RunForSet(msg::kCountCommand, setName, Stream::kCapture);
  if (r.err) {
    log::Printf(msg::kRunFailedLog, r.err.text(), r.err_text);
    return Count{0, WrapWith(msg::kExecFailed, r.err, r.err_text)};
  }
  const std::string output(TrimSpace(r.out));
  Result<int64_t> n = ParseInt64(output);
  if (!n.ok()) {
    log::Printf(msg::kParseFailedLog, n.error().text(), output);
    return Count{0, WrapWith(msg::kParseFailed, n.error(), output)};
  }
  return Count{*n, Error()};
}

int Is_Name_Ipset(const std::string& setName) {
  return TestResult(RunIpset({msg::kList, setName}, Stream::kDiscard));
}

int Is_Ip_Ipset(const std::string& ip) {
  if (!IsDottedQuad(ip)) {
    return -1;  // refused before the shell text: no process ran
  }
  // Dots stand for themselves in the pattern; digits need no escape.
  std::string pattern;
  for (char c : ip) {
    if (c == '.') {
      pattern += '\\';
    }
    pattern += c;
  }
  return TestResult(RunShell(Sprintf(msg::kMemberCommand, pattern), Stream::kDiscard));
}

Error iptables_add(const std::string& setName) {
  return RunForSet(msg::kRuleAddCommand, setName, Stream::kCapture).err;
}

Error iptables_del(const std::string& setName) {
  return RunForSet(msg::kRuleDelCommand, setName, Stream::kCapture).err;
}

Error iptables_list() {
  RunResult r = RunShell(msg::kRuleListCommand, Stream::kCapture);
  Error result;
  if (r.err) {
    log::Printf(msg::kRunFailedLog, r.err.text(), r.err_text);
    result = WrapWith(msg::kExecFailed, r.err, r.err_text);
  }
  if (!r.out.empty()) {
    log::Out(r.out);
  }
  return result;
}

}  // namespace vandril::ipset
