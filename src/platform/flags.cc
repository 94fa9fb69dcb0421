/*
 * Parses a command line against an option table and renders the table as usage text. Parse queues
 * the defaults as assignments, appends one for each option it reads, and writes the holders only
 * after the whole line has passed, so an early return leaves them untouched. Positions in the
 * result refer to the caller's argument list, which lets the caller tell options, their values and
 * positional arguments apart.
 */
#include "platform/flags.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "platform/format.h"

namespace vandril::flags {
namespace {

// A value to store once the whole command line has been read, so that a
// failing command line leaves every holder as it was.
struct Assignment {
  // Points into the caller's table, so an assignment must not outlive it or a change to that
  // vector.
  const Option* option;
  bool bool_value = false;
  std::string text_value;
};

// Names must match exactly, case included; if two entries share a name, the first is found.
const Option* Find(const std::vector<Option>& table, std::string_view name) {
  for (const Option& o : table) {
    if (o.name == name) {
      return &o;
    }
  }
  return nullptr;
}

// The twelve spellings a boolean value may take; anything else is refused.
bool ParseBool(std::string_view text, bool* out) {
  static constexpr std::array<std::string_view, 6> kOn = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kOff = {"0",     "f",     "F",
                                                           "FALSE", "false", "False"};
  if (std::find(kOn.begin(), kOn.end(), text) != kOn.end()) {
    *out = true;
    return true;
  }
  if (std::find(kOff.begin(), kOff.end(), text) != kOff.end()) {
    *out = false;
    return true;
  }
  return false;
}

void Store(const Assignment& a) {
  if (a.option->kind == Kind::kBool) {
    *a.option->bool_holder = a.bool_value;
  } else {
    *a.option->text_holder = a.text_value;
  }
}

}  // namespace

Option Bool(std::string name, bool* holder, bool default_value, std::string usage) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::kBool;
  o.usage = std::move(usage);
  o.bool_default = default_value;
  o.bool_holder = holder;
  return o;
}

Option Text(std::string name, std::string* holder, std::string default_value, std::string usage) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::kText;
  o.usage = std::move(usage);
  o.text_default = std::move(default_value);
  o.text_holder = holder;
  return o;
}

Result<Parsed> Parse(const std::vector<Option>& table, const std::vector<std::string>& args) {
  std::vector<Assignment> assignments;
  for (const Option& o : table) {
    // Store writes through this pointer without a check, and the assert disappears in builds that
    // define NDEBUG, so the table must be right.
    assert((o.kind == Kind::kBool ? o.bool_holder != nullptr : o.text_holder != nullptr));
    assignments.push_back({&o, o.bool_default, o.text_default});
  }

  Parsed parsed;
  // Sized for all arguments up front, so indexes match args even beyond the point where options
  // end.
  parsed.text_values.assign(args.size(), false);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test also catches an empty argument and keeps arg[1] below in range.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // a positional argument or "-" alone
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--": options_end points at it, so the copies keep it
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // The name has at least one character here: a bare "-" or "--" has already left the loop.
    // "---x" arrives as "-x" and "-=x" as "=x", and both are refused.
    if (name[0] == '-' || name[0] == '=') {
      return Error::New(Sprintf(kBadSyntax, arg));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "i=a=b" gives the name "i" and the value "a=b". An empty value
    // still counts as given.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const std::string name_text(name);
    const Option* option = Find(table, name);
    if (option == nullptr) {
      return Error::New(Sprintf(kNotDefined, name_text));
    }
    Assignment a{option};
    if (option->kind == Kind::kBool) {
      a.bool_value = true;
      // A boolean never looks at the next argument: in "-d false" the word "false" is positional
      // and ends the options.
      if (has_value && !ParseBool(value, &a.bool_value)) {
        return Error::New(Sprintf(kInvalidBool, Quote(value), name_text, kBoolParseError));
      }
    } else if (has_value) {
      a.text_value = std::string(value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even "-l" or "--", and the extra step
      // keeps it from being read as an option.
      ++i;
      a.text_value = args[i];
      parsed.text_values[i] = true;
    } else {
      return Error::New(Sprintf(kNeedsArgument, name_text));
    }
    assignments.push_back(std::move(a));
    ++i;
  }
  parsed.options_end = i;

  // Defaults first, then the command line in its order: the last word wins,
  // also across options that share a holder.
  for (const Assignment& a : assignments) {
    Store(a);
  }
  return parsed;
}

std::string Usage(std::string_view program, const std::vector<Option>& table) {
  std::vector<const Option*> sorted;
  for (const Option& o : table) {
    sorted.push_back(&o);
  }
  // Sorts pointers, so the caller's table keeps its order. Upper case precedes lower case.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = Sprintf(kUsageHeader, program);
  for (const Option* o : sorted) {
    std::string entry = "  -" + o->name;
    if (o->kind == Kind::kText) {
      entry += kTextKindWord;
    }
    // Only a one-letter boolean, such as "  -d" with its four bytes, has its usage on the same
    // line; longer entries continue on an indented one.
    entry += entry.size() <= 4 ? "\t" : kUsageIndent;
    for (const char c : o->usage) {
      if (c == '\n') {
        entry += kUsageIndent;
      } else {
        entry += c;
      }
    }
    if (o->kind == Kind::kText && !o->text_default.empty()) {
      entry += Sprintf(kTextDefault, Quote(o->text_default));
    } else if (o->kind == Kind::kBool && o->bool_default) {
      entry += kBoolDefaultOn;
    }
    entry += '\n';
    out += entry;
  }
  return out;
}

}  // namespace vandril::flags
