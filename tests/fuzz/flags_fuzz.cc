// fuzz-deps: vandril_main
// The option parser over arbitrary argument lists: the input is split at NUL
// bytes into arguments and parsed against the program's own option table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/cmdline.h"
#include "platform/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  vandril::cli::Options opts;
  const std::vector<vandril::flags::Option> table = vandril::cli::OptionTable(&opts);
  auto parsed = vandril::flags::Parse(table, args);
  if (parsed.ok()) {
    // The facts must describe the arguments that were given.
    if (parsed->options_end > args.size() || parsed->text_values.size() != args.size()) {
      __builtin_trap();
    }
  } else if (parsed.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
