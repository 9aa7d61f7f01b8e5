// The seam's pseudo-terminals and the console's shell: posix_openpt(2)
// with grantpt/unlockpt, the terminal's number by TIOCGPTN, its window
// size by TIOCSWINSZ, and a child that enters the jail with jail_attach(2)
// before it runs the login shell on the terminal (base::SpawnOnTerminal).
#include <sys/param.h>
#include <sys/ioctl.h>
#include <sys/jail.h>
#include <sys/ttycom.h>
#include <sys/uio.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/process.h"
#include "freebsd/host/host.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_O_RDWR == O_RDWR && platform::FB_O_NOCTTY == O_NOCTTY &&
              platform::FB_O_CLOEXEC == O_CLOEXEC);

// Whether a live jail has the id: jail_get(2) keyed by it.
bool LiveJail(int jid) {
  int key = jid;
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>("jid");
  iov[0].iov_len = sizeof "jid";
  iov[1].iov_base = &key;
  iov[1].iov_len = sizeof key;
  return jid > 0 && ::jail_get(iov, 2, 0) == jid;
}

class FreeBsdTerminals : public platform::Terminals {
 public:
  int posix_openpt(int flags) override {
    if ((flags & ~(O_RDWR | O_NOCTTY | O_CLOEXEC)) != 0 || !(flags & O_RDWR)) {
      errno = EINVAL;
      return -1;
    }
    base::UniqueFd fd(::posix_openpt(flags));
    if (!fd) return -1;
    // Both are no-ops on FreeBSD, whose terminals are ready when made;
    // POSIX asks for them all the same.
    if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return -1;
    return fd.release();
  }

  int ptsnum(int master, unsigned* number) override {
    if (!number) {
      errno = EFAULT;
      return -1;
    }
    int n = 0;
    if (::ioctl(master, TIOCGPTN, &n) != 0) return -1;
    *number = static_cast<unsigned>(n);
    return 0;
  }

  int set_window_size(int tty, unsigned short rows, unsigned short cols) override {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    return ::ioctl(tty, TIOCSWINSZ, &size);
  }

  pid_t spawn_in_jail(int jid, const char* path, char* const argv[], char* const envp[], int tty) override {
    if (!path || !argv || !envp || tty < 0 || !LiveJail(jid)) {
      errno = EINVAL;
      return -1;
    }
    // jail_attach also makes the jail's root the working directory.
    return base::SpawnOnTerminal(path, argv, envp, tty, [jid] { return ::jail_attach(jid) != 0 ? errno : 0; });
  }
};

}  // namespace

std::unique_ptr<platform::Terminals> NewTerminals() { return std::make_unique<FreeBsdTerminals>(); }

}  // namespace tarnwick::freebsd
