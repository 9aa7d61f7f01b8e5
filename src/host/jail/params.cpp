#include "host/jail/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "host/jail/alias.h"

namespace tarnwick::hostsys::jail {
namespace {

constexpr AllowFlag kAllowFlags[] = {
    {&domain::JailSpec::allow_mlock, "allowMlock", "allow.mlock"},
    {&domain::JailSpec::allow_sysvipc, "allowSysvipc", "allow.sysvipc"},
    {&domain::JailSpec::allow_raw_sockets, "allowRawSockets", "allow.raw_sockets"},
    {&domain::JailSpec::allow_socket_af, "allowSocketAf", "allow.socket_af"},
    {&domain::JailSpec::allow_chflags, "allowChflags", "allow.chflags"},
    {&domain::JailSpec::allow_quotas, "allowQuotas", "allow.quotas"},
    {&domain::JailSpec::allow_set_hostname, "allowSetHostname", "allow.set_hostname"},
    {&domain::JailSpec::allow_reserved_ports, "allowReservedPorts", "allow.reserved_ports"},
    {&domain::JailSpec::allow_mount, "allowMount", "allow.mount"},
    {&domain::JailSpec::allow_mount_devfs, "allowMountDevfs", "allow.mount.devfs"},
    {&domain::JailSpec::allow_mount_nullfs, "allowMountNullfs", "allow.mount.nullfs"},
    {&domain::JailSpec::allow_mount_tmpfs, "allowMountTmpfs", "allow.mount.tmpfs"},
    {&domain::JailSpec::allow_mount_fdescfs, "allowMountFdescfs", "allow.mount.fdescfs"},
    {&domain::JailSpec::allow_mount_procfs, "allowMountProcfs", "allow.mount.procfs"},
    {&domain::JailSpec::allow_mount_linprocfs, "allowMountLinprocfs", "allow.mount.linprocfs"},
    {&domain::JailSpec::allow_mount_linsysfs, "allowMountLinsysfs", "allow.mount.linsysfs"},
    {&domain::JailSpec::allow_mount_zfs, "allowMountZfs", "allow.mount.zfs"},
    {&domain::JailSpec::allow_vmm, "allowVmm", "allow.vmm"},
    {&domain::JailSpec::allow_nfsd, "allowNfsd", "allow.nfsd"},
};

void appendText(std::vector<Param>& out, const char* name, const std::string& value) {
  if (!value.empty()) out.push_back({name, value});
}

void appendInt(std::vector<Param>& out, const char* name, const std::optional<int64_t>& value) {
  if (value) out.push_back({name, fmt::format("{}", *value)});
}

void appendAddrs(std::vector<Param>& out, const char* name, const std::vector<std::string>& entries) {
  if (!entries.empty()) out.push_back({name, base::Join(jailAddrs(entries), ",")});
}

}  // namespace

std::span<const AllowFlag> allowFlags() { return kAllowFlags; }

std::vector<Param> allowParams(const domain::JailSpec& spec) {
  std::vector<Param> out;
  for (const AllowFlag& flag : kAllowFlags) {
    if (spec.*flag.field) out.push_back({std::string(flag.param), "true"});
  }
  std::sort(out.begin(), out.end(), [](const Param& a, const Param& b) { return a.name < b.name; });
  return out;
}

std::vector<Param> SpecToParams(const domain::JailSpec& spec) {
  std::vector<Param> out;
  out.push_back({"name", spec.name});
  out.push_back({"path", spec.root});
  appendText(out, "host.hostname", spec.hostname);
  if (spec.persist) out.push_back({"persist", "true"});
  if (spec.vnet) out.push_back({"vnet", "new"});
  appendAddrs(out, "ip4.addr", spec.ip4);
  appendAddrs(out, "ip6.addr", spec.ip6);
  for (Param& p : allowParams(spec)) out.push_back(std::move(p));
  appendText(out, "sysvmsg", spec.sysvmsg);
  appendText(out, "sysvsem", spec.sysvsem);
  appendText(out, "sysvshm", spec.sysvshm);
  appendInt(out, "enforce_statfs", spec.enforce_statfs);
  appendInt(out, "children.max", spec.children_max);
  appendInt(out, "securelevel", spec.secure_level);
  appendInt(out, "devfs_ruleset", spec.devfs_ruleset);
  return out;
}

}  // namespace tarnwick::hostsys::jail
