#include "console/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/file.h"

namespace tarnwick::console {

const base::Error& ErrNoConsole() {
  static const base::Error err = base::Error::New("no console");
  return err;
}

namespace {

// The size of every console's terminal.
constexpr unsigned short kConsoleRows = 24;
constexpr unsigned short kConsoleCols = 80;

// The master side is non-blocking and every wait polls it together with a
// wake-up pipe, so Stop ends a wait at once even while something else (a
// background job of the shell) still holds the terminal open.
class PtyShell final : public ShellStream {
 public:
  PtyShell(base::UniqueFd master, pid_t pid, base::UniqueFd wake_rd, base::UniqueFd wake_wr)
      : master_(std::move(master)), pid_(pid), wake_rd_(std::move(wake_rd)), wake_wr_(std::move(wake_wr)) {}
  ~PtyShell() override { (void)Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      if (stopped_.load()) return std::size_t{0};
      ssize_t got = ::read(master_.get(), buf, n);
      if (got > 0) return static_cast<std::size_t>(got);
      // EIO: the last holder of the terminal's other side is gone.
      if (got == 0 || errno == EIO) return std::size_t{0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Error::FromErrno(errno);
      if (!Wait(POLLIN)) return std::size_t{0};
    }
  }

  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (stopped_.load()) return ErrNoConsole();
      ssize_t put = ::write(master_.get(), data.data(), data.size());
      if (put > 0) {
        data.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) return base::Error::FromErrno(errno);
      if (!Wait(POLLOUT)) return ErrNoConsole();
    }
    return {};
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    // The shell is not reaped before Close, so its id cannot have been
    // reused by then.
    ::kill(pid_, SIGKILL);
    char b = 0;
    ssize_t ignored = ::write(wake_wr_.get(), &b, 1);
    (void)ignored;
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Stop();
    master_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }

 private:
  // Waits for `events` on the master; false when woken by Stop.
  bool Wait(short events) {
    struct pollfd p[2] = {{master_.get(), events, 0}, {wake_rd_.get(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }

  base::UniqueFd master_;
  pid_t pid_;
  base::UniqueFd wake_rd_;
  base::UniqueFd wake_wr_;
  std::atomic<bool> stopped_{false};
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ShellStream> PtyStream(int master, pid_t pid) {
  base::UniqueFd m(master);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  int flags = ::fcntl(m.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(m.get(), F_SETFL, flags | O_NONBLOCK);
  return std::make_unique<PtyShell>(std::move(m), pid, base::UniqueFd(fds[0]), base::UniqueFd(fds[1]));
}

Shell Login(platform::Terminals& terminals) {
  return [&terminals](int jid) -> base::Result<std::unique_ptr<ShellStream>> {
    if (jid <= 0) return ErrNoConsole();
    base::UniqueFd master(terminals.posix_openpt(platform::FB_O_RDWR | platform::FB_O_NOCTTY | platform::FB_O_CLOEXEC));
    if (!master) return ErrNoConsole();
    unsigned number = 0;
    if (terminals.ptsnum(master.get(), &number) != 0) return ErrNoConsole();
    std::string slave_path = "/dev/pts/" + std::to_string(number);
    base::UniqueFd slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return ErrNoConsole();
    // A new terminal is 0x0, which full-screen programs (vi, top, less)
    // cannot work with; the console's protocol carries no resize, so every
    // console opens at the classic size.
    if (terminals.set_window_size(slave.get(), kConsoleRows, kConsoleCols) != 0) return ErrNoConsole();
    static const char* const kArgv[] = {"/bin/sh", "-i", nullptr};
    static const char* const kEnv[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root", "TERM=vt220", "PS1=# ",
                                       nullptr};
    pid_t pid = terminals.spawn_in_jail(jid, "/bin/sh", const_cast<char* const*>(kArgv),
                                        const_cast<char* const*>(kEnv), slave.get());
    if (pid <= 0) return ErrNoConsole();
    slave.reset();
    std::unique_ptr<ShellStream> stream = PtyStream(master.release(), pid);
    if (!stream) return ErrNoConsole();
    return stream;
  };
}

}  // namespace tarnwick::console
