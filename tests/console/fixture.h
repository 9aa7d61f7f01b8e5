// Shared pieces of the console tests: fake shells the test holds the other
// end of, a shell on a real terminal without a jail, and bounded socket
// reads (every wait gives up after a few seconds).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/file.h"
#include "console/shell.h"
#include "testutil/host_files.h"

namespace tarnwick::testutil {}

namespace tarnwick::console::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

inline constexpr int kWaitMs = 5000;

// A shell stream over one end of a socket pair; the test holds the other
// end, so it sees exactly what reaches "the shell" and plays its output.
// Stop shuts the pair down, which the test's end sees as the shell dying.
class PairShell final : public ShellStream {
 public:
  explicit PairShell(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return size_t{0};
      return static_cast<size_t>(got);
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (put <= 0) return base::Error::FromErrno(errno ? errno : EPIPE);
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }
  void Stop() override { ::shutdown(fd_.get(), SHUT_RDWR); }
  base::Error Close() override {
    Stop();
    fd_.reset();
    return {};
  }

 private:
  base::UniqueFd fd_;
};

// Hands out PairShells and keeps the test's ends in start order.
class FakeShells {
 public:
  Shell shell() {
    return [this](int jid) -> base::Result<std::unique_ptr<ShellStream>> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ErrNoConsole();
      std::lock_guard lock(mu_);
      jids_.push_back(jid);
      ends_.emplace_back(sv[1]);
      cv_.notify_all();
      return std::unique_ptr<ShellStream>(std::make_unique<PairShell>(base::UniqueFd(sv[0])));
    };
  }
  // The test's end of the next shell started, or an invalid one after the wait.
  base::UniqueFd Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !ends_.empty(); })) return {};
    base::UniqueFd fd = std::move(ends_.front());
    ends_.pop_front();
    return fd;
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return jids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::UniqueFd> ends_;
  std::deque<int> jids_;
};

inline base::UniqueFd DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return;
    data.remove_prefix(static_cast<size_t>(put));
  }
}

// Reads into `out` until it holds `needle`, the peer closes or the wait
// ends; whether the needle arrived.
inline bool ReadUntil(int fd, std::string& out, std::string_view needle, int ms = kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (out.find(needle) == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Whether the peer closes `fd` within the wait (bytes before the end are
// read and dropped).
inline bool ClosedWithin(int fd, int ms = kWaitMs) {
  std::string sink;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// A run directory for one test, removed afterwards. It lives under /tmp
// rather than the build tree: a socket's path must fit the 108 bytes of a
// Unix socket address, with a 64-character console id in it.
class RunDir {
 public:
  RunDir() : root_(MakeRoot()), dir_(root_ + "/run") {}
  ~RunDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& id) const { return dir_ + "/" + id + ".console"; }

 private:
  static std::string MakeRoot() {
    std::string templ = "/tmp/console-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }
  std::string root_;
  std::string dir_;
};

}  // namespace tarnwick::console::testutil
