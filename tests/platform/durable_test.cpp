/*
 * Tests the durable file helpers against the host file system, in a fresh temporary directory for
 * each test. WriteFileAtomic writes a dot-prefixed temporary beside the target and renames it over
 * the target. MkdirAll creates missing directories and flushes the parent of each new one.
 * RenameAside moves a file to the first free aside name, and WriteAll keeps writing until all data
 * is out. RecordingFiles, sharing a SyncLog, records which directories were flushed and can make
 * one flush fail, which is how flush targets and failures are checked.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testutil/file_ops.h"
#include "testutil/temp_dir.h"

namespace tarnwick::platform {
namespace {

using base::Error;
using base::ReadFile;
using base::UniqueFd;
using namespace std::string_literals;

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir("durabletest"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the names in dir, sorted, so that a leftover such as a temporary file shows up in the
  // comparisons.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the permission bits of path, or 0 when stat fails, so a missing file fails the mode
  // check instead of aborting the test.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  Files& files_ = testutil::HostFiles();
  std::string dir_;
};

TEST_F(DurableTest, WriteFileAtomicCreatesAndReplaces) {
  const std::string path = dir_ + "/web.json";
  ASSERT_TRUE(WriteFileAtomic(files_, path, "first", 0600).ok());
  EXPECT_EQ(*ReadFile(path, 100), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Replacing the file with longer content, then with empty content, shows that no old bytes
  // linger after a shorter write.
  ASSERT_TRUE(WriteFileAtomic(files_, path, "second, longer", 0600).ok());
  EXPECT_EQ(*ReadFile(path, 100), "second, longer");
  ASSERT_TRUE(WriteFileAtomic(files_, path, "", 0600).ok());
  EXPECT_EQ(*ReadFile(path, 100), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"web.json"});  // no temporary left behind
}

TEST_F(DurableTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  Error err = WriteFileAtomic(files_, dir_ + "/missing/web.json", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrno(err, ENOENT));
  // The message names the temporary, "." plus the base name plus ".tmp-" and a suffix inside the
  // missing directory, which shows that the open is the step that fails.
  EXPECT_EQ(err.message().rfind("open " + dir_ + "/missing/.web.json.tmp-", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(": no such file or directory"), std::string::npos);

  // Renaming over a directory fails after the temporary was written.
  ASSERT_EQ(::mkdir((dir_ + "/taken").c_str(), 0700), 0);
  // The target is a directory, so the temporary is written but the rename over it fails. The
  // listing afterwards shows the temporary was removed.
  err = WriteFileAtomic(files_, dir_ + "/taken", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + dir_ + "/.taken.tmp-", 0), 0u) << err.message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});

  // An embedded NUL in the path and a path ending in a slash both fail with EINVAL.
  EXPECT_TRUE(IsErrno(WriteFileAtomic(files_, dir_ + "/a\0b"s, "x", 0600), EINVAL));
  EXPECT_TRUE(IsErrno(WriteFileAtomic(files_, dir_ + "/", "x", 0600), EINVAL));
}

TEST_F(DurableTest, MkdirAll) {
  // The trailing slash is accepted, and the given mode is applied to each level that is made.
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(files_, deep, 0700).ok());
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0700u);
  EXPECT_TRUE(MkdirAll(files_, deep, 0700).ok());  // already there
  ASSERT_TRUE(WriteFileAtomic(files_, dir_ + "/file", "x", 0600).ok());
  // A regular file on the path fails with that file's path and "not a directory", whether it sits
  // in the middle of the path or is the target itself.
  EXPECT_EQ(MkdirAll(files_, dir_ + "/file/sub", 0700).message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(MkdirAll(files_, dir_ + "/file", 0700).message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(DurableTest, MkdirAllFlushesTheParentOfEachNewDirectory) {
  auto log = std::make_shared<testutil::SyncLog>();
  testutil::RecordingFiles recording(log);
  ASSERT_TRUE(MkdirAll(recording, dir_ + "/a", 0700).ok());
  // Creating dir_/a flushes only its parent, dir_.
  EXPECT_EQ(log->synced, std::vector<std::string>{dir_});
  log->synced.clear();
  ASSERT_TRUE(MkdirAll(recording, dir_ + "/a/b/c", 0700).ok());
  // Here only b and c are new, so their parents a and a/b are flushed in creation order, and dir_
  // is not flushed because a already existed.
  EXPECT_EQ(log->synced, (std::vector<std::string>{dir_ + "/a", dir_ + "/a/b"}));
  log->synced.clear();
  ASSERT_TRUE(MkdirAll(recording, dir_ + "/a/b/c", 0700).ok());
  EXPECT_TRUE(log->synced.empty());  // nothing made, nothing to flush

  // Making the flush of dir_ fail turns the creation of dir_/d into an error that carries the sync
  // path and the EIO text.
  log->fail = dir_;
  base::Error err = MkdirAll(recording, dir_ + "/d", 0700);
  EXPECT_EQ(err.message(), "sync " + dir_ + ": input/output error");
}

// A file set aside never replaces one set aside before (the operator may
// not have read it yet): the next free ".N" is taken, and the rename is
// flushed in the file's directory.
TEST_F(DurableTest, RenameAsideKeepsWhatWasSetAsideBefore) {
  auto log = std::make_shared<testutil::SyncLog>();
  testutil::RecordingFiles recording(log);
  const std::string book = dir_ + "/book";
  const std::string aside = dir_ + "/book.old";
  // Each round writes a new book and sets it aside. The returned path holds the text just written,
  // and only the book's directory is flushed.
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(WriteFileAtomic(files_, book, text, 0600).ok());
    log->synced.clear();
    base::Result<std::string> got = RenameAside(recording, book, aside);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*ReadFile(*got, 100), text);
    EXPECT_EQ(log->synced, std::vector<std::string>{dir_});
  }
  // The first aside takes the bare name, and later ones take .1 and then .2.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"book.old", "book.old.1", "book.old.2"}));
  EXPECT_EQ(*ReadFile(aside, 100), "first");
  EXPECT_EQ(*ReadFile(aside + ".2", 100), "third");

  // With no book left, the next free name .3 is tried, and the rename fails with ENOENT and names
  // both paths.
  base::Result<std::string> missing = RenameAside(files_, book, aside);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().message().rfind("rename " + book + " " + aside + ".3", 0), 0u)
      << missing.error().message();
  EXPECT_TRUE(IsErrno(RenameAside(files_, dir_ + "/a\0b"s, aside).error(), EINVAL));
  // The failed calls leave the earlier set-aside files untouched.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"book.old", "book.old.1", "book.old.2"}));
}

TEST(Durable, WriteAllCompletesLargeWrites) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // 1 MiB is more than a pipe buffers, so the write can finish only while the reader drains it,
  // and any short writes have to be continued.
  const std::string data(1 << 20, 'z');  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      pollfd p{r.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;  // a stalled writer fails the test, not hangs it
      ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(WriteAll(testutil::HostFiles(), w.get(), data).ok());
  // Closing the write end gives the reader end of file, which ends its loop before the join.
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);
  // An invalid descriptor is reported as EBADF.
  EXPECT_EQ(WriteAll(testutil::HostFiles(), -1, "x").errno_code(), EBADF);
}

}  // namespace
}  // namespace tarnwick::platform
