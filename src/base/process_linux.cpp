// Linux's way of starting the process runner's child: posix_spawn (glibc's
// is a vfork-style clone that reports exec failures back to the parent),
// and a pidfd as the watch on its exit.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "base/process_internal.h"
#include "base/text.h"

namespace tarnwick::base::detail {
namespace {


// Runs `call` (a posix_spawn) so that the child it starts has the mask
// `mask`. posix_spawn has no attribute for the mask, and the mask belongs
// to the whole process: set around the call, it would apply to files other
// threads create meanwhile. A short-lived thread that stops sharing its
// file-system attributes (directory, root, mask) with the process sets the
// mask for itself alone, and the child copies it from that thread.
int WithOwnMask(mode_t mask, const std::function<int()>& call) {
  int rc = 0;
  try {
    std::thread t([&] {
      if (::unshare(CLONE_FS) != 0) {
        rc = errno;
        return;
      }
      ::umask(mask);
      rc = call();
    });
    t.join();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return rc;
}

}  // namespace

// Spawns the child, then opens a pidfd to watch its exit.
Error Spawn(const Command& cmd, char* const argv[], char* const envp[], int out_fd, int err_fd, Child& child) {

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (rc == 0 && !cmd.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so a kill reaches what it started too; default
  // signal dispositions and an empty mask whatever the caller had set.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  auto start = [&] {
    return posix_spawn(&child.pid, cmd.path.c_str(), &actions, &attr, argv, envp);
  };
  if (rc == 0) rc = cmd.umask ? WithOwnMask(*cmd.umask, start) : start();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::PathErrno("fork/exec", cmd.path, rc);
  // Without a pidfd (out of descriptors, or a kernel older than 5.3) the
  // exit could not be watched beside the pipes.
  child.exit_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!child.exit_fd) {
    const int code = errno;
    child.watch_error = Error::Wrap("pidfd_open: " + ErrnoText(code), Error::FromErrno(code));
  }
  return {};
}

}  // namespace tarnwick::base::detail
