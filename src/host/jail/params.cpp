/*
 * Turns a jail definition into the ordered list of named text values sent to the kernel.
 * DefinitionToParams appends fixed fields first, then the set permission flags from AllowParams,
 * then optional text and integer fields through small append helpers that drop empty or absent
 * values. kAllowFlags ties each boolean member pointer of the definition to its JSON key and
 * kernel parameter name. AllowFlags exposes that table without copying it, and AllowParams reads
 * each flag through its member pointer.
 */
#include "host/jail/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "model/address_entry.h"

namespace tarnwick::host::jail {
namespace {

// Entry order follows the definition's fields, not the output order, since AllowParams sorts what
// it collects by parameter name.
constexpr detail::AllowFlag kAllowFlags[] = {
    {&model::JailDefinition::allow_mlock, "allowMlock", "allow.mlock"},
    {&model::JailDefinition::allow_sysvipc, "allowSysvipc", "allow.sysvipc"},
    {&model::JailDefinition::allow_raw_sockets, "allowRawSockets", "allow.raw_sockets"},
    {&model::JailDefinition::allow_socket_af, "allowSocketAf", "allow.socket_af"},
    {&model::JailDefinition::allow_chflags, "allowChflags", "allow.chflags"},
    {&model::JailDefinition::allow_quotas, "allowQuotas", "allow.quotas"},
    {&model::JailDefinition::allow_set_hostname, "allowSetHostname", "allow.set_hostname"},
    {&model::JailDefinition::allow_reserved_ports, "allowReservedPorts", "allow.reserved_ports"},
    {&model::JailDefinition::allow_mount, "allowMount", "allow.mount"},
    {&model::JailDefinition::allow_mount_devfs, "allowMountDevfs", "allow.mount.devfs"},
    {&model::JailDefinition::allow_mount_nullfs, "allowMountNullfs", "allow.mount.nullfs"},
    {&model::JailDefinition::allow_mount_tmpfs, "allowMountTmpfs", "allow.mount.tmpfs"},
    {&model::JailDefinition::allow_mount_fdescfs, "allowMountFdescfs", "allow.mount.fdescfs"},
    {&model::JailDefinition::allow_mount_procfs, "allowMountProcfs", "allow.mount.procfs"},
    {&model::JailDefinition::allow_mount_linprocfs, "allowMountLinprocfs", "allow.mount.linprocfs"},
    {&model::JailDefinition::allow_mount_linsysfs, "allowMountLinsysfs", "allow.mount.linsysfs"},
    {&model::JailDefinition::allow_mount_zfs, "allowMountZfs", "allow.mount.zfs"},
    {&model::JailDefinition::allow_vmm, "allowVmm", "allow.vmm"},
    {&model::JailDefinition::allow_nfsd, "allowNfsd", "allow.nfsd"},
};

// An empty string adds no entry, so the kernel keeps its own default for that parameter.
void AppendText(std::vector<Param>& out, const char* name, const std::string& value) {
  if (!value.empty()) out.push_back({name, value});
}

// Zero is still sent: a present value of 0 becomes "0". Only an absent value adds nothing.
void AppendInt(std::vector<Param>& out, const char* name, const std::optional<int64_t>& value) {
  if (value) out.push_back({name, fmt::format("{}", *value)});
}

// The entries pass through model::JailAddrs and are joined with commas into one value. An empty
// list adds no entry.
void AppendAddrs(std::vector<Param>& out, const char* name, const std::vector<std::string>& entries) {
  if (!entries.empty()) out.push_back({name, base::Join(model::JailAddrs(entries), ",")});
}

}  // namespace

namespace detail {

std::span<const AllowFlag> AllowFlags() { return kAllowFlags; }

std::vector<Param> AllowParams(const model::JailDefinition& definition) {
  std::vector<Param> out;
  for (const AllowFlag& flag : kAllowFlags) {
    // The member pointer picks this flag's bool out of the definition. Only set flags produce an
    // entry, and each has the value "true".
    if (definition.*flag.field) out.push_back({std::string(flag.param), "true"});
  }
  // With allow_socket_af and allow_chflags both set, the table yields socket_af first, but the
  // sort puts "allow.chflags" before "allow.socket_af". "allow.mount" sorts before
  // "allow.mount.devfs" because it is a prefix of it.
  std::sort(out.begin(), out.end(), [](const Param& a, const Param& b) { return a.name < b.name; });
  return out;
}

}  // namespace detail

std::vector<Param> DefinitionToParams(const model::JailDefinition& definition) {
  std::vector<Param> out;
  // Unlike the optional fields, name and path are pushed even when their strings are empty.
  out.push_back({"name", definition.name});
  out.push_back({"path", definition.root});
  AppendText(out, "host.hostname", definition.hostname);
  if (definition.persist) out.push_back({"persist", "true"});
  // vnet is sent with the value "new", not "true".
  if (definition.vnet) out.push_back({"vnet", "new"});
  AppendAddrs(out, "ip4.addr", definition.ip4);
  AppendAddrs(out, "ip6.addr", definition.ip6);
  for (Param& p : detail::AllowParams(definition)) out.push_back(std::move(p));
  AppendText(out, "sysvmsg", definition.sysvmsg);
  AppendText(out, "sysvsem", definition.sysvsem);
  AppendText(out, "sysvshm", definition.sysvshm);
  AppendInt(out, "enforce_statfs", definition.enforce_statfs);
  AppendInt(out, "children.max", definition.children_max);
  AppendInt(out, "securelevel", definition.secure_level);
  AppendInt(out, "devfs_ruleset", definition.devfs_ruleset);
  return out;
}

}  // namespace tarnwick::host::jail
