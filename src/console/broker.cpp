/*
 * Gives each jail a console on a Unix socket in one directory. Ensure checks the socket path,
 * requires that the directory and files are owned by the effective user and not writable by group
 * or others, and clears leftovers whose pid file names a dead process or this one. It then binds,
 * sets the mode, writes a pid file and starts a ServeShell thread, recorded in shells_ under mu_.
 * ServeShell starts a detached OneShell thread per connection, which copies bytes between client
 * and shell; connections are tracked in conns_ under conns_mu_, so Shutdown can end them and wait.
 * Web and TakeWeb map single-use, time-limited tickets to socket paths.
 */
#include "console/broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/descriptors.h"
#include "base/file.h"
#include "platform/durable.h"
#include "base/log.h"
#include "base/text.h"
#include "console/ticket.h"

namespace tarnwick::console {

namespace {

// A pid file holds a process id and a line feed; anything longer is not one.
constexpr std::size_t kMaxPidFile = 64;

// The bytes one copy step moves between a connection and its shell.
constexpr std::size_t kCopyChunk = 32 * 1024;

// Loops because send may write fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Any error other than EINTR, or a send of zero bytes, returns false.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

// One served console: the jail it belongs to, the listening socket, and the thread running
// ServeShell on it. Shutting the listener down is what ends that thread before it is joined.
struct Broker::Served {
  JailRef jail;
  base::UniqueFd listener;
  std::thread loop;
};

// Accepts 1 to 64 letters, digits, '.', '_' or '-', but not "." or "..". An id therefore holds no
// slash and cannot name another directory.
bool IdOK(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The directory must be absolute and already in clean form, so the joined path is exact: "/run/c"
// and "web1" give "/run/c/web1.console".
base::Result<std::string> Socket(std::string_view dir, std::string_view id) {
  if (dir.empty() || dir.front() != '/' || base::Clean(dir) != dir || !IdOK(id)) {
    return base::Error::New("console path refused");
  }
  std::string path(dir);
  if (path != "/") path += '/';
  path += id;
  path += ".console";
  return path;
}

Broker::Broker(std::string_view dir, JailCheck check, base::Clock now, base::RandomSource random,
               platform::Files& files, BrokerHooks hooks)
    : dir_(dir.empty() ? std::string() : base::Clean(dir)),
      check_(std::move(check)),
      now_(std::move(now)),
      random_(std::move(random)),
      files_(files),
      hooks_(std::move(hooks)) {
  // Each hook left unset falls back to the real system call or value; signal0 returns 0 or the
  // errno left by kill(pid, 0).
  if (!hooks_.signal0) hooks_.signal0 = [](pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; };
  if (!hooks_.uid) hooks_.uid = ::geteuid();
  if (!hooks_.self) hooks_.self = ::getpid();
  if (!hooks_.socket) hooks_.socket = ::socket;
  if (!hooks_.bind) hooks_.bind = ::bind;
  if (!hooks_.listen) hooks_.listen = ::listen;
  if (!hooks_.chmod) hooks_.chmod = ::chmod;
  if (!hooks_.start_thread)
    hooks_.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  if (!hooks_.write_file) {
    // Captures files by reference, so the Files object must outlive the broker.
    hooks_.write_file = [&files](std::string_view path, std::string_view data, mode_t mode) {
      return platform::WriteFileAtomic(files, path, data, mode);
    };
  }
}

Broker::~Broker() { Shutdown(); }

// Swaps the served sockets out under mu_, so the joins below run without holding it. Then closing_
// turns away new connections, and each open connection is shut down, which ends its copy loops.
// The wait lasts until every OneShell has removed its slot.
void Broker::Shutdown() {
  std::map<std::string, std::unique_ptr<Served>> served;
  {
    std::lock_guard lock(mu_);
    served.swap(shells_);
  }
  for (auto& [path, s] : served) {
    // Shutting a listener down ends its accept; the files stay for the next
    // process to find, as when the process ends.
    ::shutdown(s->listener.get(), SHUT_RDWR);
    if (s->loop.joinable()) s->loop.join();
  }
  std::unique_lock lock(conns_mu_);
  closing_ = true;
  for (auto& [slot, fd] : conns_) ::shutdown(fd, SHUT_RDWR);
  conns_cv_.wait(lock, [this] { return conns_.empty(); });
}

// Ours means owned by the effective user and writable by neither group nor others.
bool Broker::Ours(uid_t owner, mode_t mode) const {
  return owner == *hooks_.uid && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A missing directory or file passes, since Ensure creates them; any other stat failure refuses.
// The socket and pid file are checked with lstat, so a link is judged as itself.
bool Broker::FilesOurs(const std::string& path) const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || !Ours(st.st_uid, st.st_mode)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  for (const std::string& p : {path, PidPath(path)}) {
    if (::lstat(p.c_str(), &st) == 0) {
      if (!Ours(st.st_uid, st.st_mode)) return false;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  return true;
}

std::optional<pid_t> Broker::ReadPid(const std::string& path) const {
  std::string pid_path = PidPath(path);
  // O_NOFOLLOW, with the checks done on the open descriptor, makes the checked file the one read.
  // O_NONBLOCK keeps a FIFO from blocking the open.
  base::UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Ours(st.st_uid, st.st_mode)) return std::nullopt;
  base::Result<std::string> text = base::ReadFd(fd.get(), pid_path, kMaxPidFile);
  if (!text.ok()) return std::nullopt;
  std::string digits = base::TrimSpace(*text);
  // Only 1 to 9 digits without a leading zero are read, so the value cannot overflow a 32-bit
  // pid_t. "4821\n" gives 4821, while "0", "012" and (below) "1" are refused.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 1) return std::nullopt;
  return pid;
}

bool Broker::PidAlive(pid_t pid) const {
  // EPERM means the process belongs to another user: not an agent of ours.
  return pid > 1 && hooks_.signal0(pid) == 0;
}

// Ends the socket's ServeShell loop before removing the socket and pid file; connections already
// open keep their detached threads. Ensure calls it with mu_ held.
void Broker::Retire(const std::string& path, Served& served) {
  ::shutdown(served.listener.get(), SHUT_RDWR);
  if (served.loop.joinable()) served.loop.join();
  served.listener.reset();
  ::unlink(path.c_str());
  ::unlink(PidPath(path).c_str());
}

// Returns the socket path for the jail, making and serving it when needed; every failure becomes
// ErrNoConsole. A jid of 0 or below can return an existing socket but never creates one.
base::Result<std::string> Broker::Ensure(std::string_view id, const JailRef& jail, const Shell& shell) {
  if (dir_.empty()) return ErrNoConsole();
  base::Result<std::string> sock = Socket(dir_, id);
  if (!sock.ok()) return ErrNoConsole();
  const std::string& path = *sock;

  std::lock_guard lock(mu_);
  if (auto it = shells_.find(path); it != shells_.end()) {
    // A jail that now runs under another id makes the socket stale.
    if (jail.jid <= 0 || it->second->jail == jail) return path;
    Retire(path, *it->second);
    shells_.erase(it);
  }
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  // A link at the socket path is refused before any file is removed.
  if (exists && S_ISLNK(st.st_mode)) return ErrNoConsole();
  if (!FilesOurs(path)) return ErrNoConsole();

  std::optional<pid_t> owner = ReadPid(path);
  // A pid file naming this process for a socket it does not serve was left
  // by an earlier agent that had the same process id.
  bool dead = owner && (!PidAlive(*owner) || *owner == *hooks_.self);
  if (dead) {
    ::unlink(path.c_str());
    ::unlink(PidPath(path).c_str());
  }
  exists = ::lstat(path.c_str(), &st) == 0;
  if (exists) {
    // Another live agent's socket, or one without a valid pid file: used as
    // it is, never replaced.
    if (S_ISSOCK(st.st_mode)) return path;
    return ErrNoConsole();
  }
  if (jail.jid <= 0 || !shell) return ErrNoConsole();

  // The files are checked again once the directory is made or found, as it may not have existed at
  // the first check.
  if (platform::MkdirAll(files_, dir_, 0700)) return ErrNoConsole();
  if (!FilesOurs(path)) return ErrNoConsole();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating null, so a path that long or longer is refused
  // rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return ErrNoConsole();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd listener(hooks_.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return ErrNoConsole();
  if (hooks_.bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ErrNoConsole();
  // The socket listens and has mode 0600 before the pid file names this process. Any failure among
  // these removes the socket file again.
  if (hooks_.listen(listener.get(), SOMAXCONN) != 0 || hooks_.chmod(path.c_str(), 0600) != 0 ||
      hooks_.write_file(PidPath(path), std::to_string(*hooks_.self) + "\n", 0600)) {
    listener.reset();
    ::unlink(path.c_str());
    return ErrNoConsole();
  }
  auto served = std::make_unique<Served>();
  served->jail = jail;
  int fd = listener.get();
  served->listener = std::move(listener);
  // The thread gets the raw descriptor, while Served keeps ownership, so the listener stays open
  // until its loop has been joined.
  base::Result<std::thread> loop = StartThread([this, fd, jail, shell] { ServeShell(fd, jail, shell); });
  if (!loop.ok()) {
    served->listener.reset();
    ::unlink(path.c_str());
    ::unlink(PidPath(path).c_str());
    return ErrNoConsole();
  }
  served->loop = std::move(*loop);
  shells_[path] = std::move(served);
  return path;
}

// Turns an exception from the thread hook into an error result; std::thread throws
// std::system_error when no thread can start.
base::Result<std::thread> Broker::StartThread(std::function<void()> body) {
  try {
    return hooks_.start_thread(std::move(body));
  } catch (const std::exception& e) {
    return base::Errorf("cannot start a thread: {}", e.what());
  }
}

// True only for a clean absolute unix path whose directory is exactly this broker's and which is a
// socket now; stat follows links here.
bool Broker::OnHost(std::string_view network, std::string_view address) const {
  if (network != "unix" || address.empty() || address.front() != '/' || base::Clean(address) != address) return false;
  if (dir_.empty() || dir_.front() != '/' || base::DirName(address) != dir_) return false;
  struct stat st {};
  return ::stat(std::string(address).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void Broker::ServeShell(int listener, JailRef jail, Shell shell) {
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Any other accept failure ends the loop; shutting the listener down stops it this way.
      return;
    }
    // A console never takes the descriptors kept for the agent's own work:
    // one that would goes unserved (its client sees the socket close).
    if (conn >= base::DescriptorCeiling()) {
      ::close(conn);
      continue;
    }
    uint64_t slot = 0;
    {
      std::lock_guard lock(conns_mu_);
      if (closing_) {
        ::close(conn);
        return;
      }
      // Slots come from a counter and are never reused, so erasing one slot cannot remove a later
      // connection.
      slot = next_slot_++;
      conns_[slot] = conn;
    }
    // jail and shell are captured by value, so each connection thread keeps its own copies after
    // this loop returns.
    base::Result<std::thread> one = StartThread([this, conn, slot, jail, shell] { OneShell(conn, slot, jail, shell); });
    if (one.ok()) {
      one->detach();
      continue;
    }
    // Only this connection is lost; the console keeps serving.
    {
      std::lock_guard lock(conns_mu_);
      conns_.erase(slot);
      conns_cv_.notify_all();
    }
    ::close(conn);
    base::Logf("console: jail {}: connection closed: {}", jail.name, one.error().message());
  }
}

// Whatever way run ends, the slot is then cleared and the descriptor closed. A connection gets a
// shell only when check_ accepts the jail at connect time.
void Broker::OneShell(int conn, uint64_t slot, const JailRef& jail, const Shell& shell) {
  auto run = [&] {
    if (!check_ || !check_(jail) || jail.jid <= 0 || !shell) return;
    base::Result<std::unique_ptr<ShellStream>> started = shell(jail.jid);
    if (!started.ok() || !*started) return;
    ShellStream& sh = **started;
    // Copies client bytes into the shell until the client closes or a write fails, then stops the
    // shell so the Read loop below ends. It captures conn and sh by reference, which the join
    // below keeps valid.
    base::Result<std::thread> in = StartThread([&] {
      char buf[kCopyChunk];
      for (;;) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || sh.Write(std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
      sh.Stop();
    });
    if (!in.ok()) {
      base::Logf("console: jail {}: connection closed: {}", jail.name, in.error().message());
      sh.Stop();
      (void)sh.Close();
      return;
    }
    char buf[kCopyChunk];
    for (;;) {
      base::Result<std::size_t> n = sh.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0 || !SendAll(conn, buf, *n)) break;
    }
    // The shell side has ended (or the client has): the client learns at
    // once, and the shell is reaped now rather than at the client's next
    // keystroke.
    sh.Stop();
    ::shutdown(conn, SHUT_RDWR);
    // Joined before Close, so the input thread no longer uses sh once it is closed.
    in->join();
    (void)sh.Close();
  };
  run();
  {
    std::lock_guard lock(conns_mu_);
    conns_.erase(slot);
    conns_cv_.notify_all();
  }
  // Not a member from here on: the broker may already be gone.
  ::close(conn);
}

// The caller's `now` sets the expiry, but the broker's own clock decides whether the ticket is
// already dead. Each call drops expired tickets before adding its own.
base::Result<std::string> Broker::Web(std::string_view path, std::chrono::system_clock::time_point now) {
  if (!OnHost("unix", path)) return base::Error::New("that console is not on this host");
  auto expires = now + kTicketLifetime;
  if (now_() >= expires) return base::Error::New("the console could not be opened");
  base::Result<std::string> ticket = NewTicket(random_);
  if (!ticket.ok()) return base::Error::New("the console could not be opened");
  std::lock_guard lock(mu_);
  std::erase_if(web_, [&](const auto& entry) { return entry.second.expires <= now; });
  web_[*ticket] = Held{std::string(path), expires};
  return "/console/" + *ticket;
}

// A ticket is removed on lookup even when it has expired, so each ticket opens at most one
// console.
std::optional<std::string> Broker::TakeWeb(std::string_view ticket, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = web_.find(ticket);
  if (it == web_.end()) return std::nullopt;
  Held held = std::move(it->second);
  web_.erase(it);
  if (now >= held.expires) return std::nullopt;
  return held.path;
}

}  // namespace tarnwick::console
