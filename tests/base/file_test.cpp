#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil/file_ops.h"
#include "testutil/temp_dir.h"

namespace tarnwick::base {
namespace {

using namespace std::string_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir("filetest");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_;
};

TEST_F(FileTest, WriteFileAtomicCreatesAndReplaces) {
  const std::string path = dir_ + "/web.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  EXPECT_EQ(*ReadFile(path, 100), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer").ok());
  EXPECT_EQ(*ReadFile(path, 100), "second, longer");
  ASSERT_TRUE(WriteFileAtomic(path, "").ok());
  EXPECT_EQ(*ReadFile(path, 100), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"web.json"});  // no temporary left behind
}

TEST_F(FileTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  Error err = WriteFileAtomic(dir_ + "/missing/web.json", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrno(err, ENOENT));
  EXPECT_EQ(err.message().rfind("open " + dir_ + "/missing/.web.json.tmp-", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(": no such file or directory"), std::string::npos);

  // Renaming over a directory fails after the temporary was written.
  ASSERT_EQ(::mkdir((dir_ + "/taken").c_str(), 0700), 0);
  err = WriteFileAtomic(dir_ + "/taken", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + dir_ + "/.taken.tmp-", 0), 0u) << err.message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});

  EXPECT_TRUE(IsErrno(WriteFileAtomic(dir_ + "/a\0b"s, "x"), EINVAL));
  EXPECT_TRUE(IsErrno(WriteFileAtomic(dir_ + "/", "x"), EINVAL));
}

TEST_F(FileTest, ReadFileBounds) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'x')).ok());
  EXPECT_EQ(ReadFile(path, 100000)->size(), 100000u);
  auto big = ReadFile(path, 99999);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge()));
  EXPECT_EQ(big.error().message(), "read " + path + ": file is larger than 99999 bytes");
  EXPECT_FALSE(ReadFile(path, 0).ok());

  EXPECT_EQ(ReadFile(dir_ + "/none", 10).error().message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ReadFile(dir_, 10).error().message(), "read " + dir_ + ": is a directory");
  EXPECT_TRUE(IsErrno(ReadFile(path + "\0x"s, 10).error(), EINVAL));
}

TEST_F(FileTest, ReadFdReadsTheRestWithTheSameLimit) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "header:body").ok());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  EXPECT_EQ(*ReadFd(fd.get(), path, 4), "body");
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto big = ReadFd(fd.get(), path, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge()));
  EXPECT_EQ(big.error().message(), "read " + path + ": file is larger than 10 bytes");
}

TEST_F(FileTest, MkdirAll) {
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep).ok());
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0700u);
  EXPECT_TRUE(MkdirAll(deep).ok());  // already there
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").ok());
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub").message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_EQ(MkdirAll(dir_ + "/file").message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FileTest, MkdirAllFlushesTheParentOfEachNewDirectory) {
  auto log = std::make_shared<testutil::SyncLog>();
  ASSERT_TRUE(MkdirAll(dir_ + "/a", 0700, testutil::RecordingFileOps(log)).ok());
  EXPECT_EQ(log->synced, std::vector<std::string>{dir_});
  log->synced.clear();
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700, testutil::RecordingFileOps(log)).ok());
  EXPECT_EQ(log->synced, (std::vector<std::string>{dir_ + "/a", dir_ + "/a/b"}));
  log->synced.clear();
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700, testutil::RecordingFileOps(log)).ok());
  EXPECT_TRUE(log->synced.empty());  // nothing made, nothing to flush

  log->fail = dir_;
  base::Error err = MkdirAll(dir_ + "/d", 0700, testutil::RecordingFileOps(log));
  EXPECT_EQ(err.message(), "sync " + dir_ + ": input/output error");
}

TEST(File, WriteAllCompletesLargeWrites) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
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
  EXPECT_TRUE(WriteAll(w.get(), data).ok());
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(WriteAll(-1, "x").errno_code(), EBADF);
}

TEST(File, UniqueFdOwnsItsDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once, by the last owner
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tarnwick::base
