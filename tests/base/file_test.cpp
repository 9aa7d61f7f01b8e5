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

  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  std::string dir_;
};

TEST_F(FileTest, ReadFileBounds) {
  const std::string path = dir_ + "/f";
  Put(path, std::string(100000, 'x'));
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
  Put(path, "header:body");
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
