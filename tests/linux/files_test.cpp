/*
 * Tests the Linux `Files` seam's `openat` and `fstatat` on a real directory tree, checking that
 * the FreeBSD-style flags behave as the tests expect and that refusals report FreeBSD errno
 * values. `SetUp` builds a tree holding one regular file and three symbolic links, then opens a
 * directory descriptor. Every relative lookup in the tests starts from that descriptor, and
 * `TearDown` closes it.
 */
#include "linux/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testutil/sim_env.h"

namespace tarnwick::linux {
namespace {

using namespace platform;  // the seam's flags and records

class FilesTest : public testutil::SimTest {
 protected:
  // root/bin/freebsd-version, root/etc -> /etc (absolute), root/up -> ../..,
  // root/link -> bin/freebsd-version
  void SetUp() override {
    root_ = Dir("root");
    Dir("root/bin");
    std::ofstream(root_ + "/bin/freebsd-version") << "USERLAND_VERSION=\"14.2-RELEASE\"\n";
    // The three links cover three cases. One is absolute and points outside the tree, one climbs
    // two levels up, and one stays inside. The beneath-resolution test uses the first two to try
    // to escape the root.
    ASSERT_EQ(::symlink("/etc", (root_ + "/etc").c_str()), 0);
    ASSERT_EQ(::symlink("../..", (root_ + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("bin/freebsd-version", (root_ + "/link").c_str()), 0);
    // `O_DIRECTORY` makes this open fail unless the root really is a directory.
    dir_ = ::open(root_.c_str(), O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override { ::close(dir_); }

  // `owned_` is declared before `files_`, so member initialisation has already made the object
  // when the reference binds to it.
  std::unique_ptr<Files> owned_ = NewFiles();
  Files& files_ = *owned_;
  std::string root_;
  int dir_ = -1;
};

TEST_F(FilesTest, PathOpenOfALinkAndReopenOfTheFile) {
  // With `O_PATH` and `O_NOFOLLOW` together, the final link itself is opened rather than its
  // target, so `fstat` reports a link.
  int p = files_.openat(dir_, "link", FB_O_PATH | FB_O_NOFOLLOW | FB_O_CLOEXEC);
  ASSERT_GE(p, 0);
  struct stat sb {};
  ASSERT_EQ(::fstat(p, &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  ::close(p);

  p = files_.openat(dir_, "bin/freebsd-version", FB_O_PATH | FB_O_NOFOLLOW | FB_O_CLOEXEC);
  ASSERT_GE(p, 0);
  // An empty path with `FB_O_EMPTY_PATH` reopens the file that the `O_PATH` descriptor names, this
  // time as a readable descriptor.
  int f = files_.openat(p, "", FB_O_EMPTY_PATH | FB_O_CLOEXEC | FB_O_NOCTTY | FB_O_NONBLOCK |
                                   FB_O_RDONLY);
  ASSERT_GE(f, 0) << std::strerror(errno);
  char buf[64] = {};
  // Reading at most `sizeof buf - 1` bytes keeps the last byte zero, so `std::string(buf)` stops
  // inside the buffer.
  EXPECT_GT(::read(f, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("USERLAND_VERSION=", 0), 0u);
  ::close(f);
  ::close(p);
}

TEST_F(FilesTest, NoFollowAndDirectoryRefusals) {
  // A final link under O_NOFOLLOW without O_PATH: FreeBSD's EMLINK.
  EXPECT_EQ(files_.openat(dir_, "etc", FB_O_DIRECTORY | FB_O_NOFOLLOW | FB_O_CLOEXEC), -1);
  EXPECT_EQ(errno, EMLINK);
  // A regular file opened with `FB_O_DIRECTORY` is refused with `ENOTDIR`.
  EXPECT_EQ(files_.openat(dir_, "bin/freebsd-version", FB_O_DIRECTORY | FB_O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // A flag value outside the accepted set is refused with `EINVAL`.
  EXPECT_EQ(files_.openat(dir_, "bin", 0x40000000), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FilesTest, BeneathResolutionStaysInside) {
  // `link` resolves to `bin/freebsd-version`, which stays under `dir_`, so the beneath open
  // succeeds.
  int f = files_.openat(dir_, "link", FB_O_RESOLVE_BENEATH | FB_O_RDONLY | FB_O_CLOEXEC);
  ASSERT_GE(f, 0);
  ::close(f);
  // Each path leaves the root a different way: through the absolute link, through the climbing
  // link, through a leading `..`, or as an absolute path. `../root` lands back inside, yet it is
  // still refused with `EXDEV`.
  for (const char* out : {"etc/passwd", "up/x", "../root", "/etc/passwd"}) {
    EXPECT_EQ(files_.openat(dir_, out, FB_O_RESOLVE_BENEATH | FB_O_RDONLY | FB_O_CLOEXEC), -1)
        << out;
    EXPECT_EQ(errno, EXDEV) << out;
  }
  struct stat sb {};
  // Without following, the `etc` link is stat'd in place and never leaves the tree, so beneath
  // resolution allows it.
  EXPECT_EQ(files_.fstatat(dir_, "etc", &sb, FB_AT_RESOLVE_BENEATH | FB_AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  EXPECT_EQ(files_.fstatat(dir_, "etc/passwd", &sb, FB_AT_RESOLVE_BENEATH), -1);
  EXPECT_EQ(errno, EXDEV);
  // An empty path with `FB_AT_EMPTY_PATH` stats `dir_` itself, which is the root directory.
  EXPECT_EQ(files_.fstatat(dir_, "", &sb, FB_AT_EMPTY_PATH), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

}  // namespace
}  // namespace tarnwick::linux
