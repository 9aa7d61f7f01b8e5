// The console shell on a real terminal, in a jail of a private simulated
// host, reached through the broker's socket as the web console reaches it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "console/broker.h"
#include "console/fixture.h"
#include "console/shell.h"
#include "sim/host.h"
#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::console {
namespace {

using testutil::ClosedWithin;
using testutil::DialUnix;
using testutil::ReadUntil;
using testutil::SendAll;

std::set<int> OpenFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// Lines of `out` that start with `prefix`, without it and the line end.
std::vector<std::string> Tagged(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

bool GoneWithin(pid_t pid, int ms = testutil::kWaitMs) {
  std::string proc = "/proc/" + std::to_string(pid);
  for (int waited = 0; waited < ms; waited += 10) {
    if (!std::filesystem::exists(proc)) return true;
    ::usleep(10000);
  }
  return false;
}

// This thread's signals set up as the agent's are, while it lives: SIGINT
// and SIGTERM blocked (every thread but the signal thread has them blocked)
// and SIGPIPE ignored.
class AsTheAgentRuns {
 public:
  AsTheAgentRuns() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_) == 0;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
  }
  ~AsTheAgentRuns() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  AsTheAgentRuns(const AsTheAgentRuns&) = delete;
  AsTheAgentRuns& operator=(const AsTheAgentRuns&) = delete;
  bool ok() const { return blocked_; }

 private:
  sigset_t old_mask_{};
  struct sigaction old_pipe_ {};
  bool blocked_ = false;
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jid_ = env_.AddJailAt("web", env_.Dir("roots/web"));
  }

  // A connection to a new console of the jail, whose shell has answered.
  base::UniqueFd Open(Broker& b) {
    base::Result<std::string> path = b.Ensure("web", {jid_, "web"}, Login(terms_));
    EXPECT_TRUE(path.ok());
    if (!path.ok()) return {};
    base::UniqueFd c = DialUnix(*path);
    std::string out;
    SendAll(c.get(), "echo READY$((40+2))\n");
    EXPECT_TRUE(ReadToPrompt(c.get(), out, "READY42")) << out;
    return c;
  }

  // Runs `command` in the shell; its output up to the end marker.
  std::string Run(int c, const std::string& command) {
    std::string out;
    SendAll(c, command + "; echo DONE$((1+1))\n");
    EXPECT_TRUE(ReadToPrompt(c, out, "DONE2")) << out;
    return out;
  }

  // Reads past `marker` and the prompt the shell prints after it. The
  // terminal echoes a command as soon as it is sent, so a prompt still to
  // come would otherwise land in front of that command's first line.
  static bool ReadToPrompt(int c, std::string& out, std::string_view marker) {
    if (!ReadUntil(c, out, marker)) return false;
    std::string rest = out.substr(out.find(marker) + marker.size());
    bool prompted = ReadUntil(c, rest, "# ");
    out.resize(out.find(marker) + marker.size());
    out += rest;
    return prompted;
  }

  pid_t ShellPid() {
    for (const auto& p : env_.Read().procs) {
      if (p.real && p.jid == jid_) return p.pid;
    }
    return 0;
  }

  testutil::SimEnv env_;
  sim::SimTerminals terms_{env_.store()};
  testutil::RunDir run_;
  int jid_ = 0;
  JailCheck all_there_ = [](const JailRef&) { return true; };
};

TEST_F(LoginTest, RefusesAJailThatDoesNotRun) {
  EXPECT_TRUE(Is(Login(terms_)(0).error(), ErrNoConsole()));
  EXPECT_TRUE(Is(Login(terms_)(jid_ + 40).error(), ErrNoConsole()));
}

TEST_F(LoginTest, TheShellSeesExactlyItsFourVariables) {
  ASSERT_EQ(::setenv("TARNWICK_CONSOLE_SECRET", "leaked", 1), 0);
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  ::unsetenv("TARNWICK_CONSOLE_SECRET");
  // The simulated host's own jail marker (sim/reaping.h) is not
  // the agent's and is left out.
  std::string out = Run(c.get(), "tr '\\0' '\\n' </proc/$$/environ | grep -v '^JAILSIM_JAIL=' | sed 's/^/ENV:/'");
  EXPECT_EQ(Tagged(out, "ENV:"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root", "TERM=vt220", "PS1=# "}))
      << out;
}

TEST_F(LoginTest, TheTerminalIsEightyByTwentyFour) {
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  std::string out = Run(c.get(), "stty size | sed 's/^/SIZE:/'");
  EXPECT_EQ(Tagged(out, "SIZE:"), std::vector<std::string>{"24 80"}) << out;
}

TEST_F(LoginTest, TheShellStartsWithDefaultSignalsWhateverTheAgentBlocks) {
  std::string out;
  {
    AsTheAgentRuns agent_signals;
    ASSERT_TRUE(agent_signals.ok());
    Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
    base::UniqueFd c = Open(b);
    out = Run(c.get(), "sed -n 's/^\\(Sig[BI][lg][kn]\\):[[:space:]]*/\\1:/p' /proc/self/status");
  }
  std::vector<std::string> blk = Tagged(out, "SigBlk:");
  std::vector<std::string> ign_bits = Tagged(out, "SigIgn:");
  ASSERT_EQ(blk.size(), 1u) << out;
  ASSERT_EQ(ign_bits.size(), 1u) << out;
  EXPECT_EQ(std::stoull(blk[0], nullptr, 16), 0u) << out;
  // A command of the shell starts as the shell started, less what the
  // interactive shell sets up for itself: SIGPIPE is not ignored.
  uint64_t ignored = std::stoull(ign_bits[0], nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

// The shell's commands read their start from the shell, which sets up its
// own mask and dispositions; the platform's promise is checked on a program
// that is no shell, started the way Login starts the shell: cat reads its
// own status.
TEST_F(LoginTest, AProgramStartedInTheJailBeginsCleanWhateverTheAgentSetUp) {
  base::UniqueFd master;
  unsigned number = 0;
  pid_t pid = -1;
  {
    AsTheAgentRuns agent_signals;
    ASSERT_TRUE(agent_signals.ok());
    mode_t old_umask = ::umask(077);
    master = base::UniqueFd(terms_.posix_openpt(platform::FB_O_RDWR | platform::FB_O_NOCTTY | platform::FB_O_CLOEXEC));
    if (master && terms_.ptsnum(master.get(), &number) == 0) {
      base::UniqueFd slave(::open(("/dev/pts/" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      const char* argv[] = {"/bin/cat", "/proc/self/status", nullptr};
      const char* envp[] = {nullptr};
      if (slave) {
        pid = terms_.spawn_in_jail(jid_, "/bin/cat", const_cast<char* const*>(argv), const_cast<char* const*>(envp),
                                   slave.get());
      }
    }
    ::umask(old_umask);
  }
  ASSERT_GT(pid, 0) << std::strerror(errno);
  std::string out;
  EXPECT_TRUE(testutil::ReadUntil(master.get(), out, "CapInh")) << out;
  int status = 0;
  EXPECT_TRUE(testutil::WaitChild(pid, &status));

  auto field = [&](const std::string& name) {
    std::vector<std::string> v = Tagged(out, name + ":");
    return v.size() == 1 ? std::string(base::TrimSpace(v[0])) : "missing in " + out;
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000");
  EXPECT_EQ(field("SigIgn"), "0000000000000000");
  EXPECT_EQ(field("Umask"), "0022");
}

// What a console shell creates in the jail is made as the jail's services
// expect, whatever mask the agent keeps for its own files.
TEST_F(LoginTest, TheShellCreatesFilesWithTheJailsMask) {
  mode_t old_umask = ::umask(077);
  std::string out;
  {
    Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
    base::UniqueFd c = Open(b);
    out = Run(c.get(), "echo MASK:$(umask); touch made");
  }
  ::umask(old_umask);
  EXPECT_EQ(Tagged(out, "MASK:"), std::vector<std::string>{"0022"}) << out;
  struct stat st;
  ASSERT_EQ(::stat((env_.tmp() + "/roots/web/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LoginTest, NothingTheAgentHoldsOpenReachesTheShell) {
  std::string marker = run_.root() + "/agent-secret";
  std::ofstream(marker) << "x";
  base::UniqueFd inheritable(::open(marker.c_str(), O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(inheritable);
  std::set<int> before = OpenFds();
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  // Every descriptor the console opened in the agent is close-on-exec.
  for (int fd : OpenFds()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed since the listing
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "fd " << fd << " -> "
                                     << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
  }
  // And the shell holds nothing but its terminal.
  // The listing goes to a file first: in a pipeline the shell itself holds
  // the pipe's ends for a moment, and ls could catch them there. The shell
  // may hold that file while ls runs; it is the test's own.
  std::string listing = run_.root() + "/shell-fds";
  std::string out = Run(c.get(), "ls -l /proc/$$/fd/ >" + listing + "; sed -n 's/.*-> /FD:/p' " + listing);
  std::vector<std::string> fds = Tagged(out, "FD:");
  ASSERT_FALSE(fds.empty()) << out;
  for (const std::string& target : fds) {
    EXPECT_TRUE(target.starts_with("/dev/pts/") || target == "/dev/tty" || target == listing) << out;
  }
}

TEST_F(LoginTest, AShellThatExitsClosesTheConnectionAndIsReaped) {
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  pid_t pid = ShellPid();
  ASSERT_GT(pid, 0);
  SendAll(c.get(), "exit\n");
  EXPECT_TRUE(ClosedWithin(c.get()));
  EXPECT_TRUE(GoneWithin(pid)) << "the shell is reaped, not left a zombie";
}

TEST_F(LoginTest, TheClientLeavingKillsTheShell) {
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  pid_t pid = ShellPid();
  ASSERT_GT(pid, 0);
  c.reset();
  EXPECT_TRUE(GoneWithin(pid));
}

TEST_F(LoginTest, ABackgroundJobHoldingTheTerminalDoesNotKeepTheSessionAlive) {
  Broker b(run_.dir(), all_there_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles());
  base::UniqueFd c = Open(b);
  pid_t pid = ShellPid();
  SendAll(c.get(), "sleep 3 &\n");
  std::string out;
  ReadUntil(c.get(), out, "#", 1000);
  c.reset();
  EXPECT_TRUE(GoneWithin(pid));
}

}  // namespace
}  // namespace tarnwick::console
