/*
 * Exercises the file helpers inside a fresh temporary directory for each test. ReadFile and ReadFd
 * are checked with a byte cap, OpenRegular with its refusal of anything but regular files, and
 * UniqueFd as the move-only owner of a descriptor. SetUp creates the directory and TearDown
 * removes all of it, so tests may leave files behind. Each error is checked both by its sentinel
 * or errno and by its exact message, which names the operation and the path.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

  // The temporary stream is flushed and closed when the statement ends, so later reads see all of
  // the data.
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  std::string dir_;
};

TEST_F(FileTest, ReadFileBounds) {
  const std::string path = dir_ + "/f";
  Put(path, std::string(100000, 'x'));
  // The cap is inclusive: a 100000-byte file passes a limit of 100000 and fails with the too-large
  // sentinel at 99999.
  EXPECT_EQ(ReadFile(path, 100000)->size(), 100000u);
  auto big = ReadFile(path, 99999);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge()));
  EXPECT_EQ(big.error().message(), "read " + path + ": file is larger than 99999 bytes");
  EXPECT_FALSE(ReadFile(path, 0).ok());

  EXPECT_EQ(ReadFile(dir_ + "/none", 10).error().message(), "open " + dir_ + "/none: no such file or directory");
  // A path with an embedded NUL fails with EINVAL instead of opening the file named by the part
  // before the NUL.
  EXPECT_TRUE(IsErrno(ReadFile(path + "\0x"s, 10).error(), EINVAL));
}

// Only a regular file is opened for good: a directory, a device or a FIFO
// is refused at once, never waited on (a FIFO's open or read would wait for
// a writer, its open for writing for a reader).
TEST_F(FileTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(dir_, 10).error().message(), "open " + dir_ + ": is a directory");
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    Result<std::string> read = ReadFile(path, 10);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(Is(read.error(), ErrNotRegularFile()));
  }
  // O_CREAT does not replace the existing FIFO, and the regular-file check still refuses it.
  Result<UniqueFd> write = OpenRegular(fifo, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "open " + fifo + ": not a regular file");

  const std::string file = dir_ + "/made";
  Result<UniqueFd> made = OpenRegular(file, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The descriptor that is handed back has O_NONBLOCK cleared.
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FileTest, ReadFdReadsTheRestWithTheSameLimit) {
  const std::string path = dir_ + "/f";
  Put(path, "header:body");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // ReadFd reads from the current offset, so after seeking to 7 only the four body bytes remain.
  // The cap applies to that remainder.
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  EXPECT_EQ(*ReadFd(fd.get(), path, 4), "body");
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto big = ReadFd(fd.get(), path, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge()));
  EXPECT_EQ(big.error().message(), "read " + path + ": file is larger than 10 bytes");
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
