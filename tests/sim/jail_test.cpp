#include "sim/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "sim/kernel.h"
#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::sim {
namespace {

using testutil::Params;
using testutil::SimTest;

class JailsTest : public SimTest {};

std::string Msg() { return platform::jail_errmsg; }

TEST_F(JailsTest, JidsIncreaseAndAreNotReused) {
  EXPECT_EQ(Persistent("web"), 1);
  EXPECT_EQ(Persistent("db"), 2);
  ASSERT_EQ(jails().jail_remove(1), 0);
  EXPECT_EQ(Persistent("web"), 3);
  EXPECT_EQ(jails().jail_getid("web"), 3);
  EXPECT_EQ(jails().jail_getid("2"), 2);
  // "0" is the host; digits are always a jail id, with the kernel's text.
  EXPECT_EQ(jails().jail_getid("0"), 0);
  EXPECT_EQ(jails().jail_getid("7"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Msg(), "jail 7 not found");
}

TEST_F(JailsTest, KernelRefusalsCarryErrnoAndText) {
  ASSERT_EQ(Persistent("web"), 1);
  std::string file = Dir("roots") + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    int err;
    std::string text;
  } cases[] = {
      {{{"name", "web"}, {"path", Dir("other")}, {"persist", "true"}},
       EEXIST,
       "jail \"web\" already exists"},
      {{{"name", "x"}, {"path", tmp() + "/missing"}, {"persist", "true"}},
       ENOENT,
       "jail_set: No such file or directory"},
      {{{"name", "x"}, {"path", file}, {"persist", "true"}}, ENOTDIR, "jail_set: Not a directory"},
      {{{"name", "007"}, {"path", Dir("n")}, {"persist", "true"}},
       EINVAL,
       "name cannot be numeric (unless it is the jid)"},
      {{{"jid", "3"}, {"name", "12"}, {"path", Dir("n")}, {"persist", "true"}},
       EINVAL,
       "name cannot be numeric (unless it is the jid)"},
      {{{"name", "v"}, {"path", Dir("v")}, {"persist", "true"}, {"vnet", "new"},
        {"ip4.addr", "192.0.2.1"}},
       EINVAL,
       "vnet jails cannot have IP address restrictions"},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(Create(c.params), -1) << c.text;
    EXPECT_EQ(errno, c.err) << c.text;
    EXPECT_EQ(Msg(), c.text);
  }
  EXPECT_EQ(Create({{"host.hostname", "h"}}, platform::FB_JAIL_UPDATE), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Msg(), "update specified no jail");
}

// An update may not give path, vnet, ip4 or ip6 at all, whatever the value
// (the jail's own included): the kernel refuses them as it copies the
// values in, before it looks for the jail. The devfs_ruleset range is
// checked only once the jail is found.
TEST_F(JailsTest, UpdatesRefuseFixedParametersBeforeLookingForTheJail) {
  ASSERT_EQ(Persistent("web"), 1);
  const std::string root = Read().ByJid(1)->path;
  struct Case {
    std::string jail;
    std::pair<std::string, std::string> param;
    int err;
    std::string text;
  } cases[] = {
      {"web", {"path", root}, EINVAL, "path cannot be changed after creation"},
      {"web", {"path", Dir("elsewhere")}, EINVAL, "path cannot be changed after creation"},
      {"nope", {"path", root}, EINVAL, "path cannot be changed after creation"},
      {"web", {"vnet", "inherit"}, EINVAL, "vnet cannot be changed after creation"},
      {"web", {"vnet", "new"}, EINVAL, "vnet cannot be changed after creation"},
      {"nope", {"vnet", "inherit"}, EINVAL, "vnet cannot be changed after creation"},
      {"web", {"ip4", "inherit"}, EINVAL, "ip4 cannot be changed after creation"},
      {"web", {"ip6", "new"}, EINVAL, "ip6 cannot be changed after creation"},
      {"nope", {"host.hostname", "h"}, ENOENT, "jail \"nope\" not found"},
      {"nope", {"devfs_ruleset", "70000"}, ENOENT, "jail \"nope\" not found"},
      {"web", {"devfs_ruleset", "70000"}, EINVAL, "jail_set: Invalid argument"},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(Create({{"name", c.jail}, c.param}, platform::FB_JAIL_UPDATE), -1) << c.param.first;
    EXPECT_EQ(errno, c.err) << c.param.first;
    EXPECT_EQ(Msg(), c.text) << c.param.first;
  }
  EXPECT_EQ(Create({{"name", "web"}, {"devfs_ruleset", "4"}}, platform::FB_JAIL_UPDATE), 1);
}

// The kernel skips the clash check when both jails hold exactly one
// address of the family; otherwise a shared address clashes. Dying jails
// and jails with their own network stack never clash.
TEST_F(JailsTest, AddressClashRule) {
  struct Case {
    const char* what;
    const char* family;
    const char* addrs;
    const char* clash;  // null: created
  } cases[] = {
      {"single shares a single", "ip4.addr", "192.0.2.5", nullptr},
      {"a pair takes a single's", "ip4.addr", "192.0.2.5,192.0.2.6", "IPv4 addresses clash"},
      {"a single takes one of a pair's", "ip4.addr", "192.0.2.10", "IPv4 addresses clash"},
      {"disjoint pair", "ip4.addr", "192.0.2.20,192.0.2.21", nullptr},
      {"IPv6 single shares a single", "ip6.addr", "2001:db8::1", nullptr},
      {"IPv6 pair", "ip6.addr", "2001:db8::1,2001:db8::2", "IPv6 addresses clash"},
      {"a dying jail's pair is free", "ip4.addr", "192.0.2.30,192.0.2.31", nullptr},
      {"a vnet jail's pair is free", "ip4.addr", "192.0.2.40,192.0.2.41", nullptr},
  };
  ASSERT_GT(Persistent("single4", {{"ip4.addr", "192.0.2.5"}}), 0);
  ASSERT_GT(Persistent("pair4", {{"ip4.addr", "192.0.2.10,192.0.2.11"}}), 0);
  ASSERT_GT(Persistent("single6", {{"ip6.addr", "2001:db8::1"}}), 0);
  int dying = Persistent("dying", {{"ip4.addr", "192.0.2.30,192.0.2.31"}});
  ASSERT_GT(dying, 0);
  Update([&](State& st) { st.ByJid(dying)->hold = true; });
  ASSERT_EQ(jails().jail_remove(dying), 0);
  Update([](State& st) {
    JailRec j;
    j.jid = 50;
    j.name = "vnet";
    j.path = "/";
    j.params = {{"persist", "true"}, {"vnet", "new"}, {"ip4.addr", "192.0.2.40,192.0.2.41"}};
    st.jails.push_back(j);
  });
  int n = 0;
  for (const Case& c : cases) {
    errno = 0;
    int jid = Persistent("j" + std::to_string(n++), {{c.family, c.addrs}});
    if (c.clash) {
      EXPECT_EQ(jid, -1) << c.what;
      EXPECT_EQ(errno, EADDRINUSE) << c.what;
      EXPECT_EQ(Msg(), c.clash) << c.what;
    } else {
      EXPECT_GT(jid, 0) << c.what << ": " << Msg();
    }
  }
  // An update is checked against the others, not itself.
  EXPECT_GT(
      Create({{"name", "pair4"}, {"ip4.addr", "192.0.2.11,192.0.2.10"}}, platform::FB_JAIL_UPDATE), 0);
  EXPECT_EQ(
      Create({{"name", "pair4"}, {"ip4.addr", "192.0.2.11,192.0.2.20"}}, platform::FB_JAIL_UPDATE),
      -1);
  EXPECT_EQ(Msg(), "IPv4 addresses clash");
}

// Values the kernel refuses as it copies them in, or against the parent
// (the host's securelevel is -1 and its children.max 999999): an errno and,
// but for the address limit, no text of the kernel's own.
TEST_F(JailsTest, KernelValueChecks) {
  // The limit is 255 of each family: 255 pass, 256 do not.
  std::string most, many, most6, many6;
  for (int i = 1; i <= 256; ++i) {
    if (i == 256) most = many, most6 = many6;
    many += (many.empty() ? "" : ",") + fmt::format("10.0.{}.{}", i / 200, i % 200 + 1);
    many6 += (many6.empty() ? "" : ",") + fmt::format("2001:db8::{:x}", i);
  }
  struct Case {
    Params params;
    int err;  // 0: created
    std::string text;
  } cases[] = {
      {{{"devfs_ruleset", "70000"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"devfs_ruleset", "-1"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"devfs_ruleset", "65535"}}, 0, ""},
      {{{"devfs_ruleset", "65536"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"enforce_statfs", "3"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"enforce_statfs", "-1"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"enforce_statfs", "0"}}, 0, ""},
      {{{"securelevel", "-7"}}, EPERM, "jail_set: Operation not permitted"},
      {{{"securelevel", "-1"}}, 0, ""},
      {{{"securelevel", "3"}}, 0, ""},
      {{{"ip4.addr", "0.0.0.0"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip4.addr", "10.1.1.2,255.255.255.255"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip6.addr", "::"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip4.addr", "10.1.1.1,10.1.1.1"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip4.addr", "10.1.1.3,10.1.1.4,10.1.1.3"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip6.addr", "2001:db8::7,2001:DB8::7"}}, EINVAL, "jail_set: Invalid argument"},
      {{{"ip4.addr", many}}, EINVAL, "too many IPv4 addresses"},
      {{{"ip4.addr", most}}, 0, ""},
      {{{"ip6.addr", many6}}, EINVAL, "too many IPv6 addresses"},
      {{{"ip6.addr", most6}}, 0, ""},
      {{{"children.max", "999999"}}, EPERM, "jail_set: Operation not permitted"},
      {{{"children.max", "999998"}}, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string what = c.params[0].first + "=" + c.params[0].second.substr(0, 40);
    errno = 0;
    int jid = Persistent("v" + std::to_string(n++), c.params);
    if (c.err == 0) {
      EXPECT_GT(jid, 0) << what << ": " << Msg();
      continue;
    }
    EXPECT_EQ(jid, -1) << what;
    EXPECT_EQ(errno, c.err) << what;
    EXPECT_EQ(Msg(), c.text) << what;
  }
  // An update is checked alike, and a child against its parent.
  int parent = Persistent("p", {{"securelevel", "2"}, {"children.max", "3"}});
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Create({{"name", "p"}, {"devfs_ruleset", "70000"}}, platform::FB_JAIL_UPDATE), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Persistent("p.c", {{"securelevel", "1"}}), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(Persistent("p.c", {{"children.max", "3"}}), -1);
  EXPECT_EQ(errno, EPERM);
  int child = Persistent("p.c", {{"securelevel", "2"}, {"children.max", "2"}});
  EXPECT_GT(child, 0) << Msg();
  EXPECT_EQ(Create({{"name", "p.c"}, {"securelevel", "0"}}, platform::FB_JAIL_UPDATE), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(JailsTest, NumericAndDottedNames) {
  // A numeric name without a jid asks for that jid.
  EXPECT_EQ(Persistent("7"), 7);
  EXPECT_EQ(Persistent("7"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Msg(), "jail \"7\" already exists");
  EXPECT_EQ(Persistent("web"), 8);
  // A dying jail's id is still taken.
  Update([](State& st) { st.ByJid(8)->hold = true; });
  ASSERT_EQ(jails().jail_remove(8), 0);
  EXPECT_EQ(Persistent("8"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Msg(), "jail 8 already exists");

  // A dotted name needs its parent. The limit on jails is counted from the
  // caller, the host, upward: the parent's own children.max (0 here) bounds
  // only the jails made from inside it, so the host's creation goes on to
  // the address checks.
  EXPECT_EQ(Persistent("a.b"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Msg(), "jail \"a\" not found");
  int a = Persistent("a", {{"ip4.addr", "192.0.2.1,192.0.2.2"}});
  ASSERT_GT(a, 0);
  EXPECT_EQ(Persistent("a.b", {{"ip4.addr", "192.0.2.3"}}), -1);
  EXPECT_EQ(errno, EPERM);
  // The clash walk reaches the parent: one of its two addresses is taken.
  EXPECT_EQ(Persistent("a.b", {{"ip4.addr", "192.0.2.2"}}), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(Msg(), "IPv4 addresses clash");
  int child = Persistent("a.b");
  ASSERT_GT(child, 0);
  EXPECT_EQ(jails().jail_getid("a.b"), child);
  EXPECT_GT(Persistent("a.c"), 0);
  State st = Read();
  EXPECT_EQ(*st.ByJid(child)->Param("parent"), std::to_string(a));
  // Removing the parent removes the child.
  ASSERT_EQ(jails().jail_remove(a), 0);
  EXPECT_EQ(jails().jail_getid("a.b"), -1);
}

TEST_F(JailsTest, JidsWrapAfterTheKernelsMaximum) {
  ASSERT_EQ(Persistent("one"), 1);
  Update([](State& st) { st.next_jid = 999999; });
  EXPECT_EQ(Persistent("last"), 999999);
  // 1 is taken: the next free one after it.
  EXPECT_EQ(Persistent("wrapped"), 2);
}

TEST_F(JailsTest, RemovingADyingJailSucceeds) {
  ASSERT_EQ(Persistent("web"), 1);
  Update([](State& st) { st.ByJid(1)->hold = true; });
  ASSERT_EQ(jails().jail_remove(1), 0);
  EXPECT_EQ(jails().jail_remove(1), 0);
  EXPECT_EQ(jails().jail_remove(99), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(JailsTest, ImportAndInitRefusals) {
  struct Case {
    const char* name;
    const char* value;
    int err;
    std::string text;
  } cases[] = {
      {"exec.start", "/bin/sh", ENOENT, "unknown parameter: exec.start"},
      {"ip4.addr", "192.0.2.1,nope", EINVAL, "ip4.addr: not an IPv4 address: nope"},
      {"ip6.addr", "192.0.2.1", EINVAL, "ip6.addr: not an IPv6 address: 192.0.2.1"},
      {"persist", "maybe", EINVAL, "persist: unknown boolean value \"maybe\""},
      {"securelevel", "1x", EINVAL, "securelevel: non-integer value \"1x\""},
      {"sysvshm", "shared", EINVAL, "sysvshm: unknown jailsys value \"shared\""},
  };
  for (const Case& c : cases) {
    platform::jailparam jp{};
    int rc = jails().jailparam_init(&jp, c.name);
    if (rc == 0) rc = jails().jailparam_import(&jp, c.value);
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(Msg(), c.text);
    jails().jailparam_free(&jp, 1);
  }
}

TEST_F(JailsTest, ANewJailMustPersistOrAttach) {
  EXPECT_EQ(Create({{"name", "brief"}, {"path", Dir("roots/brief")}}), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Msg(), "new jail must persist or attach");
  EXPECT_EQ(jails().jail_getid("brief"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Msg(), "jail \"brief\" not found");
  // "nopersist" on an empty running jail removes it.
  ASSERT_GT(Persistent("web"), 0);
  EXPECT_GT(Create({{"name", "web"}, {"nopersist", "true"}}, platform::FB_JAIL_UPDATE), 0);
  EXPECT_EQ(jails().jail_getid("web"), -1);
}

// The walk of the kernel reader: lastjid raw, all jails with FB_JAIL_DYING.
struct Walked {
  int jid;
  std::string name;
  std::string path;
  std::string host;
  int dying;
  std::vector<std::string> ip4;
};

std::vector<Walked> Walk(platform::Jails& jails, int flags, int* end_errno) {
  const char* names[] = {"lastjid", "jid", "name", "path", "host.hostname", "dying", "ip4.addr"};
  platform::jailparam jp[7] = {};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(jails.jailparam_init(&jp[i], names[i]), 0) << names[i];
  std::vector<Walked> out;
  int last = 0;
  for (;;) {
    int key = last;
    EXPECT_EQ(jails.jailparam_import_raw(&jp[0], &key, sizeof key), 0);
    int jid = jails.jailparam_get(jp, 7, flags);
    jp[0].jp_value = nullptr;
    if (jid < 0) {
      *end_errno = errno;
      break;
    }
    Walked w;
    w.jid = jid;
    w.name = static_cast<const char*>(jp[2].jp_value);
    w.path = static_cast<const char*>(jp[3].jp_value);
    w.host = static_cast<const char*>(jp[4].jp_value);
    std::memcpy(&w.dying, jp[5].jp_value, 4);
    const unsigned char* a = static_cast<const unsigned char*>(jp[6].jp_value);
    for (size_t off = 0; off + 4 <= jp[6].jp_valuelen; off += 4) {
      w.ip4.push_back(std::to_string(a[off]) + "." + std::to_string(a[off + 1]) + "." +
                      std::to_string(a[off + 2]) + "." + std::to_string(a[off + 3]));
    }
    out.push_back(w);
    last = jid;
  }
  jails.jailparam_free(jp, 7);
  return out;
}

TEST_F(JailsTest, WalkSeesDyingJailsOnlyWhenAsked) {
  ASSERT_EQ(Persistent("web", {{"host.hostname", "web.local"},
                               {"ip4.addr", "192.0.2.10,192.0.2.11,192.0.2.12"}}),
            1);
  ASSERT_EQ(Persistent("db"), 2);
  // Something holds db after its removal (as a socket would): it lingers.
  Update([](State& s) { s.ByJid(2)->hold = true; });
  ASSERT_EQ(jails().jail_remove(2), 0);
  ASSERT_EQ(Persistent("db"), 3);

  int end = 0;
  std::vector<Walked> all = Walk(jails(), platform::FB_JAIL_DYING, &end);
  EXPECT_EQ(end, ENOENT);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].jid, 1);
  EXPECT_EQ(all[0].host, "web.local");
  EXPECT_EQ(all[0].path, tmp() + "/roots/web");
  EXPECT_EQ(all[0].ip4, (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.12"}));
  EXPECT_EQ(all[1].jid, 2);
  EXPECT_EQ(all[1].name, "db");
  EXPECT_EQ(all[1].dying, 1);
  EXPECT_EQ(all[2].jid, 3);
  EXPECT_EQ(all[2].dying, 0);
  EXPECT_TRUE(all[2].ip4.empty());

  std::vector<Walked> live = Walk(jails(), 0, &end);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].jid, 3);

  // Released, the dying jail is gone at the next look.
  Update([](State& s) { s.ByJid(2)->hold = false; });
  EXPECT_EQ(Walk(jails(), platform::FB_JAIL_DYING, &end).size(), 2u);
  // Gone, it is unknown to jail_remove.
  EXPECT_EQ(jails().jail_remove(2), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The first address of each family stays first and the rest are sorted,
// as the kernel's qsort from the second element leaves them.
TEST_F(JailsTest, AddressesReadBackInTheKernelsOrder) {
  int jid = Persistent("web", {{"ip4.addr", "10.0.0.9,10.0.0.5,10.0.0.1,10.0.0.10"},
                               {"ip6.addr", "2001:db8::9,2001:db8::1:0,2001:db8::5"}});
  ASSERT_GT(jid, 0) << Msg();
  State st = Read();
  EXPECT_EQ(*st.ByJid(jid)->Param("ip4.addr"), "10.0.0.9,10.0.0.1,10.0.0.5,10.0.0.10");
  EXPECT_EQ(*st.ByJid(jid)->Param("ip6.addr"), "2001:db8::9,2001:db8::5,2001:db8::1:0");
  int end = 0;
  std::vector<Walked> all = Walk(jails(), 0, &end);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ip4, (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.5", "10.0.0.10"}));
  // An update is put in the same order.
  ASSERT_EQ(
      Create({{"name", "web"}, {"ip4.addr", "10.0.0.3,10.0.0.2,10.0.0.1"}}, platform::FB_JAIL_UPDATE),
      jid);
  EXPECT_EQ(*Read().ByJid(jid)->Param("ip4.addr"), "10.0.0.3,10.0.0.1,10.0.0.2");
}

// One step of the listing: jail_get with fixed buffers.
int Step(platform::Jails& jails, int lastjid, size_t name_size, size_t ip_size, size_t* ip_len,
         std::string* errmsg = nullptr) {
  int jid = 0;
  std::vector<char> name(name_size), path(1024), host(256), ip(ip_size);
  char errbuf[256] = {};
  iovec iov[] = {
      {const_cast<char*>("lastjid"), 8}, {&lastjid, sizeof lastjid},
      {const_cast<char*>("jid"), 4},     {&jid, sizeof jid},
      {const_cast<char*>("name"), 5},    {name.data(), name.size()},
      {const_cast<char*>("path"), 5},    {path.data(), path.size()},
      {const_cast<char*>("host.hostname"), 14}, {host.data(), host.size()},
      {const_cast<char*>("ip4.addr"), 9}, {ip.data(), ip.size()},
      {const_cast<char*>("errmsg"), 7},  {errbuf, sizeof errbuf},
  };
  int rc = jails.jail_get(iov, 14, 0);
  if (ip_len) *ip_len = iov[11].iov_len;
  if (errmsg) *errmsg = errbuf;
  return rc;
}

TEST_F(JailsTest, JailGetRefusesBuffersTooSmall) {
  ASSERT_EQ(Persistent("averyveryverylongname", {{"ip4.addr", "192.0.2.1,192.0.2.2,192.0.2.3"}}),
            1);
  size_t ip_len = 0;
  EXPECT_EQ(Step(jails(), 0, 256, 128, &ip_len), 1);
  EXPECT_EQ(ip_len, 12u);
  // The kernel refuses a buffer too small with EINVAL and no text of its
  // own; a string too long for its buffer fails as an address list does.
  std::string errmsg;
  EXPECT_EQ(Step(jails(), 0, 256, 8, nullptr, &errmsg), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(errmsg, "");
  EXPECT_EQ(Step(jails(), 0, 8, 128, nullptr, &errmsg), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(errmsg, "");
  EXPECT_EQ(Step(jails(), 1, 256, 128, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The look-up key is the first of lastjid, jid (not 0) and name that holds
// a value, whichever order the parameters come in.
TEST_F(JailsTest, LookupKeysAndTheirRefusals) {
  ASSERT_EQ(Persistent("web"), 1);
  ASSERT_EQ(Persistent("db"), 2);
  struct Case {
    std::vector<std::pair<const char*, std::string>> params;  // raw values
    int want;  // the jail id, or -errno
    std::string msg;
  };
  auto num = [](int v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // Values are the caller's buffers, which the answer may be written into.
  for (Case c : std::vector<Case>{
           {{{"name", std::string("db\0x", 4)}, {"path", ""}}, 2, ""},
           {{{"name", "db"}, {"jid", num(0)}, {"path", ""}}, 2, ""},
           {{{"name", std::string("db\0\0\0\0\0\0", 8)}, {"jid", num(1)}, {"path", ""}}, 1, ""},
           {{{"jid", num(2)}, {"lastjid", num(1)}, {"path", ""}}, 2, ""},
           {{{"name", "db"}, {"jid", std::string("\1\0", 2)}, {"path", ""}}, -EINVAL, "jid: wrong value size"},
           {{{"path", ""}}, -ENOENT, "no jail specified"},
           // A buffer of the caller's too small for the value: libjail's
           // text, as the kernel gives none.
           {{{"jid", num(1)}, {"name", std::string(2, '\0')}}, -EINVAL, "jail_get: Invalid argument"},
       }) {
    std::vector<platform::jailparam> jp(c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      ASSERT_EQ(jails().jailparam_init(&jp[i], c.params[i].first), 0);
      if (!c.params[i].second.empty()) {
        ASSERT_EQ(jails().jailparam_import_raw(&jp[i], c.params[i].second.data(),
                                               c.params[i].second.size()),
                  0);
      }
    }
    int jid = jails().jailparam_get(jp.data(), static_cast<unsigned>(jp.size()), 0);
    int got = jid < 0 ? -errno : jid;
    EXPECT_EQ(got, c.want) << c.params[0].first;
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(), c.msg);
    }
    for (platform::jailparam& p : jp) {
      if (p.jp_flags & platform::FB_JP_RAWVALUE) p.jp_value = nullptr;
    }
    jails().jailparam_free(jp.data(), static_cast<unsigned>(jp.size()));
  }
}

TEST_F(JailsTest, RemovalKillsRealProcessesAndTheJailLingersUntilTheyAreGone) {
  ASSERT_EQ(Persistent("web"), 1);
  pid_t child = StartSleeper();
  ASSERT_GE(child, 0);
  Update([&](State& s) { Attach(s, *s.LiveByJid(1), child, true, "sleep 30"); });
  ASSERT_EQ(jails().jail_remove(1), 0);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(child, &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the dying jail is gone.
  int end = 0;
  EXPECT_TRUE(Walk(jails(), platform::FB_JAIL_DYING, &end).empty());
}

TEST_F(JailsTest, ArmedFailuresFireOnceAlwaysOrOnTheNthCall) {
  ASSERT_EQ(Persistent("a"), 1);
  ASSERT_EQ(Persistent("b"), 2);
  ASSERT_EQ(Persistent("c"), 3);
  Fail("jail_remove", EBUSY);
  EXPECT_EQ(jails().jail_remove(1), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(jails().jail_remove(1), 0);

  Fail("jail_getid", EPERM, false, 1);  // the second call fails
  EXPECT_EQ(jails().jail_getid("b"), 2);
  EXPECT_EQ(jails().jail_getid("b"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(jails().jail_getid("b"), 2);

  // Qualified by argument: only ip4.addr is unknown, as on a kernel
  // without IPv4 jails.
  Fail("jailparam_init:ip4.addr", ENOENT, true);
  platform::jailparam jp{};
  EXPECT_EQ(jails().jailparam_init(&jp, "ip4.addr"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Msg(), "unknown parameter: ip4.addr");
  EXPECT_EQ(jails().jailparam_init(&jp, "ip4.addr"), -1);
  EXPECT_EQ(jails().jailparam_init(&jp, "name"), 0);
  jails().jailparam_free(&jp, 1);
}

TEST_F(JailsTest, BooleanNoFormsAndUpdateNotes) {
  ASSERT_EQ(Persistent("web", {{"allow.nomount", "true"}, {"allow.raw_sockets", "1"}}), 1);
  State s = Read();
  ASSERT_EQ(s.jails.size(), 1u);
  EXPECT_EQ(*s.jails[0].Param("allow.mount"), "false");
  EXPECT_EQ(*s.jails[0].Param("allow.raw_sockets"), "true");
  int64_t before = s.seq;
  EXPECT_EQ(Create({{"jid", "1"}, {"host.hostname", "renamed"}}, platform::FB_JAIL_UPDATE), 1);
  s = Read();
  EXPECT_EQ(s.seq, before + 1);
  EXPECT_EQ(*s.jails[0].Param("host.hostname"), "renamed");
}

}  // namespace
}  // namespace tarnwick::sim
