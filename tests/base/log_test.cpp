/*
 * Tests the logger through hooks that can be swapped out. The fixture sets TZ to UTC and installs
 * a fixed clock and a sink that captures lines. TearDown puts back the sink, clock and TZ that
 * SetLogSink, SetLogClock and getenv returned. Each line is the local date and time, a space, the
 * message, and exactly one newline.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using std::chrono::system_clock;

// Runs the logger in UTC with a fixed clock and a capturing sink, restoring
// everything afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    // tzset must follow each TZ change before local-time conversion sees it.
    setenv("TZ", "UTC", 1);
    tzset();
    old_clock_ = SetLogClock([] { return system_clock::from_time_t(1797012245); });  // 2026-12-11 18:04:05 UTC
    // lines_ has no lock of its own, so the concurrency test depends on the logger handing the
    // sink one line at a time.
    old_sink_ = SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetLogSink(old_sink_);
    SetLogClock(old_clock_);
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::vector<std::string> lines_;
  LogSink old_sink_;
  Clock old_clock_;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LogTest, PrefixesDateAndTimeAndEndsTheLine) {
  Log("agent started");
  Logf("listening on {} ({} tools)", "127.0.0.1:9742", 15);
  // A message that already ends in a newline gets no second one, and an empty message still gives
  // a full line.
  Log("already ended\n");
  Log("");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "2026/12/11 18:04:05 agent started\n",
                        "2026/12/11 18:04:05 listening on 127.0.0.1:9742 (15 tools)\n",
                        "2026/12/11 18:04:05 already ended\n",
                        "2026/12/11 18:04:05 \n",
                    }));
}

TEST_F(LogTest, UsesLocalTime) {
  setenv("TZ", "EST5", 1);
  tzset();
  // The same instant reads five hours earlier under EST5.
  EXPECT_EQ(FormatLogLine(system_clock::from_time_t(1797012245), "x"), "2026/12/11 13:04:05 x\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 400u);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.rfind("2026/12/11 18:04:05 thread ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(LogTest, DefaultSinkIsStandardError) {
  // A file of its own with no name, so no run shares or leaves one behind.
  int fd = memfd_create("log_test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  // nullptr restores the default sink, which writes to descriptor 2, here redirected into the
  // memory file. The saved duplicate restores standard error afterwards.
  LogSink test_sink = SetLogSink(nullptr);
  Log("to stderr");
  SetLogSink(test_sink);
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buf[128] = {};
  // pread at offset 0 reads what was written, whatever the current file position.
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "2026/12/11 18:04:05 to stderr\n");
}

}  // namespace
}  // namespace tarnwick::base
