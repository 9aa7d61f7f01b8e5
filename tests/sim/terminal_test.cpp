/*
 * Tests the simulated terminals: opening a master side, finding its slave by number, and starting
 * a shell inside a jail with that slave as its terminal. Each test first makes the persistent jail
 * "web", expecting jid 1, then opens the master, reads its pts number, and opens /dev/pts/N
 * itself. It hands the slave to spawn_in_jail, closes its own copy and reads the shell's output
 * from the master. The refusals cover an unknown jid, a missing program and a bad open flag. The
 * last test starts hundreds of shells from many threads while other threads keep making jail_get
 * and process-table calls, and checks that every call ends within a time bound.
 */
#include "sim/host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::sim {
namespace {

// How every test opens a terminal's master side.
constexpr int kMasterFlags = platform::FB_O_RDWR | platform::FB_O_NOCTTY | platform::FB_O_CLOEXEC;

class TerminalTest : public testutil::SimTest {
 protected:
  // terms_ shares the fixture's store, so it sees the jails that Persistent() creates.
  TerminalTest() : terms_(store()) {}
  SimTerminals terms_;
};

// Everything the terminal shows until the shell has gone, or for five
// seconds at most.
std::string Drain(int master) {
  std::string out;
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {master, POLLIN, 0};
    // poll returns 0 at the deadline and -1 on error, and both end the drain, so a shell that
    // never exits costs at most five seconds instead of hanging the test.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last slave descriptor is closed
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(TerminalTest, ShellRunsInTheJailRootOnItsOwnTerminal) {
  ASSERT_EQ(Persistent("web"), 1);
  int master = terms_.posix_openpt(kMasterFlags);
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
  // The master reports the end of output only once no slave descriptor is open. The test closed
  // its own copy just above, so the drain ends when the shell exits.
  std::string out = Drain(master);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // pwd is expected to print the host path of the jail's root, tmp()/roots/web, so the shell
  // starts in that directory.
  EXPECT_NE(out.find(tmp() + "/roots/web"), std::string::npos) << out;
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  EXPECT_NE(out.find("vt220"), std::string::npos) << out;
  ::close(master);
}

TEST_F(TerminalTest, RefusalsBeforeAndAtStart) {
  ASSERT_EQ(Persistent("web"), 1);
  int master = terms_.posix_openpt(kMasterFlags);
  ASSERT_GE(master, 0);
  unsigned n = 0;
  ASSERT_EQ(terms_.ptsnum(master, &n), 0);
  int slave = ::open(("/dev/pts/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const char* argv[] = {"/nonexistent/sh", nullptr};
  const char* envp[] = {nullptr};
  // Jid 9 was never made, so the call is refused with EINVAL even though the program path exists.
  EXPECT_EQ(terms_.spawn_in_jail(9, "/bin/sh", const_cast<char* const*>(argv),
                                 const_cast<char* const*>(envp), slave),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(terms_.spawn_in_jail(1, "/nonexistent/sh", const_cast<char* const*>(argv),
                                 const_cast<char* const*>(envp), slave),
            -1);
  EXPECT_EQ(errno, ENOENT);
  // FB_O_PATH is not an accepted flag for opening a master side.
  EXPECT_EQ(terms_.posix_openpt(platform::FB_O_PATH), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(slave);
  ::close(master);
}

// Console shells starting by the hundred, from many threads, while the
// calls jail.state makes (a jail_get walk step, the process table) go on:
// neither waits for the other's forks, terminals and process scans, so
// every call ends within a bound far above what one takes alone.
TEST_F(TerminalTest, ShellStartsAndJailLookupsDoNotWaitForEachOther) {
  ASSERT_EQ(Persistent("web"), 1);
  constexpr int kStarters = 12;
  constexpr int kPerStarter = 40;
  // A look-up that waited behind the starts would wait for many of them; a
  // start itself, a fork and exec of this sanitized process, may take
  // seconds on a loaded machine without anything waiting for anything.
  constexpr auto kBound = std::chrono::seconds(5);
  // A start gets a larger bound than a look-up, because forking and executing a shell can be slow
  // without any waiting.
  constexpr auto kStartBound = std::chrono::seconds(20);
  using Clock = std::chrono::steady_clock;
  struct Started {
    int master;
    pid_t pid;
  };
  std::mutex mu;
  std::vector<Started> started;
  std::vector<std::string> failures;
  Clock::duration slowest_start{}, slowest_lookup{};
  auto note = [&](Clock::duration took, Clock::duration& slowest, const std::string& what) {
    std::lock_guard lock(mu);
    slowest = std::max(slowest, took);
    // Which bound applies is chosen by which slowest variable was passed: starts are checked
    // against kStartBound, everything else against kBound.
    if (took > (&slowest == &slowest_start ? kStartBound : kBound))
      failures.push_back(what + " took " + std::to_string(took / std::chrono::milliseconds(1)) + " ms");
  };
  // This counts the starter threads still running; the look-up threads loop until it reaches zero,
  // so their calls overlap every start.
  std::atomic<int> starting{kStarters};
  SimSysctl sysctl(store());
  std::vector<std::thread> threads;
  for (int t = 0; t < kStarters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerStarter; ++i) {
        auto t0 = Clock::now();
        int master = terms_.posix_openpt(kMasterFlags);
        unsigned n = 0;
        // A failed open ends this starter early; the starts it never made then show up in the
        // final count check.
        if (master < 0 || terms_.ptsnum(master, &n) != 0) {
          note(Clock::now() - t0, slowest_start, "terminal: " + std::string(std::strerror(errno)));
          break;
        }
        int slave = ::open(("/dev/pts/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* argv[] = {"/bin/sh", "-c", "exec sleep 60", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        pid_t pid = slave < 0 ? -1
                              : terms_.spawn_in_jail(1, "/bin/sh", const_cast<char* const*>(argv),
                                                     const_cast<char* const*>(envp), slave);
        // The shell holds its own descriptor for the terminal, so the starter's copy is closed
        // whatever the outcome.
        if (slave >= 0) ::close(slave);
        note(Clock::now() - t0, slowest_start, "a shell start");
        std::lock_guard lock(mu);
        if (pid <= 0) {
          failures.push_back("spawn_in_jail: " + std::string(std::strerror(errno)));
          ::close(master);
          break;
        }
        started.push_back({master, pid});
      }
      --starting;
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (starting.load() > 0) {
        auto t0 = Clock::now();
        int lastjid = 0, jid = 0;
        // Name and value alternate in the iovec, and each name's length counts its terminating NUL
        // ("lastjid" is 7+1=8). A lastjid of 0 asks for the first jail, so rc 1 is web's jid.
        iovec iov[] = {{const_cast<char*>("lastjid"), 8}, {&lastjid, sizeof lastjid},
                       {const_cast<char*>("jid"), 4}, {&jid, sizeof jid}};
        int rc = jails().jail_get(iov, 4, 0);
        note(Clock::now() - t0, slowest_lookup, "jail_get");
        EXPECT_EQ(rc, 1);
        t0 = Clock::now();
        int mib[] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, platform::FB_KERN_PROC_PROC};
        size_t len = 0;
        // With a null old pointer, sysctl only reports the table's size in len, which is all this
        // look-up needs.
        EXPECT_EQ(sysctl.sysctl(mib, 3, nullptr, &len, nullptr, 0), 0);
        note(Clock::now() - t0, slowest_lookup, "the process table's size");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each shell ran "exec sleep 60" and is still alive, so it is killed and reaped before its
  // master is closed.
  for (const Started& s : started) {
    ::kill(s.pid, SIGKILL);
    int status = 0;
    EXPECT_TRUE(testutil::WaitChild(s.pid, &status));
    ::close(s.master);
  }
  // 12 starters times 40 starts gives 480 shells expected.
  EXPECT_EQ(started.size(), static_cast<size_t>(kStarters * kPerStarter));
  EXPECT_TRUE(failures.empty()) << failures.size() << " over the bound, first: " << failures.front();
  std::printf("slowest shell start %lld ms, slowest look-up %lld ms\n",
              static_cast<long long>(slowest_start / std::chrono::milliseconds(1)),
              static_cast<long long>(slowest_lookup / std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tarnwick::sim
