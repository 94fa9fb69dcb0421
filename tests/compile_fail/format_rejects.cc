// Formats that must not compile. Built with -fsyntax-only once per fault, with
// -DFAULT_<name>; the test passes when the compiler's diagnostic names the fault.
// Without a -D it holds only calls that compile.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace vandril {

void Accepted() {
  static_cast<void>(Sprintf("%s %s %s", std::string("a"), std::string_view("b"), "c"));
  static_cast<void>(
      Sprintf("%d %u %zu %ld %lld %02x %c %%", 1, 2u, size_t{3}, int64_t{4}, 5LL, uint8_t{6}, 'x'));
  log::Printf("%s", std::string("logged"));
}

void Refused() {
#if defined(FAULT_NeedsMoreArguments)
  static_cast<void>(Sprintf("%s %d", "one"));
#elif defined(FAULT_HasTooManyArguments)
  static_cast<void>(Sprintf("%s", "one", 2));
#elif defined(FAULT_PercentSNeedsAText)
  static_cast<void>(Sprintf("%s", 42));
#elif defined(FAULT_ConversionNeedsAnInteger)
  static_cast<void>(Sprintf("%d", std::string("42")));
#elif defined(FAULT_IntegerSizeDiffersFromLength)
  static_cast<void>(Sprintf("%d", int64_t{42}));
#elif defined(FAULT_FlagNotValidForConversion)
  static_cast<void>(Sprintf("%05s", "x"));
#elif defined(FAULT_UnsupportedConversion)
  static_cast<void>(Sprintf("%f", 1.5));
#elif defined(FAULT_LogPrintfChecked)
  log::Printf("%s", 42);  // the log helpers take the same checked format
#elif defined(FAULT_FormatNotConstant)
  const std::string fmt = "%s";
  static_cast<void>(Sprintf(fmt, "x"));
#endif
}

}  // namespace vandril
