/*
 * Tests ReleaseMounts, which takes down the mounts a jail definition places under its root. A
 * FakeHost stands in for the file system through two callbacks: a probe that follows one level of
 * links and reports the top of a mount stack, and an unmount step that pops the stack whose top
 * matches. The cases pin order: deepest target first, definition order at equal depth, and stacked
 * mounts removed until clear up to eight times. They also pin refusals that leave foreign or
 * outside mounts alone and end the walk, plus handling of missing roots and targets and of failing
 * probes or unmounts. The helpers DeepestFirst, Within, IsOurs and StillNotRunning are checked
 * directly.
 */
#include "jailsvc/teardown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "jailsvc/fakes.h"

namespace tarnwick::jailsvc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A host of paths: those that exist, symbolic links by their resolved path,
// and file systems stacked on mount points.
struct FakeHost {
  // Paths that exist, looked up after link resolution.
  std::set<std::string> exists;
  // Maps an exact probed path to the path it resolves to; only whole paths match, not prefixes.
  std::map<std::string, std::string> links;
  // The file systems mounted on each point, with the last entry on top.
  std::map<std::string, std::vector<MountInfo>> stacks;
  // Every path probed, in order, so a test can show nothing was probed.
  std::vector<std::string> probes;
  // The mount point of each successful unmount, in order.
  std::vector<std::string> unmounts;
  // Gives each mount a distinct fsid.val[0], starting at 1, which the unmount step matches on.
  int next_fsid = 1;
  // When set, every unmount returns it and nothing is popped.
  base::Error unmount_error;

  // Mounting also marks the point as existing, so a probe finds it even with no separate exists
  // entry.
  void Mount(const std::string& on, const std::string& type, const std::string& from) {
    exists.insert(on);
    MountInfo m{type, from, on, {}};
    m.fsid.val[0] = next_fsid++;
    stacks[on].push_back(m);
  }

  // An absent path yields a default Probe. An existing path with nothing mounted yields its
  // resolved path with mounted false. A mounted path yields the top of its stack with the path set
  // to the resolved path.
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

  // Only a stack whose top carries the same fsid is popped, so mounts must come down from the top;
  // an fsid found nowhere fails with ENOENT.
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

// Targets are inside root /j/web01, so a target of /dev is probed as /j/web01/dev.
model::JailDefinition MakeDefinition(std::vector<model::JailMount> mounts) {
  model::JailDefinition s;
  s.name = "web01";
  s.root = "/j/web01";
  s.mounts = std::move(mounts);
  return s;
}

// The fields are type, source, target and read-only.
const model::JailMount kDev{"devfs", "", "/dev", false};
// The trailing slash on the source differs from the /srv/storage the fake mounts, so matching must
// treat the two as one path.
const model::JailMount kStorage{"nullfs", "/srv/storage/", "/usr/local/storage", false};

TEST(Teardown, NoMountsProbesNothing) {
  FakeHost h;
  // With no mounts even the root is left unprobed.
  EXPECT_TRUE(ReleaseMounts(MakeDefinition({}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.probes, IsEmpty());
}

// /usr/local/storage has three components against one for /dev, so both storage layers come off
// before /dev does.
TEST(Teardown, DeepestFirstAndOnlyOurs) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.Mount("/j/web01/dev", "devfs", "devfs");
  h.Mount("/j/web01/usr/local/storage", "nullfs", "/srv/storage");  // the source in clean form
  h.Mount("/j/web01/usr/local/storage", "nullfs", "/srv/storage");  // stacked twice
  ASSERT_TRUE(ReleaseMounts(MakeDefinition({kDev, kStorage}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, ElementsAre("/j/web01/usr/local/storage", "/j/web01/usr/local/storage", "/j/web01/dev"));
}

// /c, /b and /a share one depth, so they keep definition order: c before a, not sorted by name. /b
// exists unmounted and /missing does not exist; both are passed over without error.
TEST(Teardown, EqualDepthKeepsDefinitionOrderAndAbsentTargetsPass) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.exists.insert("/j/web01/b");  // exists, no mount point
  h.Mount("/j/web01/c", "devfs", "devfs");
  h.Mount("/j/web01/a", "devfs", "devfs");
  model::JailDefinition s = MakeDefinition({{"devfs", "", "/c", false}, {"devfs", "", "/b", false}, {"devfs", "", "/a", false},
                             {"devfs", "", "/missing", false}});
  ASSERT_TRUE(ReleaseMounts(s, h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, ElementsAre("/j/web01/c", "/j/web01/a"));
  // The three-component target sorts ahead of /x/y/ and /dev.
  EXPECT_THAT(DeepestFirst({kDev, kStorage, {"devfs", "", "/x/y/", false}})[0].target, "/usr/local/storage");
}

// Each case runs on a fresh host and must give exactly this message and unmount exactly these
// points.
TEST(Teardown, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    model::JailDefinition spec;
    std::string want;
    std::vector<std::string> unmounted;
  } cases[] = {
      {"foreign nullfs source",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         // The source is /home, not the definition's /srv/storage.
         h.Mount("/j/web01/usr/local/storage", "nullfs", "/home");
       },
       MakeDefinition({kStorage}),
       R"(jail "web01": /j/web01/usr/local/storage has nullfs from /home mounted, not this jail's nullfs; it was left alone)",
       {}},
      {"devfs that is not devfs",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         // A devfs whose source is a device rather than "devfs" is not the jail's.
         h.Mount("/j/web01/dev", "devfs", "/dev/ada0");
       },
       MakeDefinition({kDev}), R"(jail "web01": /j/web01/dev has devfs from /dev/ada0 mounted, not this jail's devfs; it was left alone)",
       {}},
      {"a link out of the root, unmounted",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.exists.insert("/etc");
         // The link leads out of the root, so the path is refused even though nothing is mounted
         // there.
         h.links["/j/web01/dev"] = "/etc";
       },
       MakeDefinition({kDev}), R"(jail "web01": /j/web01/dev resolves to /etc, outside the jail's root; it was left alone)", {}},
      {"a link out of the root, mounted",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         h.Mount("/dev", "devfs", "devfs");
         // The mount is real and is devfs, but it lies outside the root, so it is left alone.
         h.links["/j/web01/dev"] = "/dev";
       },
       MakeDefinition({kDev}), R"(jail "web01": /j/web01/dev resolves to /dev, outside the jail's root; it was left alone)", {}},
      {"a root that resolves to /",
       [](FakeHost& h) {
         h.exists.insert("/");
         // Within with "/" as root holds only for "/" itself (see WithinAndIsOurs), so a root
         // resolving to / contains no target at all.
         h.links["/j/web01"] = "/";
         h.exists.insert("/j/web01/dev");
       },
       MakeDefinition({kDev}), R"(jail "web01": /j/web01/dev resolves to /j/web01/dev, outside the jail's root; it was left alone)",
       {}},
      {"nine stacked",
       [](FakeHost& h) {
         h.exists.insert("/j/web01");
         // Nine layers against a cap of eight unmounts: eight come off and the ninth is reported.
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
         // Storage is deeper, so it is reached first and refused; /dev, which is ours, then stays
         // mounted.
         h.Mount("/j/web01/dev", "devfs", "devfs");
       },
       MakeDefinition({kDev, kStorage}),
       R"(jail "web01": /j/web01/usr/local/storage has nullfs from /elsewhere mounted, not this jail's nullfs; it was left alone)",
       {}},
  };
  for (Case& c : cases) {
    FakeHost h;
    c.setup(h);
    base::Error err = ReleaseMounts(c.spec, h.probe(), h.unmount());
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(h.unmounts, c.unmounted) << c.name;
  }
}

TEST(Teardown, RootAndEveryTargetMissingSucceeds) {
  FakeHost h;
  // Nothing exists on this host, so there is nothing to take down and no error.
  EXPECT_TRUE(ReleaseMounts(MakeDefinition({kDev, kStorage}), h.probe(), h.unmount()).ok());
  EXPECT_THAT(h.unmounts, IsEmpty());
}

TEST(Teardown, UnmountStepFailureAndProbeFailure) {
  FakeHost h;
  h.exists.insert("/j/web01");
  h.Mount("/j/web01/dev", "devfs", "devfs");
  // The unmount step's own error ends up in the message after the mount point.
  h.unmount_error = base::Error::New("it was started meanwhile");
  EXPECT_EQ(ReleaseMounts(MakeDefinition({kDev}), h.probe(), h.unmount()).message(),
            R"(jail "web01": /j/web01/dev is still mounted and would not come down: it was started meanwhile)");

  MountProbe broken = [](const std::string& p) -> base::Result<Probe> {
    // The root is probed before any target, so a probe that always fails is reported against the
    // root.
    return base::Error::PathErrno("statfs", p, EACCES);
  };
  EXPECT_EQ(ReleaseMounts(MakeDefinition({kDev}), broken, h.unmount()).message(),
            R"(jail "web01": could not read its root /j/web01: statfs /j/web01: permission denied)");

  // A target with .. is refused by path checking; the matcher checks only the start, so more text
  // may follow.
  model::JailDefinition rel = MakeDefinition({{"devfs", "", "/../dev", false}});
  h.unmount_error = {};
  EXPECT_THAT(ReleaseMounts(rel, h.probe(), h.unmount()).message(),
              ::testing::StartsWith(R"(jail "web01": mount /../dev: jail path: target "/../dev" must not contain ..)"));
}

TEST(Teardown, WithinAndIsOurs) {
  // A trailing slash on the root is ignored.
  EXPECT_TRUE(Within("/j/web01", "/j/web01/"));
  EXPECT_TRUE(Within("/j/web01/dev", "/j/web01"));
  // A prefix counts only at a component boundary, so web011 is not within web01.
  EXPECT_FALSE(Within("/j/web011", "/j/web01"));
  EXPECT_TRUE(Within("/", "/"));
  EXPECT_FALSE(Within("/etc", "/"));
  // A nullfs matches when its source equals the definition's after the trailing slash is dropped.
  EXPECT_TRUE(IsOurs(kStorage, {"nullfs", "/srv/storage", "", {}}));
  // A nullfs definition with an empty source matches nothing.
  EXPECT_FALSE(IsOurs({"nullfs", "", "/x", false}, {"nullfs", "", "", {}}));
  // The mounted type must equal the definition's type, whatever the source says.
  EXPECT_FALSE(IsOurs(kDev, {"nullfs", "devfs", "", {}}));
  // Only nullfs and devfs can be ours, even when type and source line up.
  EXPECT_FALSE(IsOurs({"tmpfs", "", "/tmp", false}, {"tmpfs", "tmpfs", "", {}}));
}

TEST(Teardown, StillNotRunning) {
  testing::FakeKernel k;
  EXPECT_TRUE(StillNotRunning(k, "web01").ok());
  k.jails = {testing::RunningJail("web01", 3)};
  // The bare text makes it easy for callers to wrap, as the unmount-failure test shows.
  EXPECT_EQ(StillNotRunning(k, "web01").message(), "it was started meanwhile");
  // A jail named by digits runs with that jail id: another jail holding
  // the id is not it.
  k.jails = {testing::RunningJail("other", 5)};
  EXPECT_TRUE(StillNotRunning(k, "5").ok());
  k.jails.push_back(testing::RunningJail("5", 6));
  // Only a jail actually named "5" counts as started.
  EXPECT_EQ(StillNotRunning(k, "5").message(), "it was started meanwhile");
  k.list_error = base::Error::New("broken");
  // A failing jail list is reported as a failure to confirm, not taken as stopped.
  EXPECT_EQ(StillNotRunning(k, "web01").message(), "could not confirm it is still stopped: broken");
}

}  // namespace
}  // namespace tarnwick::jailsvc
