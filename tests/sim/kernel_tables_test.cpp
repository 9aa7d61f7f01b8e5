// The process table, mounts and the ZFS walk of the simulated host.
#include "sim/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "sim/kernel.h"
#include "testutil/sim_env.h"

namespace tarnwick::sim {
namespace {

class TablesTest : public testutil::SimTest {
 protected:
  TablesTest() : sysctl_(store()), mounts_(store()), zfs_(store()) {}
  SimSysctl sysctl_;
  SimMounts mounts_;
  SimZfs zfs_;
};

const int kProcName[] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, platform::FB_KERN_PROC_PROC};

// The process counts per jail as a reader with the size query, a quarter
// and 16 records of slack and 8 attempts gets them; ENOMEM after 8.
int Counts(platform::Sysctl& sysctl, std::map<int, int>& out, int* attempts) {
  for (*attempts = 1; *attempts <= 8; ++*attempts) {
    size_t len = 0;
    if (sysctl.sysctl(kProcName, 3, nullptr, &len, nullptr, 0) != 0) return errno;
    len += len / 4 + 16 * platform::FB_KINFO_PROC_SIZE;
    std::vector<char> buf(len);
    if (sysctl.sysctl(kProcName, 3, buf.data(), &len, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return errno;
    }
    if (len % platform::FB_KINFO_PROC_SIZE != 0) return -1;
    out.clear();
    for (size_t off = 0; off < len; off += platform::FB_KINFO_PROC_SIZE) {
      int size = 0;
      int jid = 0;
      std::memcpy(&size, buf.data() + off + platform::KI_STRUCTSIZE_OFFSET, 4);
      std::memcpy(&jid, buf.data() + off + platform::KI_JID_OFFSET, 4);
      if (size != static_cast<int>(platform::FB_KINFO_PROC_SIZE)) return -1;
      ++out[jid];
    }
    return 0;
  }
  return ENOMEM;
}

TEST_F(TablesTest, ProcessTableHasOneRecordPerProcessWithItsJail) {
  ASSERT_EQ(Persistent("web"), 1);
  ASSERT_EQ(Persistent("db"), 2);
  Update([](State& s) {
    s.host_procs = 3;
    Attach(s, *s.LiveByJid(1), 500, false, "a");
    Attach(s, *s.LiveByJid(1), 501, false, "b");
  });
  std::map<int, int> counts;
  int attempts = 0;
  ASSERT_EQ(Counts(sysctl_, counts, &attempts), 0);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(counts, (std::map<int, int>{{0, 3}, {1, 2}}));
  // The size query leaves room for five more, as the kernel's does.
  size_t need = 0;
  ASSERT_EQ(sysctl_.sysctl(kProcName, 3, nullptr, &need, nullptr, 0), 0);
  EXPECT_EQ(need, (5 + 5) * platform::FB_KINFO_PROC_SIZE);

  // A buffer too small: the records that fit, and ENOMEM.
  std::vector<char> buf(2 * platform::FB_KINFO_PROC_SIZE + 100);
  size_t len = buf.size();
  EXPECT_EQ(sysctl_.sysctl(kProcName, 3, buf.data(), &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, 2 * platform::FB_KINFO_PROC_SIZE);
  // Other names and writes.
  const int other[] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, 1};
  EXPECT_EQ(sysctl_.sysctl(other, 3, nullptr, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sysctl_.sysctl(kProcName, 3, nullptr, &len, buf.data(), 4), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(TablesTest, GrowingProcessTableIsRetriedUpToEightTimes) {
  // Each read finds 100 more processes than the size query reported, more
  // than the slack of a small table.
  Update([](State& s) {
    s.grow_by = 100;
    s.grow_times = 7;
  });
  std::map<int, int> counts;
  int attempts = 0;
  ASSERT_EQ(Counts(sysctl_, counts, &attempts), 0);
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(counts[0], 1);

  Update([](State& s) { s.grow_times = 8; });
  EXPECT_EQ(Counts(sysctl_, counts, &attempts), ENOMEM);
}

// kern.boottime is the host's boot time as its state holds it; a reboot
// (jailsim reset) gives the host a later one: now, or a minute after the
// boot before when that was less than a minute ago, so two boots always
// differ.
TEST_F(TablesTest, BootTimeIsTheHostsAndEachRebootIsLater) {
  const int boottime[] = {platform::FB_CTL_KERN, platform::FB_KERN_BOOTTIME};
  Update([](State& s) {
    s.boot_sec = 1765638000;
    s.boot_usec = 250000;
  });
  platform::FbTimeval tv;
  size_t len = 0;
  ASSERT_EQ(sysctl_.sysctl(boottime, 2, nullptr, &len, nullptr, 0), 0);
  EXPECT_EQ(len, sizeof tv);
  ASSERT_EQ(sysctl_.sysctl(boottime, 2, &tv, &len, nullptr, 0), 0);
  EXPECT_EQ(tv.tv_sec, 1765638000);
  EXPECT_EQ(tv.tv_usec, 250000);
  len = sizeof tv - 1;
  EXPECT_EQ(sysctl_.sysctl(boottime, 2, &tv, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  len = sizeof tv;
  EXPECT_EQ(sysctl_.sysctl(boottime, 2, nullptr, &len, &tv, sizeof tv), -1);
  EXPECT_EQ(errno, EPERM);
  Fail("sysctl:boottime", EIO);
  EXPECT_EQ(sysctl_.sysctl(boottime, 2, &tv, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, EIO);

  State before = Read();
  before.seq = 41;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  State late = Rebooted(before);  // booted long ago: the reboot is now
  EXPECT_GE(late.boot_sec, now);
  EXPECT_LT(late.boot_sec, now + 60);
  EXPECT_EQ(late.seq, 41);
  EXPECT_EQ(late.hostuuid, before.hostuuid);
  State quick = Rebooted(late);  // at once again: a minute after
  EXPECT_EQ(quick.boot_sec, late.boot_sec + 60);
  EXPECT_EQ(quick.boot_usec, late.boot_usec);
}

std::vector<iovec> Options(std::vector<std::pair<std::string, std::string>>& opts) {
  std::vector<iovec> iov;
  for (auto& [k, v] : opts) {
    iov.push_back({k.data(), k.size() + 1});
    if (v.empty()) {
      iov.push_back({nullptr, 0});
    } else {
      iov.push_back({v.data(), v.size() + 1});
    }
  }
  return iov;
}

int Mount(platform::Mounts& m, std::vector<std::pair<std::string, std::string>> opts) {
  std::vector<iovec> iov = Options(opts);
  return m.nmount(iov.data(), static_cast<unsigned>(iov.size()), 0);
}

TEST_F(TablesTest, MountsStatfsAndUnmounts) {
  std::string root = Dir("j/web");
  std::string dev = Dir("j/web/dev");
  std::string srv = Dir("j/web/srv");
  std::string data = Dir("data");
  // The source is reached through a link and the mount point through "..".
  std::filesystem::create_directory_symlink(data, tmp() + "/data-link");
  const std::string source = tmp() + "/data-link/";
  ASSERT_EQ(Mount(mounts_, {{"fstype", "devfs"}, {"fspath", dev}}), 0);
  ASSERT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", dev + "/../srv"}, {"target", source}, {"ro", ""}}),
            0);
  EXPECT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", root + "/nope"}, {"target", data}}), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", srv}, {"target", tmp() + "/gone"}}), -1);
  EXPECT_EQ(errno, ENOENT);
  // A file as the source of a directory: not of the same type.
  std::ofstream(tmp() + "/plain") << "x";
  EXPECT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", srv}, {"target", tmp() + "/plain"}}), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Mount(mounts_, {{"fstype", "tmpfs9"}, {"fspath", srv}}), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(Mount(mounts_, {{"fspath", srv}}), -1);
  EXPECT_EQ(errno, EINVAL);

  platform::StatFs st;
  ASSERT_EQ(mounts_.statfs((srv + "/.").c_str(), &st), 0);
  EXPECT_STREQ(st.f_fstypename, "nullfs");
  // Mounted from: the option's text exactly as passed; mounted on: resolved.
  EXPECT_EQ(std::string(st.f_mntfromname), source);
  EXPECT_EQ(std::string(st.f_mntonname), srv);
  EXPECT_TRUE(st.f_flags & platform::FB_MNT_RDONLY);
  platform::Fsid nullfs_id = st.f_fsid;
  ASSERT_EQ(mounts_.statfs(dev.c_str(), &st), 0);
  EXPECT_STREQ(st.f_mntfromname, "devfs");
  ASSERT_EQ(mounts_.statfs(root.c_str(), &st), 0);
  EXPECT_STREQ(st.f_fstypename, "ufs");
  EXPECT_STREQ(st.f_mntonname, "/");
  EXPECT_EQ(mounts_.statfs((root + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // Not a mount point, a path that does not exist or a malformed id alike;
  // busy unless forced; by file-system id.
  for (const auto& [path, flags] : std::vector<std::pair<std::string, int>>{
           {root, 0}, {root + "/missing", 0}, {tmp() + "/gone/deeper", platform::FB_MNT_FORCE},
           {"FSID:1", platform::FB_MNT_BYFSID}}) {
    errno = 0;
    EXPECT_EQ(mounts_.unmount(path.c_str(), flags), -1) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
  {
    std::vector<MountRec> m = Mounts();
    ASSERT_FALSE(m.empty());
    ASSERT_TRUE(
        store().UpdateMounts([&](const State&, MountTable& t) { t.SetBusy(m[0].fsid0, m[0].fsid1, true); }).ok());
  }
  EXPECT_EQ(mounts_.unmount(dev.c_str(), 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(mounts_.unmount(dev.c_str(), platform::FB_MNT_FORCE), 0);
  std::string fsid = "FSID:" + std::to_string(nullfs_id.val[0]) + ":" + std::to_string(nullfs_id.val[1]);
  EXPECT_EQ(mounts_.unmount(fsid.c_str(), platform::FB_MNT_BYFSID), 0);
  EXPECT_EQ(mounts_.unmount(fsid.c_str(), platform::FB_MNT_BYFSID), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Mounts().empty());
}

TEST_F(TablesTest, StackedMountsComeDownTopFirstAndParentsWaitForChildren) {
  std::string a = Dir("a");
  std::string b = Dir("a/b");
  std::string src1 = Dir("s1");
  std::string src2 = Dir("s2");
  ASSERT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", a}, {"target", src1}}), 0);
  platform::StatFs st;
  ASSERT_EQ(mounts_.statfs(a.c_str(), &st), 0);
  const std::string lower = "FSID:" + std::to_string(st.f_fsid.val[0]) + ":" + std::to_string(st.f_fsid.val[1]);
  ASSERT_EQ(Mount(mounts_, {{"fstype", "nullfs"}, {"fspath", a}, {"target", src2}}), 0);
  // The one beneath at the same point is covered by the one on top: it
  // stays, forced or not, named by its id.
  EXPECT_EQ(mounts_.unmount(lower.c_str(), platform::FB_MNT_BYFSID | platform::FB_MNT_FORCE), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(Mount(mounts_, {{"fstype", "devfs"}, {"fspath", b}}), 0);
  ASSERT_EQ(mounts_.statfs(a.c_str(), &st), 0);
  EXPECT_EQ(std::string(st.f_mntfromname), src2);
  // The file system beneath keeps the top one of "a" up, forced or not.
  EXPECT_EQ(mounts_.unmount(a.c_str(), platform::FB_MNT_FORCE), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(mounts_.unmount(b.c_str(), 0), 0);
  ASSERT_EQ(mounts_.unmount(a.c_str(), 0), 0);
  ASSERT_EQ(mounts_.statfs(a.c_str(), &st), 0);
  EXPECT_EQ(std::string(st.f_mntfromname), src1);
  Fail("unmount", EPERM);
  EXPECT_EQ(mounts_.unmount(a.c_str(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(mounts_.unmount(a.c_str(), 0), 0);
}

// Records the walk as the dataset listing makes it.
struct WalkCtx {
  platform::Zfs* zfs;
  std::vector<std::string> seen;
};

int Visit(platform::zfs_handle* h, void* data) {
  auto* ctx = static_cast<WalkCtx*>(data);
  platform::Zfs& z = *ctx->zfs;
  char mp[8192];
  std::string line = z.zfs_get_name(h);
  int type = z.zfs_get_type(h);
  line += " t" + std::to_string(type) + " u" +
          std::to_string(z.zfs_prop_get_int(h, platform::FB_ZFS_PROP_USED)) + " a" +
          std::to_string(z.zfs_prop_get_int(h, platform::FB_ZFS_PROP_AVAILABLE));
  if (z.zfs_prop_get(h, platform::FB_ZFS_PROP_MOUNTPOINT, mp, sizeof mp, nullptr, nullptr, 0, 0) ==
      0) {
    line += std::string(" m") + mp;
  }
  ctx->seen.push_back(line);
  if (type & platform::FB_ZFS_TYPE_FILESYSTEM) z.zfs_iter_filesystems(h, Visit, data);
  if (!(type & platform::FB_ZFS_TYPE_SNAPSHOT)) z.zfs_iter_snapshots(h, 0, Visit, data, 0, 0);
  z.zfs_close(h);
  return 0;
}

// The walk is depth first (a dataset, its children, then its snapshots),
// but siblings come in hash order, as FreeBSD's kernel gives them, never
// sorted. A file system without a mount point of its own inherits its
// parent's with its name added.
TEST_F(TablesTest, ZfsWalkIsDepthFirstInHashOrderWithInheritedMountpoints) {
  Update([](State& s) {
    auto add = [&](std::string name, std::string type, uint64_t used, uint64_t avail,
                   std::string mp) { s.datasets.push_back({name, type, used, avail, mp}); };
    add("zroot", "filesystem", 10, 90, "/zroot");
    add("zroot/jails", "filesystem", 5, 90, "/jails");
    for (const char* j : {"app", "db", "mail", "web", "www"})
      add(std::string("zroot/jails/") + j, "filesystem", 3, 90, "");
    add("zroot/jails/web/data", "filesystem", 1, 90, "");
    add("zroot/jails@snap1", "snapshot", 1, 7, "");
    add("zroot/vol", "volume", 2, 90, "");
    add("zroot/vol@s", "snapshot", 1, 0, "");
    add("apool", "filesystem", 0, 0, "");
  });
  platform::libzfs_handle* h = zfs_.libzfs_init();
  ASSERT_NE(h, nullptr);
  WalkCtx ctx{&zfs_, {}};
  ASSERT_EQ(zfs_.zfs_iter_root(h, Visit, &ctx), 0);
  std::vector<std::string> sorted = ctx.seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{
                        "apool t1 u0 a0 m/apool",
                        "zroot t1 u10 a90 m/zroot",
                        "zroot/jails t1 u5 a90 m/jails",
                        "zroot/jails/app t1 u3 a90 m/jails/app",
                        "zroot/jails/db t1 u3 a90 m/jails/db",
                        "zroot/jails/mail t1 u3 a90 m/jails/mail",
                        "zroot/jails/web t1 u3 a90 m/jails/web",
                        "zroot/jails/web/data t1 u1 a90 m/jails/web/data",
                        "zroot/jails/www t1 u3 a90 m/jails/www",
                        "zroot/jails@snap1 t2 u1 a0",
                        "zroot/vol t4 u2 a90",
                        "zroot/vol@s t2 u1 a0",
                    }));
  EXPECT_NE(ctx.seen, sorted);
  // Depth first: each dataset comes after its parent, a snapshot after
  // every child of its dataset.
  auto at = [&](std::string_view prefix) {
    return std::find_if(ctx.seen.begin(), ctx.seen.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           ctx.seen.begin();
  };
  EXPECT_LT(at("zroot/jails "), at("zroot/jails/web "));
  EXPECT_LT(at("zroot/jails/web "), at("zroot/jails/web/data "));
  for (const char* j : {"app", "db", "mail", "web/data", "www"}) {
    EXPECT_LT(at(std::string("zroot/jails/") + j + " "), at("zroot/jails@snap1")) << j;
  }
  Fail("zfs_iter_root", EIO);
  EXPECT_EQ(zfs_.zfs_iter_root(h, Visit, &ctx), -1);
  Fail("libzfs_init", EPERM);
  EXPECT_EQ(zfs_.libzfs_init(), nullptr);
  EXPECT_EQ(zfs_.libzfs_init(), h);
}

}  // namespace
}  // namespace tarnwick::sim

namespace tarnwick::sim {
namespace {

// File-system ids are signed and often negative, as on FreeBSD; every id is
// its mount's own, and an unmount by a negative id finds it.
TEST_F(TablesTest, FileSystemIdsAreSignedAndDistinct) {
  std::set<std::pair<int32_t, int32_t>> seen;
  bool negative0 = false;
  bool negative1 = false;
  for (int i = 0; i < 24; ++i) {
    std::string dir = Dir("m" + std::to_string(i));
    const char* type = i % 3 == 0 ? "nullfs" : i % 3 == 1 ? "devfs" : "zfs";
    std::vector<std::pair<std::string, std::string>> opts = {{"fstype", type}, {"fspath", dir}};
    if (i % 3 == 0) opts.emplace_back("target", Dir("src"));
    ASSERT_EQ(Mount(mounts_, opts), 0) << type;
    platform::StatFs st;
    ASSERT_EQ(mounts_.statfs(dir.c_str(), &st), 0);
    int32_t id0 = st.f_fsid.val[0];
    int32_t id1 = st.f_fsid.val[1];
    EXPECT_TRUE(seen.insert({id0, id1}).second) << id0 << ":" << id1;
    negative0 |= id0 < 0;
    negative1 |= id1 < 0;
    // The type's number is the second half, or its low byte for zfs.
    EXPECT_EQ(i % 3 == 2 ? (id1 & 0xff) : id1, FsTypeNumber(type)) << type;
  }
  EXPECT_TRUE(negative0);
  EXPECT_TRUE(negative1);
  platform::StatFs root;
  ASSERT_EQ(mounts_.statfs("/", &root), 0);
  EXPECT_LT(root.f_fsid.val[0], 0);
  for (const MountRec& m : Mounts()) {
    if (m.fsid0 >= 0) continue;
    std::string fsid = "FSID:" + std::to_string(m.fsid0) + ":" + std::to_string(m.fsid1);
    EXPECT_EQ(mounts_.unmount(fsid.c_str(), platform::FB_MNT_BYFSID), 0) << fsid;
  }
}

}  // namespace
}  // namespace tarnwick::sim
