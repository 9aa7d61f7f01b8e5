/*
 * Validates a jail definition and its mounts and converts both to and from JSON. Decode fills a
 * definition key by key from a JSON object; Validate then checks the name, root, IPC modes,
 * enforce_statfs, each mount and both commands, returning the first failure wrapped with the jail
 * name. ToJson writes the same keys Decode reads, in the same order, leaving out those that are
 * empty, false or unset. The rules rest on anchored patterns and small fixed value sets.
 */
#include "model/jail_definition.h"

#include <re2/re2.h>

#include <array>
#include <string_view>

#include "base/text.h"

namespace tarnwick::model {

namespace json = base::json;
using base::Quote;

namespace {

// Built once, before any caller runs, in this order; read-only afterwards.
const std::array<std::string_view, 4> kIPCModes = {"", "inherit", "new", "disable"};
// Only these two mount types pass JailMount::Validate.
const std::array<std::string_view, 2> kMountTypes = {"nullfs", "devfs"};

// A letter or digit, then letters, digits, "_", "." or "-". RE2's "$"
// matches only at the very end, so a trailing newline fails.
const RE2& JailNamePattern() {
  // Anchored at both ends, so the partial match in ValidJailName still checks the whole name; an
  // empty name fails because a first character is required.
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
  return pattern;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  // A linear scan; the sets hold at most four values.
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Whether a slash-separated path has an element that is exactly "..".
bool HasDotDot(std::string_view path) {
  // Splits on each "/" in turn: "/a/../b" yields the elements "", "a" and "..", so it returns
  // true, while "/a/..b" has no element equal to ".." and returns false; the last element runs to
  // the end of the text.
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// An empty path is not absolute.
bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

bool ValidJailName(std::string_view name) { return RE2::PartialMatch(name, JailNamePattern()); }

base::Error JailMount::Validate() const {
  // Checks run in order and stop at the first failure; only nullfs needs a source, so a devfs
  // mount may leave it empty.
  if (!OneOf(kMountTypes, type)) return base::Errorf("type {} (want nullfs or devfs)", Quote(type));
  if (!IsAbsolute(target)) return base::Errorf("target {} must be an absolute in-jail path", Quote(target));
  if (HasDotDot(target)) return base::Errorf("target {} must not contain ..", Quote(target));
  if (type == "nullfs" && source.empty()) return base::Errorf("nullfs mount needs a source host path");
  return {};
}

json::Value JailMount::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("type", type);
  // source and readOnly are written only when not empty and when true.
  v.SetIf(!source.empty(), "source", source);
  v.Set("target", target);
  v.SetIf(read_only, "readOnly", read_only);
  return v;
}

base::Error JailMount::Decode(const json::Value& v, JailMount& out) {
  // Reads each of the four keys into `out` in turn and returns the reader's error once all have
  // been tried.
  json::ObjectReader r(v);
  r.Text("type", out.type);
  r.Text("source", out.source);
  r.Text("target", out.target);
  r.Bool("readOnly", out.read_only);
  return r.error();
}

base::Error ValidateCommand(const std::vector<std::string>& argv) {
  // An empty argv means no command and is accepted.
  if (argv.empty()) return {};
  if (argv.size() > kMaxCommandArgs) return base::Errorf("more than {} arguments", kMaxCommandArgs);
  const std::string& program = argv.front();
  if (!IsAbsolute(program)) return base::Errorf("program {} must be an absolute path inside the jail", Quote(program));
  if (HasDotDot(program)) return base::Errorf("program {} must not contain ..", Quote(program));
  // The length and NUL check covers the program path too, since it is argv[0].
  for (const std::string& arg : argv) {
    if (arg.size() > kMaxCommandArgBytes || base::ContainsNUL(arg)) {
      return base::Errorf("an argument is longer than {} bytes or contains NUL", kMaxCommandArgBytes);
    }
  }
  return {};
}

base::Error JailDefinition::Validate() const {
  if (!ValidJailName(name)) return base::Errorf("jailspec: invalid name {}", Quote(name));
  if (!IsAbsolute(root)) return base::Errorf("jailspec {}: root must be an absolute path", Quote(name));
  const std::pair<std::string_view, const std::string*> ipc[] = {
      {"sysvmsg", &sysvmsg}, {"sysvsem", &sysvsem}, {"sysvshm", &sysvshm}};
  // kIPCModes holds the empty string, so an IPC mode left unset passes; any other text must be
  // inherit, new or disable.
  for (const auto& [key, value] : ipc) {
    if (!OneOf(kIPCModes, *value)) {
      return base::Errorf("jailspec {}: {} = {} (want inherit|new|disable)", Quote(name), key, Quote(*value));
    }
  }
  // Read as unsigned, so a negative value is out of range too.
  if (enforce_statfs && static_cast<uint64_t>(*enforce_statfs) > 2) {
    return base::Errorf("jailspec {}: enforceStatfs must be 0, 1 or 2", Quote(name));
  }
  // The mount's index is added to its error, so the first bad mount is named by position, counting
  // from 0.
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (base::Error err = mounts[i].Validate()) return base::Wrapf(err, "jailspec {}: mount {}", Quote(name), i);
  }
  // execStart is checked before execStop; the first failing check decides the error returned.
  if (base::Error err = ValidateCommand(exec_start)) return base::Wrapf(err, "jailspec {}: execStart", Quote(name));
  if (base::Error err = ValidateCommand(exec_stop)) return base::Wrapf(err, "jailspec {}: execStop", Quote(name));
  return {};
}

json::Value JailDefinition::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("name", name);
  v.Set("root", root);
  v.SetIf(!hostname.empty(), "hostname", hostname);
  // name, root and persist are always written; the other fields only when set.
  v.Set("persist", persist);
  v.SetIf(vnet, "vnet", vnet);
  v.SetIf(!ip4.empty(), "ip4", json::Value::StringArray(ip4));
  v.SetIf(!ip6.empty(), "ip6", json::Value::StringArray(ip6));
  if (!mounts.empty()) {
    json::Value list = json::Value::Array();
    for (const JailMount& m : mounts) list.Push(m.ToJson());
    v.Set("mounts", std::move(list));
  }
  const std::pair<const char*, bool> flags[] = {
      {"allowMlock", allow_mlock},
      {"allowSysvipc", allow_sysvipc},
      {"allowRawSockets", allow_raw_sockets},
      {"allowSocketAf", allow_socket_af},
      {"allowChflags", allow_chflags},
      {"allowQuotas", allow_quotas},
      {"allowSetHostname", allow_set_hostname},
      {"allowReservedPorts", allow_reserved_ports},
      {"allowMount", allow_mount},
      {"allowMountDevfs", allow_mount_devfs},
      {"allowMountNullfs", allow_mount_nullfs},
      {"allowMountTmpfs", allow_mount_tmpfs},
      {"allowMountFdescfs", allow_mount_fdescfs},
      {"allowMountProcfs", allow_mount_procfs},
      {"allowMountLinprocfs", allow_mount_linprocfs},
      {"allowMountLinsysfs", allow_mount_linsysfs},
      {"allowMountZfs", allow_mount_zfs},
      {"allowVmm", allow_vmm},
      {"allowNfsd", allow_nfsd},
  };
  // Each allow flag appears only when true; a false flag leaves its key out.
  for (const auto& [key, on] : flags) v.SetIf(on, key, true);
  v.SetIf(!sysvmsg.empty(), "sysvmsg", sysvmsg);
  v.SetIf(!sysvsem.empty(), "sysvsem", sysvsem);
  v.SetIf(!sysvshm.empty(), "sysvshm", sysvshm);
  // An optional integer is written whenever it holds a value, even 0, since the test is on
  // presence, not value.
  if (enforce_statfs) v.Set("enforceStatfs", *enforce_statfs);
  if (children_max) v.Set("childrenMax", *children_max);
  if (secure_level) v.Set("secureLevel", *secure_level);
  if (devfs_ruleset) v.Set("devfsRuleset", *devfs_ruleset);
  v.SetIf(!exec_start.empty(), "execStart", json::Value::StringArray(exec_start));
  v.SetIf(!exec_stop.empty(), "execStop", json::Value::StringArray(exec_stop));
  return v;
}

base::Error JailDefinition::Decode(const json::Value& v, JailDefinition& out) {
  // Reads every key in the order ToJson writes them and returns the reader's error at the end; IPC
  // modes and optional integers read here are checked only by Validate.
  json::ObjectReader r(v);
  r.Text("name", out.name);
  r.Text("root", out.root);
  r.Text("hostname", out.hostname);
  r.Bool("persist", out.persist);
  r.Bool("vnet", out.vnet);
  r.TextList("ip4", out.ip4);
  r.TextList("ip6", out.ip6);
  r.RecordList("mounts", out.mounts, JailMount::Decode);
  r.Bool("allowMlock", out.allow_mlock);
  r.Bool("allowSysvipc", out.allow_sysvipc);
  r.Bool("allowRawSockets", out.allow_raw_sockets);
  r.Bool("allowSocketAf", out.allow_socket_af);
  r.Bool("allowChflags", out.allow_chflags);
  r.Bool("allowQuotas", out.allow_quotas);
  r.Bool("allowSetHostname", out.allow_set_hostname);
  r.Bool("allowReservedPorts", out.allow_reserved_ports);
  r.Bool("allowMount", out.allow_mount);
  r.Bool("allowMountDevfs", out.allow_mount_devfs);
  r.Bool("allowMountNullfs", out.allow_mount_nullfs);
  r.Bool("allowMountTmpfs", out.allow_mount_tmpfs);
  r.Bool("allowMountFdescfs", out.allow_mount_fdescfs);
  r.Bool("allowMountProcfs", out.allow_mount_procfs);
  r.Bool("allowMountLinprocfs", out.allow_mount_linprocfs);
  r.Bool("allowMountLinsysfs", out.allow_mount_linsysfs);
  r.Bool("allowMountZfs", out.allow_mount_zfs);
  r.Bool("allowVmm", out.allow_vmm);
  r.Bool("allowNfsd", out.allow_nfsd);
  r.Text("sysvmsg", out.sysvmsg);
  r.Text("sysvsem", out.sysvsem);
  r.Text("sysvshm", out.sysvshm);
  r.OptInt("enforceStatfs", out.enforce_statfs);
  r.OptInt("childrenMax", out.children_max);
  r.OptInt("secureLevel", out.secure_level);
  r.OptInt("devfsRuleset", out.devfs_ruleset);
  r.TextList("execStart", out.exec_start);
  r.TextList("execStop", out.exec_stop);
  return r.error();
}

}  // namespace tarnwick::model
