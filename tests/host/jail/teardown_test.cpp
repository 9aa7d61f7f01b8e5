// The mount teardown: the walk against a host of paths in memory, its
// checks, and Host::ReleaseMounts over a private simulated host.
#include "host/jail/teardown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "base/file.h"
#include "host/jail/host.h"
#include "platform/durable.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"

namespace tarnwick::host::jail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A host of paths: those that exist, symbolic links by their resolved path,
// and file systems stacked on mount points.
struct FakeHost {
  std::set<std::string> exists;
  std::map<std::string, std::string> links;
  std::map<std::string, std::vector<MountInfo>> stacks;
  std::vector<std::string> probes;
  std::vector<std::string> unmounts;
  int next_fsid = 1;
  base::Error unmount_error;

  void Mount(const std::string& on, const std::string& type, const std::string& from) {
    exists.insert(on);
    MountInfo m{type, from, on, {}};
    m.fsid.val[0] = next_fsid++;
    stacks[on].push_back(m);
  }

  MountProbe probe() {
    return [this](const std::string& path) -> base::Result<Probe> {
      probes.push_back(path);
      std::string resolved = links.count(path) ? links[path] : path;
      if (!exists.count(resolved)) return Probe{};
      Probe p;
      p.info.path = resolved;
      if (auto it = stacks.find(resolved); it != stacks.end() && !it->second.empty()) {
        p.info = it->second.back();
        p.info.path = resolved;
        p.mounted = true;
      }
      return p;
    };
  }

  UnmountStep unmount() {
    return [this](const MountInfo& m) -> base::Error {
      if (unmount_error) return unmount_error;
      for (auto& [on, stack] : stacks) {
        if (!stack.empty() && stack.back().fsid.val[0] == m.fsid.val[0]) {
          unmounts.push_back(on);
          stack.pop_back();
          return {};
        }
      }
      return base::Error::FromErrno(ENOENT);
    };
  }
};

model::JailDefinition MakeDefinition(std::vector<model::JailMount> mounts) {
  model::JailDefinition s;
  s.name = "web01";
  s.root = "/j/web01";
  s.mounts = std::move(mounts);
  return s;
}

const model::JailMount kDev{"devfs", "", "/dev", false};
const model::JailMount kStorage{"nullfs", "/srv/storage/", "/usr/local/storage", false};

TEST(Teardown, NoMountsProbesNothing) {
  FakeHost h;
  EXPECT_TRUE(ReleaseMounts(MakeDefinition({}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.probes, IsEmpty());
}

TEST(Teardown, DeepestFirstAndOnlyOurs) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.Mount("/j/web01/dev", "devfs", "devfs");
  h.Mount("/j/web01/usr/local/storage", "nullfs", "/srv/storage");  // the source in clean form
  h.Mount("/j/web01/usr/local/storage", "nullfs", "/srv/storage");  // stacked twice
  ASSERT_TRUE(ReleaseMounts(MakeDefinition({kDev, kStorage}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, ElementsAre("/j/web01/usr/local/storage", "/j/web01/usr/local/storage", "/j/web01/dev"));
}

TEST(Teardown, EqualDepthKeepsDefinitionOrderAndAbsentTargetsPass) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.exists.insert("/j/web01/b");  // exists, no mount point
  h.Mount("/j/web01/c", "devfs", "devfs");
  h.Mount("/j/web01/a", "devfs", "devfs");
  model::JailDefinition s = MakeDefinition({{"devfs", "", "/c", false},
                                            {"devfs", "", "/b", false},
                                            {"devfs", "", "/a", false},
                                            {"devfs", "", "/missing", false}});
  ASSERT_TRUE(ReleaseMounts(s, h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, ElementsAre("/j/web01/c", "/j/web01/a"));
  EXPECT_THAT(DeepestFirst({kDev, kStorage, {"devfs", "", "/x/y/", false}})[0].target, "/usr/local/storage");
}

TEST(Teardown, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    model::JailDefinition definition;
    std::string want;
    std::vector<std::string> unmounted;
  } cases[] = {
      {"foreign nullfs source",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.Mount("/j/web01/usr/local/storage", "nullfs", "/home");
       },
       MakeDefinition({kStorage}),
       R"(jail "web01": /j/web01/usr/local/storage has nullfs from /home mounted, not this jail's nullfs; it was left alone)",
       {}},
      {"devfs that is not devfs",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.Mount("/j/web01/dev", "devfs", "/dev/ada0");
       },
       MakeDefinition({kDev}),
       R"(jail "web01": /j/web01/dev has devfs from /dev/ada0 mounted, not this jail's devfs; it was left alone)",
       {}},
      {"a link out of the root, unmounted",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.exists.insert("/etc");
         h.links["/j/web01/dev"] = "/etc";
       },
       MakeDefinition({kDev}),
       R"(jail "web01": /j/web01/dev resolves to /etc, outside the jail's root; it was left alone)",
       {}},
      {"a link out of the root, mounted",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.Mount("/dev", "devfs", "devfs");
         h.links["/j/web01/dev"] = "/dev";
       },
       MakeDefinition({kDev}),
       R"(jail "web01": /j/web01/dev resolves to /dev, outside the jail's root; it was left alone)",
       {}},
      {"a root that resolves to /",
       [](FakeHost& h) {
         h.exists.insert("/");
         h.links["/j/web01"] = "/";
         h.exists.insert("/j/web01/dev");
       },
       MakeDefinition({kDev}),
       R"(jail "web01": /j/web01/dev resolves to /j/web01/dev, outside the jail's root; it was left alone)",
       {}},
      {"nine stacked",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         for (int i = 0; i < 9; ++i) h.Mount("/j/web01/dev", "devfs", "devfs");
       },
       MakeDefinition({kDev}), R"(jail "web01": /j/web01/dev was still mounted after 8 unmounts)",
       std::vector<std::string>(8, "/j/web01/dev")},
      {"root missing, one target present",
       [](FakeHost& h) { h.exists.insert("/j/web01/usr/local/storage"); },
       MakeDefinition({kDev, kStorage}),
       R"(jail "web01": its root /j/web01 is missing but /j/web01/usr/local/storage exists; nothing was taken down)",
       {}},
      {"the first refusal ends the walk",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.Mount("/j/web01/usr/local/storage", "nullfs", "/elsewhere");
         h.Mount("/j/web01/dev", "devfs", "devfs");
       },
       MakeDefinition({kDev, kStorage}),
       R"(jail "web01": /j/web01/usr/local/storage has nullfs from /elsewhere mounted, not this jail's nullfs; it was left alone)",
       {}},
  };
  for (Case& c : cases) {
    FakeHost h;
    c.setup(h);
    base::Error err = ReleaseMounts(c.definition, h.probe(), h.unmount());
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(h.unmounts, c.unmounted) << c.name;
  }
}

TEST(Teardown, RootAndEveryTargetMissingSucceeds) {
  FakeHost h;
  EXPECT_TRUE(ReleaseMounts(MakeDefinition({kDev, kStorage}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, IsEmpty());
}

TEST(Teardown, UnmountStepFailureAndProbeFailure) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.Mount("/j/web01/dev", "devfs", "devfs");
  h.unmount_error = base::Error::New("it was started meanwhile");
  EXPECT_EQ(ReleaseMounts(MakeDefinition({kDev}), h.probe(), h.unmount()).message(),
            R"(jail "web01": /j/web01/dev is still mounted and would not come down: it was started meanwhile)");

  MountProbe broken = [](const std::string& p) -> base::Result<Probe> {
    return base::Error::PathErrno("statfs", p, EACCES);
  };
  EXPECT_EQ(ReleaseMounts(MakeDefinition({kDev}), broken, h.unmount()).message(),
            R"(jail "web01": could not read its root /j/web01: statfs /j/web01: permission denied)");

  model::JailDefinition rel = MakeDefinition({{"devfs", "", "/../dev", false}});
  h.unmount_error = {};
  EXPECT_THAT(ReleaseMounts(rel, h.probe(), h.unmount()).message(),
              ::testing::StartsWith(R"(jail "web01": mount /../dev: jail path: target "/../dev" must not contain ..)"));
}

TEST(Teardown, WithinAndIsOurs) {
  EXPECT_TRUE(Within("/j/web01", "/j/web01/"));
  EXPECT_TRUE(Within("/j/web01/dev", "/j/web01"));
  EXPECT_FALSE(Within("/j/web011", "/j/web01"));
  EXPECT_TRUE(Within("/", "/"));
  EXPECT_FALSE(Within("/etc", "/"));
  EXPECT_TRUE(IsOurs(kStorage, {"nullfs", "/srv/storage", "", {}}));
  EXPECT_FALSE(IsOurs({"nullfs", "", "/x", false}, {"nullfs", "", "", {}}));
  EXPECT_FALSE(IsOurs(kDev, {"nullfs", "devfs", "", {}}));
  EXPECT_FALSE(IsOurs({"tmpfs", "", "/tmp", false}, {"tmpfs", "tmpfs", "", {}}));
}

model::Jail Running(const std::string& name, int jid) {
  model::Jail j;
  j.meta.id = j.meta.name = name;
  j.jail_id = jid;
  return j;
}

TEST(Teardown, StillNotRunning) {
  using Listing = base::Result<std::vector<model::Jail>>;
  EXPECT_TRUE(StillNotRunning(Listing(std::vector<model::Jail>{}), "web01").ok());
  EXPECT_EQ(StillNotRunning(Listing(std::vector{Running("web01", 3)}), "web01").message(), "it was started meanwhile");
  // A jail named by digits runs with that jail id: another jail holding
  // the id is not it.
  EXPECT_TRUE(StillNotRunning(Listing(std::vector{Running("other", 5)}), "5").ok());
  EXPECT_EQ(StillNotRunning(Listing(std::vector{Running("other", 5), Running("5", 6)}), "5").message(),
            "it was started meanwhile");
  EXPECT_EQ(StillNotRunning(Listing(base::Error::New("broken")), "web01").message(),
            "could not confirm it is still stopped: broken");
}

TEST(Teardown, UsedByAnotherJail) {
  auto prison = [](const std::string& name, const std::string& path, bool dying = false) {
    model::KernelJail p;
    p.name = name;
    p.path = path;
    p.dying = dying;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<model::KernelJail> prisons;
    std::string path;
    bool used;
  } cases[] = {
      {"in a neighbour's tree", {prison("web02", "/j/shared")}, "/j/shared/dev", true},
      {"the neighbour's root itself", {prison("web02", "/j/shared/")}, "/j/shared", true},
      {"a sibling directory", {prison("web02", "/j/shared")}, "/j/shared2/dev", false},
      {"its own root", {prison("web01", "/j/shared")}, "/j/shared/dev", false},
      {"a dying neighbour", {prison("web02", "/j/shared", true)}, "/j/shared/dev", false},
      {"no root known", {prison("web02", "")}, "/j/shared/dev", false},
      {"a neighbour rooted at /", {prison("web02", "/")}, "/j/web01/dev", true},
      {"a neighbour rooted at a link into the tree", {prison("web02", "/j/link")}, "/j/shared/dev", true},
      {"a neighbour rooted at a link elsewhere", {prison("web02", "/j/away")}, "/j/shared/dev", false},
  };
  // The host's links: /j/link leads to /j/shared, /j/away to /k; nothing
  // else exists.
  struct LinkedFiles : testutil::ForwardingFiles {
    LinkedFiles() : ForwardingFiles(testutil::HostFiles()) {}
    int realpath(const char* path, std::string& resolved) override {
      const std::string p = path;
      if (p != "/j/link" && p != "/j/away") {
        errno = ENOENT;
        return -1;
      }
      resolved = p == "/j/link" ? "/j/shared" : "/k";
      return 0;
    }
  } files;
  for (const Case& c : cases) EXPECT_EQ(UsedByAnotherJail(files, c.prisons, "web01", c.path), c.used) << c.name;
}

// ---- over a private simulated host ----

struct HostTeardownTest : ::testing::Test {
  testutil::SimEnv env;
  testutil::FakeIfconfig ifconfig;
  testutil::FakeJexec jexec;
  std::unique_ptr<Host> host;

  void SetUp() override { host = std::make_unique<Host>(Deps()); }

  // The host's access over the simulation, its alias book in `alias_book`
  // (memory only when empty).
  HostDeps Deps(const std::string& alias_book = {}) {
    HostDeps deps;
    deps.jails = &env.jails();
    deps.mounts = &env.mounts();
    deps.files = &env.files();
    deps.run_ifconfig = [this](const std::vector<std::string>& args) { return ifconfig(args); };
    deps.alias_present = ifconfig.lookup();
    deps.run_jexec = jexec.runner();
    deps.now = jexec.clock();
    deps.alias_book = alias_book;
    return deps;
  }

  model::JailDefinition MakeDefinition() { return testutil::Web01WithTwoMounts(env); }
};

TEST_F(HostTeardownTest, ProbeSeesMountPointsAndAbsentPaths) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  base::Result<Probe> dev = IsMountPoint(env.mounts(), env.files(), s.root + "/dev/");
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  EXPECT_TRUE(dev->mounted);
  EXPECT_EQ(dev->info.type, "devfs");
  EXPECT_EQ(dev->info.from, "devfs");
  EXPECT_EQ(dev->info.path, s.root + "/dev");

  base::Result<Probe> plain = IsMountPoint(env.mounts(), env.files(), s.root + "/mnt");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->mounted);
  EXPECT_EQ(plain->info.path, s.root + "/mnt");

  base::Result<Probe> absent = IsMountPoint(env.mounts(), env.files(), s.root + "/nowhere/x");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->mounted);
  EXPECT_TRUE(absent->info.path.empty());
}

// A jail that died outside the agent: its mounts and its interface
// addresses both go, and the definition's teardown can run again.
TEST_F(HostTeardownTest, ReleaseAfterADeathBehindTheAgentsBack) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = host->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);

  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_THAT(env.Mounts(), IsEmpty());
  EXPECT_THAT(ifconfig.present, IsEmpty());
  EXPECT_TRUE(host->ReleaseMounts(s).ok());
}

// A book that does not read back is said, not taken for an empty one: the
// addresses it may hold for the dead jail stay, and the caller learns why.
TEST_F(HostTeardownTest, ReleaseAfterADeathSaysTheAliasBookCannotBeRead) {
  const std::string book = env.Dir("defs") + "/interface-aliases";
  Host kept(Deps(book));
  model::JailDefinition s = MakeDefinition();
  StartResult started = kept.StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);

  ASSERT_TRUE(platform::WriteFileAtomic(env.files(), book, "{", 0600).ok());
  Host restarted(Deps(book));
  EXPECT_EQ(restarted.ReleaseMounts(s).message().rfind("interface alias book " + book + ": ", 0), 0u);
  EXPECT_THAT(env.Mounts(), IsEmpty());
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
}

TEST_F(HostTeardownTest, ReleaseOfARunningJailStopsAtTheFirstUnmount) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  base::Error err = host->ReleaseMounts(s);
  EXPECT_EQ(err.message(), "jail \"web01\": " + s.root + "/mnt/data is still mounted and would not come down: it was "
                           "started meanwhile");
  EXPECT_EQ(env.Mounts().size(), 2u);
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
}

// Addresses are given back only for a jail confirmed stopped: a running
// jail of that name keeps the ones the alias book holds for it.
TEST_F(HostTeardownTest, ReleaseLeavesARunningJailsAddresses) {
  model::JailDefinition s = MakeDefinition();
  s.mounts.clear();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  EXPECT_EQ(host->ReleaseMounts(s).message(),
            "jail \"web01\": its interface addresses were left alone: it was started meanwhile");
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  ASSERT_TRUE(host->StopFromDefinition(s).ok());
  EXPECT_THAT(ifconfig.present, IsEmpty());
}

// Two definitions over one root: the teardown of the stopped one leaves
// what the running one has mounted in its tree, a devfs alike, while what
// lies outside every running jail's tree still comes down.
TEST_F(HostTeardownTest, ReleaseLeavesWhatARunningNeighbourUses) {
  model::JailDefinition running = MakeDefinition();
  running.ip4.clear();
  ASSERT_TRUE(host->StartFromDefinition(running).error.ok());
  model::JailDefinition stopped = running;
  stopped.name = "web02";
  stopped.mounts = {{"devfs", "", "/dev", false}};
  ASSERT_TRUE(host->ReleaseMounts(stopped).ok());
  EXPECT_EQ(env.Mounts().size(), 2u);

  ASSERT_EQ(env.jails().jail_remove(1), 0);
  ASSERT_TRUE(host->ReleaseMounts(stopped).ok());
  EXPECT_EQ(env.Mounts().size(), 1u);
}

TEST_F(HostTeardownTest, BusyMountIsNeverForced) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = host->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok());
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);
  ASSERT_TRUE(env.store()
                  .UpdateMounts([](const sim::State&, sim::MountTable& t) {
                    for (const sim::MountRec& m : t.List()) t.SetBusy(m.fsid0, m.fsid1, true);
                  })
                  .ok());
  base::Error err = host->ReleaseMounts(s);
  EXPECT_THAT(err.message(), HasSubstr("/mnt/data is still mounted and would not come down: "));
  EXPECT_EQ(env.Mounts().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::host::jail
