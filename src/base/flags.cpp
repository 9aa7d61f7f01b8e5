// The flag parser. Messages and the usage layout are the ones command-line
// users know from Go programs, so scripts and operators read them alike.
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace tarnwick::base {
namespace {

// The accepted spellings of a boolean value.
bool ParseBool(std::string_view s, bool& out) {
  // The text must match one of the six spellings for that value exactly, so "yes" or "true " with
  // a trailing space returns false and leaves out unchanged. The comma expression sets out and
  // returns true in one statement.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

// The default goes into the target now, so it holds a value even if Parse never sees the flag. It
// is also kept as default_text for Usage. Names are not checked for repeats, and find returns the
// first flag defined under a name.
void FlagSet::StringVar(std::string* target, std::string name, std::string default_value, std::string help) {
  *target = default_value;
  flags_.push_back(Flag{std::move(name), std::move(help), std::move(default_value), target, nullptr});
}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string help) {
  *target = default_value;
  // default_text holds "true" or "false", and Usage tests it against "true" to decide whether to
  // print a default.
  flags_.push_back(Flag{std::move(name), std::move(help), default_value ? "true" : "false", nullptr, target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted rather than flags_ itself, so flags_ keeps its definition order, which
  // find depends on.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // With the "  -" prefix, a one-letter boolean such as "  -v" is 4 characters and gets a tab.
    // Any text flag, such as "  -v string" (11 characters), breaks the line.
    if (f->text) line += " string";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line feed in the help gets the same indent, so continuation lines align with the first.
    for (char c : f->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // An empty text default and a false boolean default are zero values and are not printed.
    if (f->text && !f->default_text.empty()) line += " (default " + Quote(f->default_text) + ")";
    if (f->boolean && f->default_text == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // Every parse error carries the usage text after the message and asks for status 2.
  auto fail = [this](std::string message) {
    return FlagParseResult{FlagParseResult::Outcome::kError, message + "\n" + Usage(), 2};
  };
  // Cleared first, so a second Parse never keeps arguments from an earlier call.
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" (size 1) or an argument without a leading dash ends the flags, and that argument
    // stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // "--" ends the flags and is dropped
        break;
      }
    }
    std::string name = s.substr(dashes);
    // "---x", "--=x" and "-=x" are refused here, before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1, and only the first '=' splits: "-a=b=c" sets flag "a" to "b=c".
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = find(name);
    if (!flag) {
      // "help" and "h" reach here only when the program has not defined them itself, so a defined
      // -h is parsed like any other flag.
      if (name == "help" || name == "h") return FlagParseResult{FlagParseResult::Outcome::kHelp, Usage(), 0};
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first remaining argument.
    if (flag->boolean) {
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      *flag->boolean = v;
      continue;
    }
    // A text flag takes the next argument even when it starts with a dash: "-config -v" sets
    // config to "-v".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *flag->text = value;
  }
  // i is just past the last argument consumed, or past a dropped "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagParseResult{};
}

}  // namespace tarnwick::base
