/*
 * Checks how a jail definition becomes the ordered list of kernel jail parameters. Addresses lose
 * their "iface|" prefix and prefix length and are joined with commas. Booleans become "true", vnet
 * becomes "new", and the allow flags are sorted by parameter name. The AllowFlags table is checked
 * against the definition's JSON keys and against AllowParams.
 */
#include "host/jail/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnwick::host::jail {
namespace {

// The smallest definition: only name and root, which become "name" and "path".
model::JailDefinition minimal() {
  model::JailDefinition s;
  s.name = "web";
  s.root = "/j/web";
  return s;
}

// Keeps only parameter names, so an order check ignores the values.
std::vector<std::string> names(const std::vector<Param>& ps) {
  std::vector<std::string> out;
  for (const Param& p : ps) out.push_back(p.name);
  return out;
}

TEST(DefinitionToParams, OnlyNameAndRootGiveTwoParameters) {
  EXPECT_EQ(DefinitionToParams(minimal()), (std::vector<Param>{{"name", "web"}, {"path", "/j/web"}}));
}

TEST(DefinitionToParams, FullDefinitionKeepsTheKernelOrder) {
  model::JailDefinition s = minimal();
  s.hostname = "web.example";
  s.persist = true;
  s.vnet = true;
  // "em0|" and "/32" are stripped, an address without an interface passes as is, and ip6 drops its
  // "/64". Allow flags set in any order come out after the addresses, sorted by name.
  s.ip4 = {"em0|192.0.2.10/32", "192.0.2.11"};
  s.ip6 = {"2001:db8::5/64"};
  s.allow_vmm = true;
  s.allow_mount = true;
  s.allow_chflags = true;
  s.sysvmsg = "new";
  s.sysvshm = "disable";
  s.enforce_statfs = 0;
  s.children_max = -1;
  s.devfs_ruleset = 4;
  EXPECT_EQ(DefinitionToParams(s), (std::vector<Param>{
                                 {"name", "web"},
                                 {"path", "/j/web"},
                                 {"host.hostname", "web.example"},
                                 {"persist", "true"},
                                 {"vnet", "new"},
                                 {"ip4.addr", "192.0.2.10,192.0.2.11"},
                                 {"ip6.addr", "2001:db8::5"},
                                 {"allow.chflags", "true"},
                                 {"allow.mount", "true"},
                                 {"allow.vmm", "true"},
                                 {"sysvmsg", "new"},
                                 {"sysvshm", "disable"},
                                 {"enforce_statfs", "0"},
                                 {"children.max", "-1"},
                                 {"devfs_ruleset", "4"},
                             }));
}

TEST(DefinitionToParams, AddressesKeepEmptyElementsAndOrder) {
  model::JailDefinition s = minimal();
  s.ip4 = {"", "lo0|127.0.0.2", "x|"};
  EXPECT_EQ(DefinitionToParams(s).back(), (Param{"ip4.addr", ",127.0.0.2,"}));
}

// The flags are set in an order unlike the expected one, so the equality check proves AllowParams
// sorts them. A definition with no flags gives no allow parameters at all.
TEST(AllowParams, AllNineteenSortedByName) {
  model::JailDefinition s = minimal();
  for (bool* f : {&s.allow_mlock, &s.allow_sysvipc, &s.allow_raw_sockets, &s.allow_socket_af, &s.allow_chflags,
                  &s.allow_quotas, &s.allow_set_hostname, &s.allow_reserved_ports, &s.allow_mount,
                  &s.allow_mount_devfs, &s.allow_mount_nullfs, &s.allow_mount_tmpfs, &s.allow_mount_fdescfs,
                  &s.allow_mount_procfs, &s.allow_mount_linprocfs, &s.allow_mount_linsysfs, &s.allow_mount_zfs,
                  &s.allow_vmm, &s.allow_nfsd}) {
    *f = true;
  }
  EXPECT_EQ(names(detail::AllowParams(s)),
            (std::vector<std::string>{"allow.chflags", "allow.mlock", "allow.mount", "allow.mount.devfs",
                                      "allow.mount.fdescfs", "allow.mount.linprocfs", "allow.mount.linsysfs",
                                      "allow.mount.nullfs", "allow.mount.procfs", "allow.mount.tmpfs",
                                      "allow.mount.zfs", "allow.nfsd", "allow.quotas", "allow.raw_sockets",
                                      "allow.reserved_ports", "allow.set_hostname", "allow.socket_af",
                                      "allow.sysvipc", "allow.vmm"}));
  for (const Param& p : detail::AllowParams(s)) EXPECT_EQ(p.value, "true");
  EXPECT_TRUE(detail::AllowParams(minimal()).empty());
}

TEST(AllowFlags, TableMatchesTheDefinitionsKeys) {
  ASSERT_EQ(detail::AllowFlags().size(), 19u);
  for (const detail::AllowFlag& flag : detail::AllowFlags()) {
    model::JailDefinition s = minimal();
    // flag.field is a pointer to a bool member. Setting exactly one flag proves that its JSON key
    // reads true and that it yields only its own parameter.
    s.*flag.field = true;
    const base::json::Value json = s.ToJson();
    const base::json::Value* v = json.Find(flag.json_key);
    ASSERT_NE(v, nullptr) << flag.json_key;
    EXPECT_TRUE(v->is_bool() && v->as_bool()) << flag.json_key;
    EXPECT_EQ(detail::AllowParams(s), (std::vector<Param>{{std::string(flag.param), "true"}}));
  }
}

}  // namespace
}  // namespace tarnwick::host::jail
