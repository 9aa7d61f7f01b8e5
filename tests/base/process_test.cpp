#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

Command prog(std::string path, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  return cmd;
}

Command WithEnv(Command cmd, std::vector<std::string> env) {
  cmd.env = std::move(env);
  return cmd;
}

Command InDir(Command cmd, std::string dir) {
  cmd.dir = std::move(dir);
  return cmd;
}

Command shell(std::string script) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

TEST(Process, ExitStatusAndSignalsInWords) {
  const struct {
    Command cmd;
    std::string error;
    int exit_code, signal;
  } cases[] = {
      {prog("/bin/true"), "", 0, 0},
      {prog("/bin/false"), "exit status 1", 1, 0},
      {shell("exit 3"), "exit status 3", 3, 0},
      {shell("kill -TERM $$"), "signal: terminated", -1, SIGTERM},
      {shell("kill -KILL $$"), "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(c.cmd);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.error.message(), c.error) << c.cmd.path << " " << Join(c.cmd.args, " ");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Process, DescribeWaitStatus) {
  EXPECT_EQ(DescribeWaitStatus(0), "exit status 0");
  EXPECT_EQ(DescribeWaitStatus(2 << 8), "exit status 2");
  EXPECT_EQ(DescribeWaitStatus(SIGKILL), "signal: killed");
  EXPECT_EQ(DescribeWaitStatus(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(DescribeWaitStatus(40), "signal: signal 40");
}

TEST(Process, StartFailures) {
  const struct {
    Command cmd;
    std::string error;
  } cases[] = {
      {prog("/nonexistent/prog"), "fork/exec /nonexistent/prog: no such file or directory"},
      {prog("true"), "fork/exec true: no such file or directory"},  // no PATH search
      {prog("/"), "fork/exec /: permission denied"},
      {prog("/bin/echo", {std::string("a\0b", 3)}), "fork/exec /bin/echo: invalid argument"},
      {InDir(prog("/bin/pwd"), "/nonexistent"), "chdir /nonexistent: no such file or directory"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(c.cmd);
    EXPECT_FALSE(r.started) << c.error;
    EXPECT_EQ(r.error.message(), c.error);
  }
  EXPECT_TRUE(IsErrno(RunProcess(prog("/nonexistent")).error, ENOENT));
}

TEST(Process, ArgvEnvironmentDirectoryAndStdin) {
  ProcessResult r = RunProcess(WithEnv(prog("/usr/bin/env"), {"A=1", "B=two words"}));
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "A=1\nB=two words\n");
  EXPECT_EQ(RunProcess(prog("/usr/bin/env")).output, "");  // empty means empty

  r = RunProcess(prog("/bin/echo", {"$HOME", "a b", "*"}));
  EXPECT_EQ(r.output, "$HOME a b *\n");  // no shell between
  EXPECT_EQ(RunProcess(InDir(prog("/bin/pwd"), "/")).output, "/\n");
  r = RunProcess(prog("/bin/cat"));  // reads /dev/null, ends at once
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.output, "");
}

TEST(Process, SeparateAndMergedOutput) {
  Command cmd = shell("echo out; echo err >&2; echo out2; exit 1");
  ProcessResult r = RunProcess(cmd);
  EXPECT_EQ(r.output, "out\nout2\n");
  EXPECT_EQ(r.error_output, "err\n");
  EXPECT_EQ(r.error.message(), "exit status 1");
  cmd.merge_output = true;
  r = RunProcess(cmd);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  EXPECT_EQ(r.error_output, "");
}

TEST(Process, OutputLimits) {
  std::string all;
  for (int i = 1; i <= 3000; ++i) all += std::to_string(i) + "\n";
  Command cmd = shell("seq 1 3000; exit 1");
  cmd.output_limit = {.max_bytes = 4096, .keep_tail = false};
  ProcessResult r = RunProcess(cmd);
  EXPECT_EQ(r.output, all.substr(0, 4096));
  EXPECT_TRUE(r.output_truncated);
  EXPECT_EQ(r.error.message(), "exit status 1");  // the child was drained, not stopped

  cmd.output_limit = {.max_bytes = 4096, .keep_tail = true};
  r = RunProcess(cmd);
  EXPECT_EQ(r.output, all.substr(all.size() - 4096));
  EXPECT_TRUE(r.output_truncated);

  cmd.output_limit = {.max_bytes = all.size(), .keep_tail = false};
  r = RunProcess(cmd);
  EXPECT_EQ(r.output, all);
  EXPECT_FALSE(r.output_truncated);
}

TEST(Process, OutputPastAStoppingLimitKillsTheChild) {
  // Without the stop the child would write until the deadline kills it,
  // and the run would read as timed out.
  Command cmd = shell("yes; sleep 30");
  cmd.output_limit = {.max_bytes = 4096, .keep_tail = false, .stop_past = true};
  cmd.deadline = steady_clock::now() + 5s;
  const auto start = steady_clock::now();
  ProcessResult r = RunProcess(cmd);
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.output_overflow);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.output_truncated);
  EXPECT_TRUE(Is(r.error, ErrOutputLimit()));
  EXPECT_EQ(r.output.size(), 4096u);
  EXPECT_EQ(r.signal, SIGKILL);

  // Exactly at the limit is no overflow.
  cmd = shell("head -c 4096 /dev/zero");
  cmd.output_limit = {.max_bytes = 4096, .keep_tail = false, .stop_past = true};
  r = RunProcess(cmd);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_FALSE(r.output_overflow);
  EXPECT_EQ(r.output.size(), 4096u);

  // Standard error past its stopping limit ends the run the same way.
  cmd = shell("yes >&2; sleep 30");
  cmd.deadline = steady_clock::now() + 5s;
  cmd.error_output_limit = {.max_bytes = 100, .keep_tail = false, .stop_past = true};
  r = RunProcess(cmd);
  EXPECT_TRUE(Is(r.error, ErrOutputLimit()));
  EXPECT_EQ(r.error_output.size(), 100u);
}

TEST(Process, TailBuffer) {
  TailBuffer t(4096);
  t.Write(std::string(3000, 'a'));
  t.Write(std::string(3000, 'b'));
  EXPECT_EQ(t.data(), std::string(1096, 'a') + std::string(3000, 'b'));
  EXPECT_TRUE(t.dropped());
  TailBuffer one(4096);
  one.Write(std::string(904, 'x') + std::string(4096, 'y'));
  EXPECT_EQ(one.data(), std::string(4096, 'y'));
  TailBuffer exact(4);
  exact.Write("abcd");
  EXPECT_EQ(exact.data(), "abcd");
  EXPECT_FALSE(exact.dropped());
}

TEST(Process, DeadlineKillsTheProcessGroup) {
  // The background sleep shares the pipe; killing only the shell would leave
  // the run waiting for it.
  Command cmd = shell("echo started; sleep 5 & sleep 5");
  cmd.deadline = steady_clock::now() + 300ms;
  const auto start = steady_clock::now();
  ProcessResult r = RunProcess(cmd);
  EXPECT_LT(steady_clock::now() - start, 4s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_FALSE(r.output_abandoned);

  cmd.deadline = steady_clock::now() - 1s;
  r = RunProcess(cmd);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error.message(), "context deadline exceeded");
}

TEST(Process, ContextCancelKills) {
  // The child's open of the FIFO for writing completes only once the
  // canceller has opened it for reading, so the cancel comes while the child
  // runs however slowly it starts.
  const std::string dir = testutil::MakeTempDir("process");
  const std::string fifo = dir + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ctx = Context::Background();
  Command cmd = shell("echo started > " + fifo + "; sleep 30");
  cmd.context = ctx;
  // A backstop: should the cancel not kill, the run ends here, timed out.
  cmd.deadline = steady_clock::now() + 5s;
  std::thread canceller([ctx, fifo] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    ctx->Cancel();
  });
  ProcessResult r = RunProcess(cmd);
  // Should the child never have opened the FIFO, release the canceller.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  canceller.join();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.error.message(), "signal: killed");

  r = RunProcess(cmd);  // already cancelled: nothing starts
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error.message(), "context canceled");
}

TEST(Process, LeftBehindProcessHoldingThePipeIsNotWaitedFor) {
  // The shell exits 0 at once; its background child keeps stdout open.
  Command cmd = shell("sleep 5 & echo $!");
  cmd.wait_delay = 300ms;
  const auto start = steady_clock::now();
  ProcessResult r = RunProcess(cmd);
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.output_abandoned);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 4s);
  const int leftover = std::atoi(r.output.c_str());
  ASSERT_GT(leftover, 0);
  ::kill(leftover, SIGKILL);
}

TEST(Process, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A pipe end leaking into another run's child would keep this run reading
  // until that child ends.
  std::vector<std::thread> threads;
  std::vector<ProcessResult> results(8);
  std::vector<steady_clock::time_point> ended(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results, &ended] {
      Command cmd = shell(i % 2 ? "echo " + std::to_string(i) : "sleep 3");
      cmd.wait_delay = 10s;
      results[i] = RunProcess(cmd);
      ended[i] = steady_clock::now();
    });
  }
  for (auto& t : threads) t.join();
  const auto first_long_end = std::min({ended[0], ended[2], ended[4], ended[6]});
  for (int i = 1; i < 8; i += 2) {
    EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
    EXPECT_LT(ended[i], first_long_end - 1s) << "run " << i << " waited for another run's child";
  }
}

TEST(Process, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  int leaked = ::dup(STDIN_FILENO);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  // The shell lists its own descriptors through ls, so that the listing's
  // own descriptor is not among them.
  ProcessResult r = RunProcess(shell("ls /proc/$$/fd; true"));
  ::close(leaked);
  EXPECT_EQ(r.output, "0\n1\n2\n");

  // An ignored signal in the caller is not ignored in the child.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old);
  ProcessResult term = RunProcess(shell("kill -TERM $$; sleep 5"));
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(term.error.message(), "signal: terminated");
}

// The "Umask:" line of a child's own /proc status, read by cat itself, so
// no shell stands between the runner and what is read.
std::string ChildMask(const Command& cmd) {
  ProcessResult r = RunProcess(cmd);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  for (const std::string& line : Split(r.output, "\n")) {
    if (line.starts_with("Umask:")) return std::string(TrimSpace(line.substr(6)));
  }
  return "none in: " + r.output;
}

TEST(Process, AChildsMaskIsSetForItAloneWhenAsked) {
  mode_t old = ::umask(077);
  Command cat = prog("/bin/cat", {"/proc/self/status"});
  EXPECT_EQ(ChildMask(cat), "0077");
  cat.umask = 022;
  EXPECT_EQ(ChildMask(cat), "0022");
  // The caller keeps its own, also while many runs set theirs at once.
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) runs.emplace_back([&] { EXPECT_EQ(ChildMask(cat), "0022"); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(::umask(old), 077u);
}

// A shell script started on a new terminal by SpawnOnTerminal with `enter`
// as the way in: the start's result and errno, what the terminal showed
// until the shell had gone (five seconds at most) and its wait status.
struct TerminalRun {
  pid_t pid = -1;
  int start_errno = 0;
  std::string shown;
  int status = -1;
};

TerminalRun RunOnTerminal(const char* program, const std::string& script, const std::function<int()>& enter) {
  TerminalRun run;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return run;
  }
  UniqueFd tty(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return run;
  }
  const char* argv[] = {program, "-c", script.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  run.pid = SpawnOnTerminal(program, const_cast<char* const*>(argv), const_cast<char* const*>(envp), tty.get(),
                            enter);
  run.start_errno = run.pid < 0 ? errno : 0;
  tty.reset();
  if (run.pid < 0) return run;
  const auto deadline = steady_clock::now() + 5s;
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{master.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the shell's side is closed
    run.shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(testutil::WaitChild(run.pid, &run.status));
  return run;
}

TEST(Process, AProgramOnATerminalStartsThroughTheWayInAlone) {
  const std::string dir = testutil::MakeTempDir("terminal");
  const int leaked = ::dup(STDIN_FILENO);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  const mode_t old_mask = ::umask(077);
  // In the way's directory, on the terminal as its controlling one, in a
  // session of its own, with mask 022, nothing but 0-2 open and SIGTERM at
  // its default whatever the caller has.
  TerminalRun run = RunOnTerminal(
      "/bin/sh",
      "pwd; umask; test -t 0 && test -t 2 && echo tty; ls -1 /proc/$$/fd; "
      "read -r _ _ _ _ _ sid _ </proc/$$/stat; test \"$sid\" = $$ && echo leader; "
      "exec 3</dev/tty && echo controlled; kill -TERM $$; echo survived",
      [&dir] { return ::chdir(dir.c_str()) != 0 ? errno : 0; });
  ::umask(old_mask);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::close(leaked);
  ASSERT_GT(run.pid, 0) << std::strerror(run.start_errno);
  EXPECT_EQ(run.shown, dir + "\r\n0022\r\ntty\r\n0\r\n1\r\n2\r\nleader\r\ncontrolled\r\n");
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << run.status;
  std::filesystem::remove_all(dir);
}

TEST(Process, AProgramOnATerminalFailsWithTheChildsError) {
  struct Case {
    const char* name;
    const char* program;
    int enter_error;
    int want;
  };
  for (const Case& c : {Case{"the way in refused", "/bin/sh", EACCES, EACCES},
                        Case{"no program", "/nonexistent/sh", 0, ENOENT}}) {
    bool entered_here = false;
    TerminalRun run = RunOnTerminal(c.program, "true", [&] {
      entered_here = true;  // the child's copy: the caller's stays false
      return c.enter_error;
    });
    EXPECT_EQ(run.pid, -1) << c.name;
    EXPECT_EQ(run.start_errno, c.want) << c.name;
    EXPECT_FALSE(entered_here) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::base
