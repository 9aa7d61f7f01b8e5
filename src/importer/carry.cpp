/*
 * Turns jail(8)'s export of one configuration into a jail definition. OneJail splits the export
 * into lines and fields and keeps the line whose name matches. Carry then sends each parameter
 * through a fixed chain of branches and two lookup tables onto the definition's fields, or appends
 * its text to the plan's not-carried list. Commands and addresses are checked before they are set.
 * Privileges later walks the same permission table to name the flags that ended up set.
 */
#include "importer/carry.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "model/address_entry.h"

namespace tarnwick::importer {
namespace {

using model::JailDefinition;

// Must be the same byte the reader passes to jail(8) after -e, or ParseLine would take a whole
// exported line as one field.
constexpr char kFieldSep = '\x1f';

// The jail(8) permission names and the flags they set; this order is also
// the order in which the plan's warning names them.
const std::pair<std::string_view, bool JailDefinition::*> kAllows[] = {
    {"allow.mlock", &JailDefinition::allow_mlock},
    {"allow.sysvipc", &JailDefinition::allow_sysvipc},
    {"allow.raw_sockets", &JailDefinition::allow_raw_sockets},
    {"allow.socket_af", &JailDefinition::allow_socket_af},
    {"allow.chflags", &JailDefinition::allow_chflags},
    {"allow.quotas", &JailDefinition::allow_quotas},
    {"allow.set_hostname", &JailDefinition::allow_set_hostname},
    {"allow.reserved_ports", &JailDefinition::allow_reserved_ports},
    {"allow.mount", &JailDefinition::allow_mount},
    {"allow.mount.devfs", &JailDefinition::allow_mount_devfs},
    {"allow.mount.nullfs", &JailDefinition::allow_mount_nullfs},
    {"allow.mount.tmpfs", &JailDefinition::allow_mount_tmpfs},
    {"allow.mount.fdescfs", &JailDefinition::allow_mount_fdescfs},
    {"allow.mount.procfs", &JailDefinition::allow_mount_procfs},
    {"allow.mount.linprocfs", &JailDefinition::allow_mount_linprocfs},
    {"allow.mount.linsysfs", &JailDefinition::allow_mount_linsysfs},
    {"allow.mount.zfs", &JailDefinition::allow_mount_zfs},
    {"allow.vmm", &JailDefinition::allow_vmm},
    {"allow.nfsd", &JailDefinition::allow_nfsd},
};

// Integer parameters and the optional fields they fill; a value ParseInt refuses is listed as
// "(not a number)" and the field is left unset.
const std::pair<std::string_view, std::optional<int64_t> JailDefinition::*> kInts[] = {
    {"enforce_statfs", &JailDefinition::enforce_statfs},
    {"devfs_ruleset", &JailDefinition::devfs_ruleset},
    {"securelevel", &JailDefinition::secure_level},
    {"children.max", &JailDefinition::children_max},
};

// A command holding any of these needs a shell to mean what it says.
constexpr std::string_view kNotPlain = "'\"$;&|<>`\\*?()[]{}~";

// A decimal integer with an optional sign, all of `s`.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign or a second sign, as in "+-5", is refused here.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // All of `s` must be digits: "12a" stops at 'a' and is refused, and more digits than uint64
  // holds fail with result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Only one pair is removed, and only when both ends hold the same quote: "'a'" gives a, while
// "'a\"" and a lone "\"" stay as they are.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Each field is split at its first '=', so "exec.start=/bin/sh -c a=b" keeps "/bin/sh -c a=b" as
// the value. Empty fields are skipped: "a=1\x1f\x1fb" gives {a, 1} and {b, ""}.
std::vector<Param> ParseLine(std::string_view line) {
  std::vector<Param> params;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(kFieldSep, start);
    if (end == std::string_view::npos) end = line.size();
    std::string field = base::TrimSpace(line.substr(start, end - start));
    // The loop test is start <= size so the field after the last separator is still read; past the
    // end, start becomes size + 1 and the loop stops.
    start = end + 1;
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string::npos) {
      params.push_back({std::move(field), ""});
    } else {
      params.push_back({field.substr(0, eq), Unquote(field.substr(eq + 1))});
    }
  }
  return params;
}

// The argv field is set only when ArgvOf accepts the whole command; otherwise the field keeps its
// value and the parameter is listed with the reason.
void CarryCommand(Plan& plan, const Param& p, std::vector<std::string> JailDefinition::*field) {
  if (auto argv = ArgvOf(p.value)) {
    plan.definition.*field = std::move(*argv);
    return;
  }
  plan.not_carried.push_back(p.Text() + " (not a plain command; redo it by hand)");
}

// Each entry goes over verbatim, except one that asks for an interface
// alias the start would refuse (another manager may give an alias a
// network prefix, which here is a single address): a plan that carried it
// would promise a jail that cannot start, so it is left behind with the
// start's own reason.
void CarryAddresses(Plan& plan, const std::string& key, std::string_view value) {
  // Only an entry holding '|' is checked with model::Alias; others are appended as written, in
  // their original order.
  const bool inet = key == "ip4.addr";
  auto& list = inet ? plan.definition.ip4 : plan.definition.ip6;
  for (std::string& item : SplitList(value)) {
    if (item.find('|') != std::string::npos) {
      if (auto alias = model::Alias(item, inet ? "inet" : "inet6"); !alias) {
        plan.not_carried.push_back(key + "=" + item + " (a start refuses it: " + alias.error().message() + ")");
        continue;
      }
    }
    list.push_back(std::move(item));
  }
}

}  // namespace

// Must run after every parameter has been carried, since it inspects the finished definition. An
// "ip4.addr=" whose list is empty gives the jail no address, so it raises no warning; the warning
// is added at most once.
void WarnWhenNoAddressIsCarried(Plan& plan, const std::vector<Param>& params) {
  const model::JailDefinition& definition = plan.definition;
  if (definition.vnet || !definition.ip4.empty() || !definition.ip6.empty()) return;
  for (const Param& p : params) {
    if ((p.key == "ip4.addr" || p.key == "ip6.addr") && !SplitList(p.value).empty()) {
      plan.warnings.push_back(kNoAddressWarning);
      return;
    }
  }
}

std::string Param::Text() const { return value.empty() ? key : key + "=" + value; }

// Trailing newlines are dropped first so they are not parsed as empty lines. The name is compared
// after unquoting, so name="web" matches "web"; the first matching line wins.
base::Result<std::vector<Param>> OneJail(std::string_view output, std::string_view name) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::vector<Param> params = ParseLine(output.substr(start, end - start));
    start = end + 1;
    for (const Param& p : params) {
      if (p.key == "name" && p.value == name) return params;
    }
  }
  return base::Errorf("does not define a jail named {}", base::Quote(name));
}

// Branch order decides the outcome: a parameter that misses its branch's value test falls through
// to the later tests and, failing them, is listed verbatim. For example, allow.mount=false sets
// nothing and appears as "allow.mount=false", and vnet=inherit is listed too.
void Carry(Plan& plan, const Param& p) {
  JailDefinition& definition = plan.definition;
  const std::string& k = p.key;
  if (k == "name") {
    definition.name = p.value;
  } else if (k == "path") {
    definition.root = p.value;
  } else if (k == "host.hostname") {
    definition.hostname = p.value;
  } else if (k == "ip4.addr" || k == "ip6.addr") {
    CarryAddresses(plan, k, p.value);
  } else if (k == "vnet" && (p.value.empty() || p.value == "new")) {
    definition.vnet = true;
  } else if (k == "persist") {
    // A definition is always persistent.
  } else if ((k == "exec.start" || k == "exec.stop") && !p.value.empty()) {
    CarryCommand(plan, p, k == "exec.start" ? &JailDefinition::exec_start : &JailDefinition::exec_stop);
  } else if (k == "mount.devfs" && p.value.empty()) {
    // A bare mount.devfs becomes a devfs mount at /dev; any value, even "true", falls through and
    // is listed instead.
    definition.mounts.push_back({.type = "devfs", .source = "", .target = "/dev", .read_only = false});
  } else if (auto field = IntParam(k)) {
    if (auto n = ParseInt(p.value)) {
      definition.*field = *n;
    } else {
      plan.not_carried.push_back(p.Text() + " (not a number)");
    }
  } else if (auto flag = AllowParam(k); flag && (p.value.empty() || p.value == "true" || p.value == "1")) {
    definition.*flag = true;
  } else {
    plan.not_carried.push_back(p.Text());
  }
}

// "/usr/sbin/service nginx start" gives three words; "service nginx start" is refused because its
// first word is not absolute, and "/bin/echo $HOME" because of '$'.
std::optional<std::vector<std::string>> ArgvOf(std::string_view command) {
  if (command.find_first_of(kNotPlain) != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words = base::Fields(command);
  if (words.empty() || words.front().front() != '/') return std::nullopt;
  return words;
}

// " a, ,b " gives {"a", "b"}.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string item = base::TrimSpace(piece);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// Items are compared untrimmed and whole: in "rw, ro" the item is " ro", which does not match
// "ro", and "rox" never counts as "ro".
bool HasOption(std::string_view options, std::string_view option) {
  for (const std::string& item : base::Split(options, ",")) {
    if (item == option) return true;
  }
  return false;
}

// A linear search of kAllows; nullptr for an unknown key lets Carry test the result in its
// if-initializer.
bool JailDefinition::*AllowParam(std::string_view key) {
  for (const auto& [name, flag] : kAllows) {
    if (name == key) return flag;
  }
  return nullptr;
}

// The same search over kInts, with nullptr for a key that is not an integer parameter.
std::optional<int64_t> JailDefinition::*IntParam(std::string_view key) {
  for (const auto& [name, field] : kInts) {
    if (name == key) return field;
  }
  return nullptr;
}

// Names come out in kAllows order, whatever order the configuration set them in.
std::vector<std::string> Privileges(const JailDefinition& definition) {
  std::vector<std::string> names;
  for (const auto& [name, flag] : kAllows) {
    if (definition.*flag) names.emplace_back(name);
  }
  return names;
}

}  // namespace tarnwick::importer
