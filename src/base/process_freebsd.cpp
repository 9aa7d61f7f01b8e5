// FreeBSD's way of starting the process runner's child: pdfork, with the
// child set up by hand before execve, and the process descriptor as the
// watch on its exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/procdesc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_internal.h"

namespace tarnwick::base::detail {
namespace {

// The child's side of Spawn, between pdfork and execve: async-signal-safe
// calls only. Default signal dispositions and an empty signal mask, its own
// process group, the mask set for itself alone, /dev/null and the pipes as
// 0-2, the working directory, and nothing else open but the report pipe,
// moved to 3 and still close-on-exec (`report_fd` follows it). Returns only
// on failure, with errno.
int PrepareChild(const Command& cmd, int out_fd, int err_fd, int& report_fd, char* const argv[],
                 char* const envp[]) {
  if (int err = ResetSignalsForExec(); err != 0) return err;
  if (::setpgid(0, 0) != 0) return errno;
  if (cmd.umask) ::umask(*cmd.umask);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) return errno;
  if (null_fd != 0 && (::dup2(null_fd, 0) < 0 || ::close(null_fd) != 0)) return errno;
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) return errno;
  if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) return errno;
  if (report_fd != 3 && ::dup2(report_fd, 3) < 0) return errno;
  report_fd = 3;
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return errno;
  ::closefrom(4);
  ::execve(cmd.path.c_str(), argv, envp);
  return errno;
}

}  // namespace

// Starts the child with pdfork: its process descriptor (close-on-exec, so
// no other child inherits it) is the exit watch, as poll reports POLLHUP on
// it once the child has ended; and everything posix_spawn would set up is
// done in the child, where the file-creation mask can be set for the child
// alone (FreeBSD's posix_spawn has no such attribute, and the agent's own
// mask must never change). An exec failure comes back as the errno through
// a close-on-exec pipe; the child is then reaped here.
Error Spawn(const Command& cmd, char* const argv[], char* const envp[], int out_fd, int err_fd, Child& child) {
  UniqueFd report_r, report_w;
  if (Error err = MakePipe(report_r, report_w)) return err;

  int pd = -1;
  const pid_t pid = ::pdfork(&pd, PD_CLOEXEC);
  if (pid < 0) return Error::PathErrno("fork/exec", cmd.path, errno);
  if (pid == 0) {
    int report_fd = report_w.get();
    int code = PrepareChild(cmd, out_fd, err_fd, report_fd, argv, envp);
    [[maybe_unused]] ssize_t n = ::write(report_fd, &code, sizeof code);
    ::_exit(127);
  }
  child.pid = pid;
  child.exit_fd.reset(pd);
  report_w.reset();
  const int code = AwaitExec(pid, report_r.get());
  if (code == 0) return {};
  child.exit_fd.reset();
  return Error::PathErrno("fork/exec", cmd.path, code);
}

}  // namespace tarnwick::base::detail
