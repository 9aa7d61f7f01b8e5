/*
 * Runs the jail Host against the simulated kernel, with fake ifconfig and jexec runners and
 * logging wrappers around the jail and mount calls. Every wrapper and both fakes append to one
 * shared log, so a test can check the order of side effects across aliases, mounts, jexec runs and
 * removals. Each test gets a Host built from HostDeps that point at these objects. The tests cover
 * applying parameters, listing and lookup, removal, path resolution, mount options and nmount
 * errors. They also cover the order of start and stop, rollback of a failed start, and which
 * failure a stop reports.
 */
#include "host/jail/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"

namespace tarnwick::host::jail {
namespace {

using namespace std::chrono_literals;
using sim::JailRec;
using sim::State;

// Forwards to the simulated host and logs the removals.
struct LoggingJails : platform::Jails {
  // inner does the real work in the simulator. log is shared with LoggingMounts and the fakes, so
  // lines from different subsystems interleave in call order. set_calls lets a test prove that a
  // rejected definition never reached jailparam_set.
  platform::Jails& inner;
  std::vector<std::string>& log;
  int set_calls = 0;
  LoggingJails(platform::Jails& j, std::vector<std::string>& l) : inner(j), log(l) {}
  int jailparam_init(platform::jailparam* jp, const char* name) override { return inner.jailparam_init(jp, name); }
  int jailparam_import(platform::jailparam* jp, const char* v) override { return inner.jailparam_import(jp, v); }
  int jailparam_import_raw(platform::jailparam* jp, void* v, size_t n) override {
    return inner.jailparam_import_raw(jp, v, n);
  }
  int jailparam_set(platform::jailparam* jp, unsigned n, int flags) override {
    ++set_calls;
    return inner.jailparam_set(jp, n, flags);
  }
  int jailparam_get(platform::jailparam* jp, unsigned n, int flags) override {
    return inner.jailparam_get(jp, n, flags);
  }
  void jailparam_free(platform::jailparam* jp, unsigned n) override { inner.jailparam_free(jp, n); }
  int jail_getid(const char* name) override { return inner.jail_getid(name); }
  int jail_get(struct iovec* iov, unsigned n, int flags) override { return inner.jail_get(iov, n, flags); }
  // The line is logged before forwarding, so a removal the simulator refuses still shows up as
  // "remove <jid>".
  int jail_remove(int jid) override {
    log.push_back("remove " + std::to_string(jid));
    return inner.jail_remove(jid);
  }
  int jail_attach(int jid) override { return inner.jail_attach(jid); }
};

// Forwards to the simulated host and logs mounts and unmounts.
struct LoggingMounts : platform::Mounts {
  platform::Mounts& inner;
  std::vector<std::string>& log;
  LoggingMounts(platform::Mounts& m, std::vector<std::string>& l) : inner(m), log(l) {}
  // The iovec array holds name/value pairs. The loop steps by two and stops while a full pair
  // remains, so an odd trailing entry is skipped. For example {"fstype","devfs","fspath","/j/dev"}
  // logs "nmount fstype=devfs fspath=/j/dev".
  int nmount(struct iovec* iov, unsigned n, int flags) override {
    std::string line = "nmount";
    for (unsigned i = 0; i + 1 < n; i += 2) {
      // The kernel's answer buffer, not an option of the mount.
      if (std::string(static_cast<const char*>(iov[i].iov_base)) == "errmsg") continue;
      line += " " + std::string(static_cast<const char*>(iov[i].iov_base));
      // A null value is a bare flag option, logged without "=", as "ro" is in the full start test.
      if (iov[i + 1].iov_base) line += "=" + std::string(static_cast<const char*>(iov[i + 1].iov_base));
    }
    log.push_back(line);
    return inner.nmount(iov, n, flags);
  }
  // Flags are logged in hex. The full start and stop test shows that the Host passes an "FSID:a:b"
  // string here, not the mount point.
  int unmount(const char* path, int flags) override {
    log.push_back(fmt::format("unmount {} {:#x}", path, flags));
    return inner.unmount(path, flags);
  }
  int statfs(const char* path, platform::StatFs* buf) override { return inner.statfs(path, buf); }
};

// Gives each test a fresh simulated host and a Host wired to it. Mounts() reads back what the
// simulator holds as mounted.
class HostTest : public ::testing::Test {
 protected:
  // Both fakes write into log_, so their "ifconfig ..." and "jexec ..." lines sit in order among
  // the nmount, unmount and remove lines.
  HostTest() {
    ifconfig_.log = &log_;
    jexec_.log = &log_;
    HostDeps d;
    d.jails = &jails_;
    d.mounts = &mounts_;
    d.files = &env_.files();
    d.run_ifconfig = [this](const std::vector<std::string>& a) { return ifconfig_(a); };
    // The book asks the fake whether an address is already on the interface, so an alias put there
    // by someone else is not recorded and is never taken down.
    d.alias_present = ifconfig_.lookup();
    d.run_jexec = jexec_.runner();
    // The clock comes from the same fake as the jexec runner, so command deadlines are measured
    // against the fake's time.
    d.now = jexec_.clock();
    host_ = std::make_unique<Host>(std::move(d));
  }

  // Gives a definition with a real root directory under the test's environment. persist is set so
  // the jail can exist with no processes in it.
  model::JailDefinition MakeDefinition(const std::string& name) {
    model::JailDefinition s;
    s.name = name;
    s.root = env_.Dir("jails/" + name);
    s.persist = true;
    return s;
  }
  std::vector<sim::MountRec> Mounts() { return env_.Mounts(); }

  testutil::SimEnv env_;
  std::vector<std::string> log_;
  testutil::FakeIfconfig ifconfig_;
  testutil::FakeJexec jexec_;
  // These members are declared after env_ and log_, and members are built in declaration order.
  // They read env_.jails(), env_.mounts() and log_, which must already exist.
  LoggingJails jails_{env_.jails(), log_};
  LoggingMounts mounts_{env_.mounts(), log_};
  std::unique_ptr<Host> host_;
};

// ---- creation, listing, removal ----

TEST_F(HostTest, ApplyFailures) {
  // Both checks happen before any kernel call: an empty parameter list, and a value with an
  // embedded NUL, which a C string would cut short.
  EXPECT_EQ(host_->ApplyParams({}, true).error().message(), "hostsys/jail: no parameters to apply");
  EXPECT_EQ(host_->ApplyParams({{"name", std::string("a\0b", 3)}}, true).error().message(),
            R"(hostsys/jail: parameter "name" holds a NUL byte)");

  // The import error names the parameter and value and keeps the simulator's EINVAL, so callers
  // can test the errno.
  base::Result<int> bad = host_->ApplyParams({{"name", "web"}, {"path", "/"}, {"ip4.addr", "bogus"}}, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "jail apply failed: jailparam_import(ip4.addr=bogus): ip4.addr: not an IPv4 address: bogus");
  EXPECT_TRUE(base::IsErrno(bad.error(), EINVAL));

  // The invalid name is caught while validating the definition. set_calls staying 0 shows that
  // jailparam_set was never reached.
  model::JailDefinition definition = MakeDefinition("-web");
  EXPECT_EQ(host_->Apply(definition, true).error().message(), R"(jailspec: invalid name "-web")");
  EXPECT_EQ(jails_.set_calls, 0);

  definition.name = "web";
  base::Result<int> jid = host_->Apply(definition, true);
  ASSERT_TRUE(jid.ok()) << jid.error().message();
  EXPECT_GT(*jid, 0);
  // A second Apply of the same name fails inside jailparam_set with EEXIST, and the first jail is
  // left alone.
  base::Result<int> again = host_->Apply(definition, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), R"(jail apply failed: jailparam_set: jail "web" already exists)");
  EXPECT_TRUE(base::IsErrno(again.error(), EEXIST));

  // The failure is injected into the init of the persist parameter. Only the prefix is checked
  // because the rest of the text comes from the simulator.
  env_.Fail("jailparam_init:persist", ENOENT);
  base::Result<int> unknown = host_->ApplyParams({{"name", "db"}, {"persist", "true"}}, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message().starts_with("jail apply failed: jailparam_init(persist): "))
      << unknown.error().message();
  EXPECT_TRUE(base::IsErrno(unknown.error(), ENOENT));
}

// An empty kernel gives an empty list, not an error. The three jails are added out of jid order to
// check that List sorts by id. The one added with the extra flag set is left out of the list. The
// unnamed jail 7 takes "7" as both id and name, and a comma-separated ip4.addr comes back joined
// with ", ".
TEST_F(HostTest, ListsLiveJailsInIdOrder) {
  base::Result<std::vector<model::Jail>> none = host_->List();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  env_.AddJail(7, "", {{"host.hostname", "seven"}});
  env_.AddJail(3, "web", {{"ip4.addr", "192.0.2.1,192.0.2.2"}});
  env_.AddJail(5, "old", {}, true);
  base::Result<std::vector<model::Jail>> list = host_->List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const model::Jail& web = (*list)[0];
  EXPECT_EQ(web.meta.id, "web");
  EXPECT_EQ(web.meta.name, "web");
  EXPECT_EQ(web.jail_id, 3);
  EXPECT_EQ(web.status, "RUN");
  EXPECT_EQ(web.os, "freebsd");
  EXPECT_EQ(web.primary_ip, "192.0.2.1, 192.0.2.2");
  const model::Jail& seven = (*list)[1];
  EXPECT_EQ(seven.meta.id, "7");
  EXPECT_EQ(seven.meta.name, "7");
  EXPECT_EQ(seven.hostname, "seven");
  EXPECT_EQ(seven.primary_ip, "");
}

// Forty addresses make a long ip4.addr value. The check that they all come back, and that the jail
// after it is still listed, shows that List grew its buffer rather than cutting the value short or
// stopping.
TEST_F(HostTest, ListGrowsTheAddressBufferForManyAddresses) {
  std::vector<std::string> addrs;
  for (int i = 1; i <= 40; ++i) addrs.push_back("192.0.2." + std::to_string(i));
  env_.AddJail(2, "many", {{"ip4.addr", base::Join(addrs, ",")}});
  env_.AddJail(4, "after");
  base::Result<std::vector<model::Jail>> list = host_->List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].primary_ip, base::Join(addrs, ", "));
  EXPECT_EQ((*list)[1].meta.name, "after");
}

// The one-shot EPERM makes List fail with the lastjid it was reading from, instead of returning an
// empty list. With the failure made permanent, Get and Stop also fail, and the jail is still in
// the simulator's state.
TEST_F(HostTest, UnreadableKernelIsAnErrorNotAnEmptyList) {
  env_.AddJail(3, "web");
  env_.Fail("jail_get", EPERM);
  base::Result<std::vector<model::Jail>> list = host_->List();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "jail_get lastjid=0: operation not permitted");
  EXPECT_TRUE(base::IsErrno(list.error(), EPERM));
  env_.Fail("jail_get", EPERM, /*always=*/true);
  EXPECT_FALSE(host_->Get("web").ok());
  EXPECT_FALSE(host_->Stop("web").ok());
  EXPECT_EQ(env_.Read().jails.size(), 1u);
}

// An exact name match wins over a jid: "7" finds the jail named "7" (jid 3), not jid 7. A numeric
// string that matches no name is read as a jid, so "03" finds jid 3. An empty id and an unknown
// name are both "not found".
TEST_F(HostTest, GetPrefersTheExactName) {
  env_.AddJail(3, "7");
  env_.AddJail(7, "db");
  struct Case {
    std::string id;
    int want_jid;  // 0: not found
  };
  for (const Case& c : std::vector<Case>{{"7", 3}, {"db", 7}, {"3", 3}, {"03", 3}, {"web", 0}, {"", 0}}) {
    base::Result<model::Jail> got = host_->Get(c.id);
    if (c.want_jid == 0) {
      ASSERT_FALSE(got.ok()) << c.id;
      EXPECT_EQ(got.error().message(), "jail " + base::Quote(c.id) + " not found");
    } else {
      ASSERT_TRUE(got.ok()) << c.id << ": " << got.error().message();
      EXPECT_EQ(got->jail_id, c.want_jid) << c.id;
    }
  }
}

// Jids of 0 or below are rejected before any kernel call, as the empty log shows. An unknown
// positive jid reaches jail_remove and carries its EINVAL. Stop first resolves the name, then
// removes by jid.
TEST_F(HostTest, RemoveAndStop) {
  EXPECT_EQ(host_->Remove(0).message(), "invalid jid");
  EXPECT_EQ(host_->Remove(-1).message(), "invalid jid");
  EXPECT_TRUE(log_.empty());
  base::Error gone = host_->Remove(42);
  EXPECT_EQ(gone.message(), "jail_remove failed (errno=22)");
  EXPECT_TRUE(base::IsErrno(gone, EINVAL));

  env_.AddJail(3, "web");
  EXPECT_EQ(host_->Stop("db").message(), R"(jail "db" not found)");
  ASSERT_TRUE(host_->Stop("web").ok());
  EXPECT_EQ(log_.back(), "remove 3");
  base::Result<std::vector<model::Jail>> list = host_->List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// ---- mounts ----

TEST(ResolveInJailPath, Table) {
  // Joining is lexical. "." and repeated slashes collapse, and a trailing slash on the root is
  // dropped. Any ".." is refused even where it would stay inside the root. Both the root and the
  // target must be absolute. By this table, a root of "/" accepts only "/" itself.
  struct Case {
    std::string root, target, want, err;
  };
  const std::vector<Case> cases = {
      {"/var/jails/web", "/dev", "/var/jails/web/dev", ""},
      {"/var/jails/web/", "/", "/var/jails/web", ""},
      {"/var/jails/web", "/a/./b//c", "/var/jails/web/a/b/c", ""},
      {"/", "/", "/", ""},
      {"/var/jails/web", "/a/../a/b", "", R"(jail path: target "/a/../a/b" must not contain ..)"},
      {"var/jails/web", "/dev", "", R"(jail path: jail root must be absolute, got "var/jails/web")"},
      {"", "/dev", "", R"(jail path: jail root must be absolute, got "")"},
      {"/j/web", "dev", "", R"(jail path: target must be an absolute in-jail path, got "dev")"},
      {"/", "/mnt", "", R"(jail path: target "/mnt" resolves outside the jail root)"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ResolveInJailPath(c.root, c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.root << " " << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.root << " " << c.target;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// nullfs gives fstype, fspath (root plus in-jail target), target (the host source) and, when
// read-only, "ro" with an empty value. devfs ignores the source and gives only fstype and fspath.
// Any other type is refused.
TEST_F(HostTest, MountOptionsByType) {
  std::string root = env_.Dir("j/web");
  env_.Dir("j/web/srv");
  struct Case {
    model::JailMount mount;
    std::vector<Param> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"nullfs", "/data", "/srv", true},
       {{"fstype", "nullfs"}, {"fspath", root + "/srv"}, {"target", "/data"}, {"ro", ""}},
       ""},
      {{"nullfs", "/data", "/srv", false}, {{"fstype", "nullfs"}, {"fspath", root + "/srv"}, {"target", "/data"}}, ""},
      {{"devfs", "/ignored", "/dev", false}, {{"fstype", "devfs"}, {"fspath", root + "/dev"}}, ""},
      {{"tmpfs", "", "/tmp", false}, {}, R"(type "tmpfs" (want nullfs or devfs))"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Param>> got = host_->MountOptions(c.mount, root);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // A relative root is refused by MountOptions itself. An empty option list is refused before
  // nmount is called.
  EXPECT_EQ(host_->MountOptions({"devfs", "", "/dev", false}, "var/jails/web").error().message(),
            R"(jail mount: jail root must be an absolute path, got "var/jails/web")");
  EXPECT_EQ(host_->NmountParams({}).message(), "hostsys/jail: no mount options");
}

// A refused mount says what the C library calls the errno and then, where
// the kernel wrote one into the "errmsg" buffer, its own explanation; where
// it wrote none (a missing mount point, nullfs's refusals), the errno alone.
TEST_F(HostTest, ARefusedMountCarriesTheKernelsOwnText) {
  std::string root = env_.Dir("j/web");
  std::string dev = env_.Dir("j/web/dev");
  std::string data = env_.Dir("data");
  std::ofstream(data + "/plain") << "x";
  struct Case {
    std::string name;
    std::vector<Param> options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no file-system type", {{"fspath", dev}}, "nmount failed: Invalid argument: Invalid fstype"},
      {"no mount point", {{"fstype", "devfs"}}, "nmount failed: Invalid argument: Invalid fspath"},
      {"an option devfs does not take",
       {{"fstype", "devfs"}, {"fspath", dev}, {"target", data}},
       "nmount failed: Invalid argument: mount option <target> is unknown"},
      {"a missing mount point",
       {{"fstype", "nullfs"}, {"fspath", root + "/missing"}, {"target", data}},
       "nmount failed: No such file or directory"},
      {"nullfs with a file source",
       {{"fstype", "nullfs"}, {"fspath", dev}, {"target", data + "/plain"}},
       "nmount failed: Invalid argument"},
      {"nullfs without a source", {{"fstype", "nullfs"}, {"fspath", dev}}, "nmount failed: Invalid argument"},
  };
  // SCOPED_TRACE adds the case name to any failure inside this loop iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = host_->NmountParams(c.options);
    EXPECT_EQ(err.message(), c.want);
  }
  // The same through a definition's mount, and options every file system
  // takes pass devfs's filter.
  EXPECT_EQ(host_->Mount({"nullfs", data + "/plain", "/dev", false}, root).message(),
            "nmount failed: Invalid argument");
  // Of all the calls in this test, only this one mounts anything, which is why exactly one mount
  // is recorded.
  EXPECT_TRUE(host_->NmountParams({{"fstype", "devfs"}, {"fspath", dev}, {"noexec", ""}, {"ro", ""}}).ok());
  EXPECT_EQ(Mounts().size(), 1u);
}

// Three kinds of link are checked: an absolute link to a host directory, a link to "/", and a
// relative link inside the root. Each error names the first in-jail component that is a link, even
// when the target goes deeper ("/usr/local" stops at "/usr").
TEST_F(HostTest, SymbolicLinksInsideTheRootAreRefused) {
  std::string root = env_.Dir("j/web");
  std::string host_dir = env_.Dir("host/etc");
  env_.Dir("j/web/real");
  std::filesystem::create_symlink(host_dir, root + "/srv");
  std::filesystem::create_symlink("/", root + "/usr");
  std::filesystem::create_symlink("real", root + "/rel");

  struct Case {
    std::string target, at;
  };
  for (const Case& c : std::vector<Case>{{"/srv", "/srv"}, {"/usr/local", "/usr"}, {"/rel/x", "/rel"}}) {
    // Each source is a real directory, so the refusal can only come from the link check on the
    // target.
    base::Error err = host_->Mount({"nullfs", env_.Dir("data"), c.target, false}, root);
    EXPECT_EQ(err.message(), "jail path: target " + base::Quote(c.target) + " leads through a symbolic link at " +
                                 base::Quote(c.at) + " inside the jail root");
  }
  EXPECT_TRUE(log_.empty());  // nothing reached nmount
  EXPECT_TRUE(Mounts().empty());
}

// ---- start and stop ----

TEST_F(HostTest, MinimalStartAndStop) {
  // With no addresses, mounts or commands, a start is a single jailparam_set with nothing in the
  // log, and a stop is just the removal.
  model::JailDefinition definition = MakeDefinition("web");
  StartResult started = host_->StartFromDefinition(definition);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  EXPECT_GT(started.jid, 0);
  EXPECT_EQ(jails_.set_calls, 1);
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(host_->StopFromDefinition(definition).ok());
  EXPECT_EQ(log_, (std::vector<std::string>{"remove " + std::to_string(started.jid)}));
}

// Start runs in this order: aliases (ip4, then ip6, which gains /128), then mounts in definition
// order, then the start command. Stop is the reverse: the stop command, the removal, unmounts
// last-mounted first, then the aliases released without a prefix length.
TEST_F(HostTest, FullStartAndStopInOrder) {
  model::JailDefinition definition = MakeDefinition("web");
  env_.Dir("jails/web/dev");
  env_.Dir("jails/web/srv");
  std::string data = env_.Dir("data");
  definition.ip4 = {"em0|192.0.2.10/32"};
  definition.ip6 = {"em0|2001:db8::5"};
  definition.mounts = {{"devfs", "", "/dev", false}, {"nullfs", data, "/srv", true}};
  definition.exec_start = {"/bin/sh", "/etc/rc"};
  definition.exec_stop = {"/bin/sh", "/etc/rc.shutdown"};
  StartResult started = host_->StartFromDefinition(definition);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  const std::string root = definition.root;
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "ifconfig em0 inet 192.0.2.10/32 alias",
                      "ifconfig em0 inet6 2001:db8::5/128 alias",
                      "nmount fstype=devfs fspath=" + root + "/dev",
                      "nmount fstype=nullfs fspath=" + root + "/srv target=" + data + " ro",
                      "jexec web /bin/sh /etc/rc",
                  }));
  std::vector<sim::MountRec> mounted = Mounts();
  ASSERT_EQ(mounted.size(), 2u);

  // The log is cleared so the stop's lines can be compared on their own.
  log_.clear();
  ASSERT_TRUE(host_->StopFromDefinition(definition).ok());
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "jexec web /bin/sh /etc/rc.shutdown",
                      "remove " + std::to_string(started.jid),
                      fmt::format("unmount FSID:{}:{} 0x8080000", mounted[1].fsid0, mounted[1].fsid1),
                      fmt::format("unmount FSID:{}:{} 0x8080000", mounted[0].fsid0, mounted[0].fsid1),
                      "ifconfig em0 inet 192.0.2.10 -alias",
                      "ifconfig em0 inet6 2001:db8::5 -alias",
                  }));
  EXPECT_TRUE(Mounts().empty());
  EXPECT_TRUE(ifconfig_.present.empty());
}

TEST_F(HostTest, FailedMountRollsBackTheStart) {
  // Another jail holds one of the aliases (the kernel refuses two live
  // jails with one address, so it is held directly here).
  const IfaceAlias shared{"em0", "inet", "192.0.2.10/32"};
  ASSERT_TRUE(host_->book().HoldAliases("db", {shared}).ok());
  ASSERT_TRUE(host_->StartFromDefinition(MakeDefinition("db")).error.ok());

  model::JailDefinition definition = MakeDefinition("web");
  env_.Dir("jails/web/dev");
  definition.ip4 = {"em0|192.0.2.10", "em0|192.0.2.11"};
  definition.mounts = {{"devfs", "", "/dev", false}, {"nullfs", "/src", "/missing", false}};
  definition.exec_start = {"/bin/true"};
  log_.clear();
  // The rollback undoes the devfs mount, removes the jail and never runs the start command. It
  // releases only the alias web added by itself, and the ENOENT from nmount survives the wrapping.
  StartResult started = host_->StartFromDefinition(definition);
  EXPECT_EQ(started.jid, 0);
  EXPECT_EQ(started.error.message(),
            R"(start jail "web": mount 1 (/src -> /missing): nmount failed: No such file or directory)");
  EXPECT_TRUE(base::IsErrno(started.error, ENOENT));
  EXPECT_TRUE(Mounts().empty());
  EXPECT_TRUE(jexec_.runs.empty());
  base::Result<std::vector<model::Jail>> list = host_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].meta.name, "db");
  // The alias db shares stays; the one web added alone is gone.
  EXPECT_EQ(ifconfig_.present, (std::set<std::string>{"em0 192.0.2.10"}));
  EXPECT_TRUE(host_->book().Recorded("web").aliases.empty());
}

// The second start adds nothing new and fails at jailparam_set. Its rollback must not release the
// alias the running jail still records.
TEST_F(HostTest, StartingARunningJailKeepsItsAliases) {
  model::JailDefinition definition = MakeDefinition("web");
  definition.ip4 = {"em0|192.0.2.10"};
  ASSERT_TRUE(host_->StartFromDefinition(definition).error.ok());
  StartResult again = host_->StartFromDefinition(definition);
  EXPECT_EQ(again.jid, 0);
  EXPECT_EQ(again.error.message(), R"(jail apply failed: jailparam_set: jail "web" already exists)");
  EXPECT_EQ(ifconfig_.present, (std::set<std::string>{"em0 192.0.2.10"}));
  EXPECT_EQ(host_->book().Recorded("web").aliases.size(), 1u);
}

// A /24 is refused while the definition's addresses are parsed, before any ifconfig call. A failed
// ifconfig addition then stops the start before jailparam_set.
TEST_F(HostTest, InvalidAliasOrFailedAdditionChangesNothing) {
  model::JailDefinition definition = MakeDefinition("web");
  definition.ip4 = {"em0|192.0.2.10/24"};
  StartResult r = host_->StartFromDefinition(definition);
  EXPECT_EQ(r.error.message(),
            R"(start jail "web": jail address "em0|192.0.2.10/24": an interface alias must be a single address (/32))");
  definition.ip4 = {"em0|192.0.2.10"};
  ifconfig_.fail.insert("em0 192.0.2.10");
  r = host_->StartFromDefinition(definition);
  EXPECT_TRUE(r.error.message().starts_with(R"(start jail "web": adding 192.0.2.10/32 to em0: exit status 1)"));
  EXPECT_EQ(jails_.set_calls, 0);
}

// A failing start command does not roll the jail back: the jid is returned along with an error
// that matches ErrStartCommand. The output is cut to its last 4096 bytes: 5000 x's plus "tail" is
// 5004 bytes, which keeps 4092 x's and "tail".
TEST_F(HostTest, FailedStartCommandLeavesTheJailUp) {
  model::JailDefinition definition = MakeDefinition("web");
  definition.exec_start = {"/bin/false"};
  jexec_.answer = {std::string(5000, 'x') + "tail", base::Error::New("exit status 1")};
  StartResult r = host_->StartFromDefinition(definition);
  EXPECT_GT(r.jid, 0);
  EXPECT_TRUE(base::Is(r.error, ErrStartCommand()));
  EXPECT_TRUE(r.error.message().starts_with(
      R"(start jail "web": the jail's start command failed: /bin/false: exit status 1: )"));
  EXPECT_TRUE(r.error.message().ends_with(std::string(4092, 'x') + "tail"));
  EXPECT_TRUE(host_->Get("web").ok());
}

// The jail lookup fails first, so no command, unmount or ifconfig call is made, and the log stays
// empty.
TEST_F(HostTest, StopOfAJailThatIsNotRunningChangesNothing) {
  model::JailDefinition definition = MakeDefinition("web");
  definition.mounts = {{"devfs", "", "/dev", false}};
  definition.ip4 = {"em0|192.0.2.10"};
  EXPECT_EQ(host_->StopFromDefinition(definition).message(), R"(jail "web" not found)");
  EXPECT_TRUE(log_.empty());
}

// The fake command takes 120s, which reaches the 2m0s limit. The stop goes on to remove the jail,
// unmount and release aliases. The timeout is then reported as an ErrStopCommand error rather than
// an abort.
TEST_F(HostTest, StopCommandTimeoutIsAWarningAfterAFullStop) {
  model::JailDefinition definition = MakeDefinition("web");
  env_.Dir("jails/web/dev");
  definition.mounts = {{"devfs", "", "/dev", false}};
  definition.ip4 = {"em0|192.0.2.10"};
  definition.exec_stop = {"/bin/sleep", "600"};
  ASSERT_TRUE(host_->StartFromDefinition(definition).error.ok());
  jexec_.takes = 120s;
  jexec_.answer = {"", base::Error::New("signal: killed")};
  base::Error err = host_->StopFromDefinition(definition);
  EXPECT_TRUE(base::Is(err, ErrStopCommand()));
  EXPECT_EQ(err.message(),
            R"(stop jail "web": the jail's stop command failed: /bin/sleep did not finish within 2m0s)");
  EXPECT_FALSE(host_->Get("web").ok());
  EXPECT_TRUE(Mounts().empty());
  EXPECT_TRUE(ifconfig_.present.empty());
}

// After the stop command the Host looks the jail up again. When that read fails with EIO, the stop
// ends with only jexec lines logged. The error is not ErrJailNotFound, so an unreadable kernel is
// not taken as a jail that is already gone.
TEST_F(HostTest, FailedReLookupAfterTheStopCommandTearsNothingDown) {
  model::JailDefinition definition = MakeDefinition("web");
  env_.Dir("jails/web/dev");
  definition.mounts = {{"devfs", "", "/dev", false}};
  definition.ip4 = {"em0|192.0.2.10"};
  definition.exec_stop = {"/bin/true"};
  StartResult started = host_->StartFromDefinition(definition);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  // The kernel's jail list cannot be read once the stop command has run.
  jexec_.during = [this] { env_.Fail("jail_get", EIO, true); };
  log_.clear();
  base::Error err = host_->StopFromDefinition(definition);
  EXPECT_TRUE(base::IsErrno(err, EIO)) << err.message();
  EXPECT_TRUE(err.message().starts_with(R"(stop jail "web": )")) << err.message();
  EXPECT_FALSE(base::Is(err, ErrJailNotFound()));
  for (const std::string& line : log_) EXPECT_TRUE(line.starts_with("jexec ")) << line;

  // Clearing the injected failures shows that the jail, its mount and its alias all survived the
  // aborted stop.
  ASSERT_TRUE(env_.store().UpdateFailures([](std::vector<sim::FailureRec>& f) { f.clear(); }).ok());
  base::Result<model::Jail> still = host_->Get("web");
  ASSERT_TRUE(still.ok()) << still.error().message();
  EXPECT_EQ(still->jail_id, started.jid);
  EXPECT_EQ(Mounts().size(), 1u);
  EXPECT_EQ(ifconfig_.present.size(), 1u);
}

// Two mounts, an alias and a stop command that always fails, so every kind of failure competes for
// the reported error.
TEST_F(HostTest, StopFailurePrecedence) {
  model::JailDefinition definition = MakeDefinition("web");
  env_.Dir("jails/web/dev");
  env_.Dir("jails/web/srv");
  definition.mounts = {{"devfs", "", "/dev", false}, {"devfs", "", "/srv", false}};
  definition.ip4 = {"em0|192.0.2.10"};
  definition.exec_stop = {"/bin/false"};
  jexec_.answer = {"", base::Error::New("exit status 1")};

  // A refused removal wins and leaves mounts and aliases in place.
  ASSERT_TRUE(host_->StartFromDefinition(definition).error.ok());
  // The failure fires once. The refused removal is reported above the stop command's failure, and
  // nothing after the removal is attempted.
  env_.Fail("jail_remove", EPERM);
  base::Error err = host_->StopFromDefinition(definition);
  EXPECT_EQ(err.message(), R"(stop jail "web": jail_remove failed (errno=1))");
  EXPECT_TRUE(base::IsErrno(err, EPERM));
  EXPECT_EQ(Mounts().size(), 2u);
  EXPECT_EQ(ifconfig_.present.size(), 1u);

  // The first unmount failure wins over the stop command's warning; every
  // unmount is still tried and the aliases are released.
  env_.Fail("unmount", EBUSY);
  err = host_->StopFromDefinition(definition);
  EXPECT_EQ(err.message(),
            R"(stop jail "web": unmount /srv: unmount )" + definition.root + "/srv failed: " + std::strerror(EBUSY));
  EXPECT_TRUE(base::IsErrno(err, EBUSY));
  EXPECT_FALSE(base::Is(err, ErrStopCommand()));
  EXPECT_EQ(Mounts().size(), 1u);
  EXPECT_TRUE(ifconfig_.present.empty());
  EXPECT_FALSE(host_->Get("web").ok());
}

}  // namespace
}  // namespace tarnwick::host::jail
