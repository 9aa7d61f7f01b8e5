/*
 * Tests reading a jail's userland release and measuring its root's disk use through a rootfs Deps,
 * which bundles the simulated files, mounts and a zfs Lister. The fixture builds Deps over SimEnv,
 * points dataset_used at a lookup through the Lister, and creates jails/web as the root.
 * Userland() runs ReadUserland and turns failures into "error: " strings for comparison. Tests
 * place links, FIFOs, directories and oversized files under the root to check that resolving the
 * version file stays inside the root and caps link chains, and that only a regular file of bounded
 * size is read. SwappingFiles wraps the file calls to race a link in between resolving and
 * opening.
 */
#include "host/rootfs/rootfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "testutil/sim_env.h"
#include "host/zfs/zfs.h"

namespace tarnwick::host::rootfs {
namespace {

namespace fs = std::filesystem;
using sim::DatasetRec;
using sim::MountRec;
using sim::State;

// The smallest content that parses: a quoted assignment that ParseUserland turns into
// 14.2-RELEASE-p3.
constexpr char kRelease[] = "USERLAND_VERSION=\"14.2-RELEASE-p3\"\n";

class RootfsTest : public ::testing::Test {
 protected:
  // lister_ is built from env_ in the initializer list. This depends on env_ being declared before
  // lister_, since members are constructed in declaration order.
  RootfsTest() : lister_(env_.zfs()) {
    deps_ = Deps::Over(env_.files(), env_.mounts(), lister_);
    // The lambda captures this, so deps_ is only usable while the fixture lives.
    deps_.dataset_used = [this](const std::string& name) { return UsedOf(name); };
    root_ = env_.Dir("jails/web");
  }
  // ListDatasets(name) also returns descendants and snapshots, so the loop picks the exact name.
  // If the name is missing, the result is an error rather than zero.
  base::Result<uint64_t> UsedOf(const std::string& name) {
    base::Result<std::vector<model::Volume>> list = lister_.ListDatasets(name);
    if (!list) return list.error();
    for (const model::Volume& v : *list) {
      if (v.meta.name == name) return static_cast<uint64_t>(v.used_bytes);
    }
    return base::Error::New("zfs: no such dataset");
  }
  // The target is stored as given, so an absolute target such as "/usr/bin" names a host path
  // unless the resolver re-roots it.
  void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, root_ + "/" + rel); }
  std::string Userland() {
    base::Result<std::string> got = ReadUserland(deps_, root_);
    return got ? *got : "error: " + got.error().message();
  }

  testutil::SimEnv env_;
  host::zfs::Lister lister_;
  Deps deps_;
  std::string root_;
};

TEST_F(RootfsTest, ReadsTheReleaseOfARegularFile) {
  env_.File("jails/web/bin/freebsd-version", "#!/bin/sh\nUSERLAND_VERSION=\"14.2-RELEASE-p3\"\n");
  EXPECT_EQ(Userland(), "14.2-RELEASE-p3");
  // The root path itself may be a link on the host.
  fs::create_symlink(root_, env_.tmp() + "/webroot");
  base::Result<std::string> via_link = ReadUserland(deps_, env_.tmp() + "/webroot");
  ASSERT_TRUE(via_link.ok()) << via_link.error().message();
  EXPECT_EQ(ReadUserland(deps_, "").error().message(), "the jail has no root path");
  EXPECT_EQ(ReadUserland(deps_, env_.tmp() + "/absent").error().message(),
            "the jail root could not be opened: no such file or directory");
}

// The absolute link bin -> /usr/bin is followed relative to the jail root, not the host.
// ResolveInRoot returns the result relative to the root.
TEST_F(RootfsTest, AbsoluteLinksStayInsideTheRoot) {
  env_.File("jails/web/usr/bin/freebsd-version", kRelease);
  Link("/usr/bin", "bin");
  EXPECT_EQ(Userland(), "14.2-RELEASE-p3");
  base::UniqueFd root_fd(::open(root_.c_str(), O_DIRECTORY | O_CLOEXEC));
  base::Result<std::string> rel = detail::ResolveInRoot(deps_, root_fd.get(), kVersionFile);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, "usr/bin/freebsd-version");
}

// The ".." steps clamp at the root, so the link lands on the jail's own etc/passwd. At first that
// file does not exist, so the file is not found. Once it is created inside the root, it is read
// and rejected for lacking an assignment.
TEST_F(RootfsTest, DotDotStopsAtTheRoot) {
  env_.Dir("jails/web/bin");
  Link("../../../../../../../../etc/passwd", "bin/freebsd-version");
  EXPECT_EQ(Userland(),
            "error: bin/freebsd-version could not be found inside the jail root: no such file or directory");
  env_.File("jails/web/etc/passwd", "root:*:0:0::/root:/bin/sh\n");
  EXPECT_EQ(Userland(), "error: bin/freebsd-version assigns no USERLAND_VERSION");
}

// Each call first removes the links of any earlier chain (removing a missing path is not an
// error), so chain(31) and chain(32) each start fresh. 32 links resolve. 33 fail with ELOOP's
// text.
TEST_F(RootfsTest, LinkChainLimit) {
  env_.File("jails/web/real", kRelease);
  env_.Dir("jails/web/bin");
  // bin/freebsd-version -> /l1 -> /l2 ... -> /lN -> /real: N+1 links.
  auto chain = [&](int n) {
    fs::remove(root_ + "/bin/freebsd-version");
    for (int i = 1; i <= 40; ++i) fs::remove(root_ + "/l" + std::to_string(i));
    Link(n == 0 ? "/real" : "/l1", "bin/freebsd-version");
    // Link l_i points to /l_(i+1) and the last one to /real. These absolute targets only work
    // because resolution re-roots them.
    for (int i = 1; i <= n; ++i) Link(i == n ? "/real" : "/l" + std::to_string(i + 1), "l" + std::to_string(i));
  };
  chain(31);  // 32 links
  EXPECT_EQ(Userland(), "14.2-RELEASE-p3");
  chain(32);  // 33 links
  EXPECT_EQ(Userland(), "error: bin/freebsd-version could not be found inside the jail root: too many levels of "
                        "symbolic links");
}

// The 300-byte target overflows the first 256-byte buffer, so ReadlinkAt retries with 512, which
// fits. The name with an embedded NUL fails with EINVAL. The 32-byte expected message keeps that
// NUL.
TEST_F(RootfsTest, LongLinkTargetsGrowTheBuffer) {
  struct SizingFiles : testutil::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    std::vector<size_t> sizes;
    ssize_t readlinkat(int fd, const char* path, char* buf, size_t size) override {
      sizes.push_back(size);
      return inner.readlinkat(fd, path, buf, size);
    }
  } files(env_.files());
  // files is a local here, so deps_ must not be used through it after this test.
  deps_.files = &files;
  std::vector<size_t>& sizes = files.sizes;
  std::string target = "/" + std::string(299, 'a');
  Link(target, "lnk");
  base::UniqueFd root_fd(::open(root_.c_str(), O_DIRECTORY | O_CLOEXEC));
  base::Result<std::string> got = detail::ReadlinkAt(deps_, root_fd.get(), "lnk");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, target);
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 512}));
  EXPECT_EQ(detail::ReadlinkAt(deps_, root_fd.get(), std::string("l\0x", 3)).error().message(),
            std::string("readlinkat l\0x: invalid argument", 32));
}

// A directory and a FIFO are both refused before any read. A 70000-byte file exceeds the
// 65536-byte limit.
TEST_F(RootfsTest, OnlyARegularFileOfBoundedSizeIsRead) {
  env_.Dir("jails/web/bin/freebsd-version");
  EXPECT_EQ(Userland(), "error: bin/freebsd-version in the jail root could not be opened: not a regular file");
  fs::remove(root_ + "/bin/freebsd-version");
  ASSERT_EQ(::mkfifo((root_ + "/bin/freebsd-version").c_str(), 0600), 0);
  EXPECT_EQ(Userland(), "error: bin/freebsd-version in the jail root could not be opened: not a regular file");
  fs::remove(root_ + "/bin/freebsd-version");
  env_.File("jails/web/bin/freebsd-version", std::string(70000, '#'));
  EXPECT_EQ(Userland(), "error: bin/freebsd-version in the jail root is not a regular file of at most 65536 bytes");
}

// Swaps `file` (a file or a directory) for a link to a host path right
// before the first open that `when` picks, as a jail's root user racing the
// reader would.
struct SwappingFiles : testutil::ForwardingFiles {
  // file is the host path to replace. It is cleared after the swap, so the swap happens only once.
  std::string file, host_target;
  // By default, the swap comes right before the first open that carries FB_O_PATH.
  std::function<bool(int fd, const std::string& path, int flags)> when = [](int, const std::string&, int flags) {
    return (flags & platform::FB_O_PATH) != 0;
  };
  explicit SwappingFiles(platform::Files& f) : ForwardingFiles(f) {}
  // The swap happens before forwarding, so the forwarded open already sees the link.
  int openat(int fd, const char* path, int flags) override {
    if (!file.empty() && when(fd, path, flags)) {
      fs::remove_all(file);
      fs::create_symlink(host_target, file);
      file.clear();
    }
    return inner.openat(fd, path, flags);
  }
};

// The swap comes after the path was resolved. The final open meets the link and refuses it as not
// regular. The second OpenBeneath call finds the link the first call left behind.
TEST_F(RootfsTest, ALinkSwappedInAfterResolutionIsNotFollowed) {
  std::string file = env_.File("jails/web/bin/freebsd-version", kRelease);
  std::string secret = env_.File("host/secret", kRelease);
  SwappingFiles swapping(env_.files());
  swapping.file = file;
  swapping.host_target = secret;
  deps_.files = &swapping;
  EXPECT_EQ(Userland(), "error: bin/freebsd-version in the jail root could not be opened: not a regular file");
  base::Result<base::UniqueFd> fd = detail::OpenBeneath(deps_, root_, "bin/freebsd-version");
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(base::Is(fd.error(), ErrNotRegular()));
}

// Replaces the jail's bin directory with a link to a host directory that holds its own version
// file.
TEST_F(RootfsTest, ADirectorySwappedForALinkOnTheWayIsNotFollowed) {
  env_.File("jails/web/bin/freebsd-version", kRelease);
  env_.File("host/bin/freebsd-version", "USERLAND_VERSION=\"13.0-RELEASE\"\n");
  SwappingFiles swapping(env_.files());
  swapping.file = root_ + "/bin";
  swapping.host_target = env_.tmp() + "/host/bin";
  // The walk down to the file, after the path was resolved inside the root.
  swapping.when = [](int fd, const std::string& path, int flags) {
    // Picks a relative directory open of "bin" without FB_O_RESOLVE_BENEATH: one step of the walk
    // down to the file.
    return fd != platform::FB_AT_FDCWD && path == "bin" && (flags & platform::FB_O_DIRECTORY) &&
           !(flags & platform::FB_O_RESOLVE_BENEATH);
  };
  deps_.files = &swapping;
  EXPECT_EQ(Userland(),
            "error: bin/freebsd-version in the jail root could not be opened: too many links");
  // Without the swap, the error check above would pass for the wrong reason.
  ASSERT_TRUE(swapping.file.empty()) << "the swap never happened";
  base::Result<base::UniqueFd> fd = detail::OpenBeneath(deps_, root_, "bin/freebsd-version");
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(base::IsErrno(fd.error(), EMLINK))
      << fd.error().message();  // as the host reports a no-follow open of a link
}

// The first assignment at the start of a line wins, even over a later one. Spaces after '=', a
// trailing space and CR are tolerated. A space inside the quotes, an empty value, a missing suffix
// or "-p" without a number are rejected. An unquoted RC or BETA release is accepted. Leading
// spaces before the name mean no assignment at all.
TEST(ParseUserland, Lines) {
  struct Case {
    std::string data, want;
  };
  const std::string none = "error: bin/freebsd-version assigns no USERLAND_VERSION";
  const std::string bad = "error: bin/freebsd-version assigns USERLAND_VERSION a value that is not a release";
  for (const Case& c : std::vector<Case>{
           {"USERLAND_VERSION=\"14.2-RELEASE-p3\"\n", "14.2-RELEASE-p3"},
           {"x=1\r\nUSERLAND_VERSION=  \"15.0-CURRENT\" \r\nUSERLAND_VERSION=14.1-RELEASE\n", "15.0-CURRENT"},
           {"USERLAND_VERSION=\" 15.0-CURRENT\"\n", bad},
           {"USERLAND_VERSION=14.3-RC2", "14.3-RC2"},
           {"USERLAND_VERSION=13.0-BETA", "13.0-BETA"},
           {"  USERLAND_VERSION=\"14.2-RELEASE\"\n", none},
           {"", none},
           {"USERLAND_VERSION=\n", bad},
           {"USERLAND_VERSION=14.2\n", bad},
           {"USERLAND_VERSION=14.2-RELEASE-p\n", bad},
           {"USERLAND_VERSION=\"14.2-RELEASE\"\nUSERLAND_VERSION=14.2-RELEASE\n", "14.2-RELEASE"},
       }) {
    base::Result<std::string> got = ParseUserland(c.data);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.data;
  }
}

// The root is first on the simulated ufs mount and is refused. After the dataset is mounted at
// root_, the root and a link to it both give tank/jails/web's used figure. A subdirectory of the
// dataset, an empty path, a missing path and a failed ZFS walk are each refused with their own
// sentence.
TEST_F(RootfsTest, DiskUse) {
  env_.Dir("jails/web/sub");
  fs::create_symlink(root_, env_.tmp() + "/webroot");
  auto disk = [&](const std::string& path) {
    base::Result<uint64_t> got = DiskUsed(deps_, path);
    return got ? std::to_string(*got) : "error: " + got.error().message();
  };
  EXPECT_EQ(disk(root_), "error: the jail root is on a ufs file system, not a ZFS dataset of its own, so its size "
                         "is not measured");
  // UpdateAll changes the datasets and the mount table in one step. Its result must be ok, or the
  // rest of the test would measure stale state.
  ASSERT_TRUE(env_.store()
                  .UpdateAll([&](State& s, sim::MountTable& mounts, std::vector<sim::FailureRec>&) {
                    s.datasets.push_back(DatasetRec{"tank", "filesystem", 9000, 1000, "/tank"});
                    s.datasets.push_back(DatasetRec{"tank/jails", "filesystem", 5000, 1000, "/tank/jails"});
                    s.datasets.push_back(DatasetRec{"tank/jails/web", "filesystem", 4096, 1000, root_});
                    mounts.Mount(s.hostuuid, "zfs", "tank/jails/web", root_, false);
                  })
                  .ok());
  EXPECT_EQ(disk(root_), "4096");
  EXPECT_EQ(disk(env_.tmp() + "/webroot"), "4096");
  EXPECT_EQ(disk(root_ + "/sub"), "error: the jail root is a directory inside a ZFS dataset, not a dataset of its "
                                  "own, so its size is not measured");
  EXPECT_EQ(disk(""), "error: the jail has no root path");
  EXPECT_EQ(disk(env_.tmp() + "/absent"), "error: the jail root could not be resolved: no such file or directory");
  env_.Fail("zfs_iter_root", EIO);
  EXPECT_EQ(disk(root_), "error: the used space of the jail root's ZFS dataset could not be read");
}

// DiskFrom takes the used figure only from the mounted source. When that figure fails, its error
// is replaced by a bare sentence. Plain keeps only the errno or sentinel text and drops the host
// path and any wrapped context.
TEST(DiskFrom, DatasetFigureFailuresAreBareSentences) {
  auto used = [](const std::string& from) -> base::Result<uint64_t> {
    if (from == "tank/web") return uint64_t{42};
    return base::Error::New("zfs: no such dataset");
  };
  EXPECT_EQ(*detail::DiskFrom("/j/web", "zfs", "tank/web", "/j/web", used), 42u);
  EXPECT_EQ(detail::DiskFrom("/j/web", "zfs", "tank/other", "/j/web", used).error().message(),
            "the used space of the jail root's ZFS dataset could not be read");
  EXPECT_EQ(detail::Plain("msg", base::Wrapf(base::Error::PathErrno("open", "/host/path", EACCES), "x")).message(),
            "msg: permission denied");
  EXPECT_EQ(detail::Plain("msg", base::Wrapf(ErrNotRegular(), "at {}", "/host")).message(), "msg: not a regular file");
}

}  // namespace
}  // namespace tarnwick::host::rootfs
