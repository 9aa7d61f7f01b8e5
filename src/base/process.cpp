// The process runner and a poll loop over the output pipes, a descriptor
// for the child's exit, and an eventfd that a cancelled context writes to.
// How the child is started and its exit watched differs by system
// (process_linux.cpp, process_freebsd.cpp; see process_internal.h). Also
// the console shell's start on a terminal, which the simulated and the
// FreeBSD terminals share, each passing its own way into the jail.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/process_internal.h"
#include "base/text.h"

namespace tarnwick::base {
namespace {

using std::chrono::steady_clock;

// The names the system's tools give the signals.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#if defined(SIGSTKFLT)
    case SIGSTKFLT: return "stack fault";
#endif
#if defined(SIGEMT)
    case SIGEMT: return "EMT trap";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#if defined(SIGPWR)
    case SIGPWR: return "power failure";
#endif
#if defined(SIGINFO)
    case SIGINFO: return "information request";
#endif
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// One captured stream: the kept bytes under its limit.
class Capture {
 public:
  explicit Capture(const OutputLimit& limit) : limit_(limit), tail_(limit.max_bytes) {}
  void Write(std::string_view data) {
    if (limit_.keep_tail) {
      tail_.Write(data);
      return;
    }
    const std::size_t room = limit_.max_bytes - head_.size();
    if (data.size() > room) {
      truncated_ = true;
      overflow_ = limit_.stop_past;
    }
    head_.append(data.substr(0, std::min(room, data.size())));
  }
  std::string Take() { return limit_.keep_tail ? tail_.data() : std::move(head_); }
  bool truncated() const { return limit_.keep_tail ? tail_.dropped() : truncated_; }
  // Past a limit that stops the child.
  bool overflow() const { return overflow_; }

 private:
  OutputLimit limit_;
  TailBuffer tail_;
  std::string head_;
  bool truncated_ = false;
  bool overflow_ = false;
};

// The eventfd that a context's cancellation writes to. The callback may run
// after the run has ended (contexts keep their callbacks), so it writes only
// while the run still owns the descriptor.
struct Waker {
  std::mutex mu;
  UniqueFd fd;
  void Wake() {
    std::lock_guard lock(mu);
    if (!fd) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
  void Close() {
    std::lock_guard lock(mu);
    fd.reset();
  }
};

}  // namespace

namespace detail {

Error MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::Wrap("pipe: " + ErrnoText(errno), Error::FromErrno(errno));
  for (int& fd : fds) {
    if (fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int code = errno;
      ::close(fd);
      fd = moved;
      if (moved < 0) {
        ::close(fds[0] == moved ? fds[1] : fds[0]);
        return Error::Wrap("pipe: " + ErrnoText(code), Error::FromErrno(code));
      }
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

}  // namespace detail

namespace {

// argv/envp arrays pointing into the strings of `items`.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's argv: the program's path, then its arguments.
std::vector<std::string> ArgvOf(const Command& cmd) {
  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.path);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return argv;
}

// Checks what the child will be given: no NUL in any text, and a working
// directory that exists.
Error CheckCommand(const Command& cmd, const std::vector<std::string>& argv) {
  for (const auto& s : argv) {
    if (ContainsNUL(s)) return Error::PathErrno("fork/exec", cmd.path, EINVAL);
  }
  for (const auto& s : cmd.env) {
    if (ContainsNUL(s)) return Error::PathErrno("fork/exec", cmd.path, EINVAL);
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (ContainsNUL(cmd.dir)) return Error::PathErrno("chdir", cmd.dir, EINVAL);
    if (::stat(cmd.dir.c_str(), &st) != 0) return Error::PathErrno("chdir", cmd.dir, errno);
  }
  return {};
}

using detail::Child;
using detail::MakePipe;

// Checks the command's texts, then starts it the system's way.
Error Start(const Command& cmd, int out_fd, int err_fd, Child& child) {
  const std::vector<std::string> argv = ArgvOf(cmd);
  if (Error err = CheckCommand(cmd, argv)) return err;
  std::vector<char*> c_argv = CArray(argv);
  std::vector<char*> c_env = CArray(cmd.env);
  return detail::Spawn(cmd, c_argv.data(), c_env.data(), out_fd, err_fd, child);
}

// The child of SpawnOnTerminal, with only async-signal-safe calls. The
// report pipe is kept above 2 and close-on-exec, so the terminal's dup2 onto
// 0-2 cannot overwrite it and a successful exec closes it.
[[noreturn]] void TerminalChild(const char* path, char* const argv[], char* const envp[], int tty,
                                const std::function<int()>& enter, int report) {
  int step_err = 0;
  // The agent's signal setup (SIGINT and SIGTERM blocked for its signal
  // thread, SIGPIPE ignored) must not reach the shell: an ignored or
  // blocked signal would stay so across exec. Dispositions first, so no
  // handler of the agent's can run once the mask opens.
  ResetSignalsForExec();
  // Nor may the agent's own file-creation mask: what the shell creates in
  // the jail is made as the jail's services expect.
  ::umask(022);
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  if (::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) {
    step_err = errno;
  } else {
    // Nothing the agent holds open may reach the jail: every descriptor
    // but 0-2 and the report pipe is closed before the child enters it.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    step_err = enter();
    if (step_err == 0) {
      if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) {
        step_err = errno;
      } else {
        ::execve(path, argv, envp);
        step_err = errno;
      }
    }
  }
  [[maybe_unused]] ssize_t n = ::write(report, &step_err, sizeof step_err);
  ::_exit(127);
}

int MsUntil(steady_clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - steady_clock::now()).count();
  if (left < 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

}  // namespace

void TailBuffer::Write(std::string_view data) {
  if (data.size() >= max_) {
    dropped_ = dropped_ || !buf_.empty() || data.size() > max_;
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > max_) {
    buf_.erase(0, buf_.size() - max_);
    dropped_ = true;
  }
}

int AwaitExec(pid_t pid, int report) {
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report, &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_err)) return 0;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child_err;
}

int ResetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {  // numbers without a signal just fail
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ? errno : 0;
}

pid_t SpawnOnTerminal(const char* path, char* const argv[], char* const envp[], int tty,
                      const std::function<int()>& enter) {
  // The child reports a failure to start the program through this pipe; a
  // successful exec closes it (close-on-exec) and the parent reads nothing.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd rd(fds[0]);
  UniqueFd wr(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) TerminalChild(path, argv, envp, tty, enter, wr.get());
  wr.reset();
  if (const int child_err = AwaitExec(pid, rd.get()); child_err != 0) {
    errno = child_err;
    return -1;
  }
  return pid;
}

std::string DescribeWaitStatus(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = SignalName(WTERMSIG(status));
    text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(WTERMSIG(status)));
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = "unknown wait status " + std::to_string(status);
  }
  return text;
}

const Error& ErrOutputLimit() {
  static const Error err = Error::New("output past its limit");
  return err;
}

ProcessResult RunProcess(const Command& cmd) {
  ProcessResult result;
  if (cmd.context && cmd.context->Done()) {
    result.cancelled = true;
    result.error = Error::New("context canceled");
    return result;
  }
  if (cmd.deadline && steady_clock::now() >= *cmd.deadline) {
    result.timed_out = true;
    result.error = Error::New("context deadline exceeded");
    return result;
  }

  UniqueFd out_r, out_w, err_r, err_w;
  if (Error err = MakePipe(out_r, out_w)) {
    result.error = err;
    return result;
  }
  if (!cmd.merge_output) {
    if (Error err = MakePipe(err_r, err_w)) {
      result.error = err;
      return result;
    }
  }
  Child child;
  if (Error err = Start(cmd, out_w.get(), cmd.merge_output ? out_w.get() : err_w.get(), child)) {
    result.error = err;
    return result;
  }
  result.started = true;
  out_w.reset();
  err_w.reset();

  const pid_t pid = child.pid;
  auto waker = std::make_shared<Waker>();
  if (cmd.context) {
    waker->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::weak_ptr<Waker> weak = waker;
    cmd.context->OnCancel([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
  }

  Capture out(cmd.output_limit), errout(cmd.error_output_limit);
  bool exited = false, killed = false;
  int status = 0;
  std::optional<steady_clock::time_point> drain_until;
  auto killGroup = [&] {
    if (killed || exited) return;
    killed = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  auto reap = [&] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
    drain_until = steady_clock::now() + cmd.wait_delay;
  };
  if (!child.exit_fd) {
    // Nothing to poll for the exit: kill and reap, reporting why.
    killGroup();
    reap();
    result.error = child.watch_error;
    return result;
  }

  char buf[65536];
  while (!exited || out_r || err_r) {
    pollfd fds[4];
    int n = 0, out_i = -1, err_i = -1, pid_i = -1, wake_i = -1;
    if (out_r) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    // A pidfd polls readable, a process descriptor hung up (POLLHUP, which
    // poll reports whatever was asked), once the child has ended.
    if (!exited) fds[pid_i = n++] = {child.exit_fd.get(), POLLIN, 0};
    {
      std::lock_guard lock(waker->mu);
      if (waker->fd && !killed && !exited) fds[wake_i = n++] = {waker->fd.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (cmd.deadline && !killed) timeout = MsUntil(*cmd.deadline);
    // Without its eventfd (none could be made) the context is looked at
    // every tenth of a second instead.
    if (cmd.context && wake_i < 0 && !killed && !exited) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (drain_until) timeout = timeout < 0 ? MsUntil(*drain_until) : std::min(timeout, MsUntil(*drain_until));

    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) {
      // Cannot wait on anything any more: end the child and stop reading.
      killGroup();
      if (!exited) reap();
      break;
    }
    if (ready > 0) {
      auto drain = [&](int i, UniqueFd& fd, Capture& into) {
        if (i < 0 || fds[i].revents == 0) return;
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          into.Write(std::string_view(buf, static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
          fd.reset();
        }
      };
      drain(out_i, out_r, out);
      drain(err_i, err_r, errout);
      if (pid_i >= 0 && fds[pid_i].revents != 0) reap();
    }
    if ((out.overflow() || errout.overflow()) && !result.output_overflow) {
      result.output_overflow = true;
      killGroup();
      // Nothing more is wanted from the pipes.
      out_r.reset();
      err_r.reset();
    }
    if (cmd.context && !killed && !exited && cmd.context->Done()) {
      result.cancelled = true;
      killGroup();
    }
    const auto now = steady_clock::now();
    if (cmd.deadline && now >= *cmd.deadline && !exited && !killed) {
      result.timed_out = true;
      killGroup();
    }
    if (drain_until && now >= *drain_until && (out_r || err_r)) {
      result.output_abandoned = true;
      break;
    }
  }
  waker->Close();

  result.output = out.Take();
  result.output_truncated = out.truncated();
  result.error_output = errout.Take();
  result.error_output_truncated = errout.truncated();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (result.output_overflow) {
    result.error = ErrOutputLimit();
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = Error::New(DescribeWaitStatus(status));
  }
  return result;
}

}  // namespace tarnwick::base
