/*
 * Drives the simulated terminal layer end to end: a pseudo-terminal master is opened through
 * SimTerminals, its slave is opened by path under /dev/pts, and a real /bin/sh is spawned into a
 * jail with that slave as its terminal. Drain then collects everything the shell writes. The tests
 * check both what the shell reports and the errors the layer returns before any child starts.
 */
#include "platform/sim/host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::platform {
namespace {

class TerminalTest : public simtest::SimTest {
 protected:
  // terms_ is built over the same store() as the SimTest helpers, so jails made by Persistent are
  // visible to spawn_in_jail.
  TerminalTest() : terms_(store()) {}
  sim::SimTerminals terms_;
};

// Everything the terminal shows until the shell has gone, or for five
// seconds at most.
std::string Drain(int master) {
  std::string out;
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Remaining time is recomputed on each pass, so the five seconds bound the whole drain rather
    // than each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    // A timeout (0) or a poll error ends the drain with whatever was read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last slave descriptor is closed
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(TerminalTest, ShellRunsInTheJailRootOnItsOwnTerminal) {
  ASSERT_EQ(Persistent("web"), 1);
  int master = terms_.posix_openpt(FB_O_RDWR | FB_O_NOCTTY | FB_O_CLOEXEC);
  ASSERT_GE(master, 0);
  unsigned n = 0;
  ASSERT_EQ(terms_.ptsnum(master, &n), 0);
  std::string path = "/dev/pts/" + std::to_string(n);
  int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  const char* argv[] = {"/bin/sh", "-c", "pwd; test -t 0 && echo tty; echo $TERM", nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", "TERM=vt220", nullptr};
  pid_t pid = terms_.spawn_in_jail(1, "/bin/sh", const_cast<char* const*>(argv),
                                   const_cast<char* const*>(envp), slave);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  ::close(slave);
  // Drain stops at EIO only because the parent's own slave descriptor was closed just above; left
  // open, the read would wait out the full deadline.
  std::string out = Drain(master);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The expected working directory is jail 1's root as a host path under tmp(), the root
  // Persistent("web") set up.
  EXPECT_NE(out.find(tmp() + "/roots/web"), std::string::npos) << out;
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  EXPECT_NE(out.find("vt220"), std::string::npos) << out;
  ::close(master);
}

TEST_F(TerminalTest, RefusalsBeforeAndAtStart) {
  ASSERT_EQ(Persistent("web"), 1);
  int master = terms_.posix_openpt(FB_O_RDWR | FB_O_NOCTTY | FB_O_CLOEXEC);
  ASSERT_GE(master, 0);
  unsigned n = 0;
  ASSERT_EQ(terms_.ptsnum(master, &n), 0);
  int slave = ::open(("/dev/pts/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const char* argv[] = {"/nonexistent/sh", nullptr};
  const char* envp[] = {nullptr};
  // Only jail 1 exists, so jid 9 fails with EINVAL even though the program path /bin/sh exists.
  EXPECT_EQ(terms_.spawn_in_jail(9, "/bin/sh", const_cast<char* const*>(argv),
                                 const_cast<char* const*>(envp), slave),
            -1);
  EXPECT_EQ(errno, EINVAL);
  // The jail exists here, so the missing program is the refusal, reported as ENOENT by the call
  // itself rather than by a child.
  EXPECT_EQ(terms_.spawn_in_jail(1, "/nonexistent/sh", const_cast<char* const*>(argv),
                                 const_cast<char* const*>(envp), slave),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(terms_.posix_openpt(FB_O_PATH), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tarnwick::platform
