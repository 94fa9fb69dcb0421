// make_qzv: writes a small region database file from a list of ranges.
//
//   make_qzv OUT.qzv < ranges.txt
//
// Each line of standard input reads "START END REGION": two dotted IPv4 addresses
// (the first and the last address of the range, both inclusive) and the region
// text, which is the rest of the line after the blanks that follow END (it may hold
// blanks; when missing the range gets an empty text). Blank lines and lines that
// start with "#" are skipped. Ranges may come in any order but must not overlap.
// OUT.qzv is replaced whole (temporary file, then rename). Exit status: 0 written,
// 1 bad input or write failure (a message on standard error), 2 wrong usage.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/format.h"
#include "platform/log.h"
#include "tests/support/qzv/builder.h"

namespace {

// Standard input up to its end, or false on a read error.
bool ReadStdin(std::string* out) {
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return true;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandril;
  if (argc != 2) {
    log::Err("usage: make_qzv OUT.qzv < ranges.txt (lines \"START END REGION\")\n");
    return 2;
  }
  std::string input;
  if (!ReadStdin(&input)) {
    log::Err(Sprintf("make_qzv: read standard input: %s\n", ErrnoText(errno)));
    return 1;
  }
  auto ranges = support::ParseQzvRanges(input);
  if (!ranges.ok()) {
    log::Err(Sprintf("make_qzv: %s\n", ranges.error().text()));
    return 1;
  }
  auto bytes = support::BuildQzv(std::move(*ranges));
  if (!bytes.ok()) {
    log::Err(Sprintf("make_qzv: %s\n", bytes.error().text()));
    return 1;
  }
  if (const Error err = support::WriteQzvFile(argv[1], *bytes)) {
    log::Err(Sprintf("make_qzv: %s\n", err.text()));
    return 1;
  }
  return 0;
}
