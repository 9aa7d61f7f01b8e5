// The console broker: one Unix-domain socket per jail console under the
// agent's run directory, a fresh "/bin/sh -i" inside the jail for every
// connection to it, and the web console's one-time tickets that open such a
// socket from a WebSocket (web.cpp).
//
// Files in the run directory (made 0700): "<id>.console", the socket (0600),
// and "<id>.console.pid", the serving process's id and a line feed (0600).
// A file there is trusted only when it is owned by the agent's user and not
// writable by group or others; the run directory must be the same. A pid
// file whose process is gone, or is not ours (signal 0 fails, EPERM
// included), marks its socket as left behind by a dead agent: both are
// replaced.
//
// A socket remembers the jail (id and name) it was made for. Every new
// connection checks that this jail still runs under that id and name before
// a shell starts, and Ensure replaces a socket this process serves when the
// jail now runs under another id, so a reused jail id never opens a shell in
// another jail.
//
// Threading: one mutex (a leaf: nothing else is locked or called that locks
// while it is held) guards the served sockets and the tickets, and
// serialises Ensure with its file-system work. Each served socket has an
// accept loop on its own thread; each connection one thread per direction
// plus the shell. A second leaf mutex tracks the live connections so that
// the destructor can end them; the destructor closes every listener and
// connection and waits for their threads.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/crypto.h"
#include "base/result.h"
#include "base/time.h"
#include "console/shell.h"
#include "http/server.h"
#include "platform/files.h"

namespace tarnwick::console {

// The system's run directory for console sockets and pid files.
inline constexpr std::string_view kRunDir = "/var/run/tarnwick-jail";

// How long a ticket opens its console.
inline constexpr std::chrono::seconds kTicketLifetime{60};

// A running jail as the console knows it.
struct JailRef {
  int jid = 0;
  std::string name;
  bool operator==(const JailRef&) const = default;
};

// Whether `jail` still runs under that id and name.
using JailCheck = std::function<bool(const JailRef& jail)>;

// The outside world of a broker besides the shell, its clock and its random
// source.
struct BrokerHooks {
  std::function<int(pid_t pid)> signal0;    // kill(pid, 0): 0 or the errno
  std::optional<uid_t> uid;                 // the agent's user; default geteuid()
  std::optional<pid_t> self;                // this process; default getpid()
  // The calls that make a console's socket and pid file; default: the
  // system's socket(2), bind(2), listen(2), chmod(2) and
  // platform::WriteFileAtomic through the broker's files.
  std::function<int(int domain, int type, int protocol)> socket;
  std::function<int(int fd, const sockaddr* addr, socklen_t len)> bind;
  std::function<int(int fd, int backlog)> listen;
  std::function<int(const char* path, mode_t mode)> chmod;
  std::function<base::Error(std::string_view path, std::string_view data, mode_t mode)> write_file;
  // Starts a thread running `body`; default: std::thread. It may throw
  // (std::system_error at the thread limit); the broker turns that into an
  // error of the set-up or of the one connection.
  std::function<std::thread(std::function<void()> body)> start_thread;
};

// Whether `id` can name a console: 1 to 64 of A-Z a-z 0-9 . _ -, not "." or "..".
bool IdOK(std::string_view id);

// The socket path for `id` under `dir` (which must be absolute and clean):
// "dir/id.console"; "console path refused" otherwise.
base::Result<std::string> Socket(std::string_view dir, std::string_view id);

// The pid file beside a socket.
inline std::string PidPath(std::string_view socket) { return std::string(socket) + ".pid"; }

class Broker {
 public:
  // `dir` is cleaned and kept; nothing is created yet. `check` is asked at
  // every connection; without one every connection is refused. `now` times
  // the one-time links and `random` draws their tickets; both required. The
  // run directory and the pid files are written through `files`, which must
  // outlive the broker.
  Broker(std::string_view dir, JailCheck check, base::Clock now, base::RandomSource random, platform::Files& files,
         BrokerHooks hooks = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Closes every listener and connection and waits for their threads (the
  // destructor's work, for a process that stops): the files stay for the
  // next process to find. Safe to repeat.
  void Shutdown();

  const std::string& dir() const { return dir_; }

  // Makes sure the console socket for `id` exists and returns its path; a
  // new socket serves `jail` with `shell`. ErrNoConsole() for every refusal.
  base::Result<std::string> Ensure(std::string_view id, const JailRef& jail, const Shell& shell);

  // Whether `address` is a socket directly inside this broker's directory.
  bool OnHost(std::string_view network, std::string_view address) const;

  // Issues a ticket for the socket `path`: "/console/" and the ticket.
  // "that console is not on this host" or "the console could not be opened".
  base::Result<std::string> Web(std::string_view path, std::chrono::system_clock::time_point now);

  // Consumes `ticket`: its socket path when it was held and has not expired.
  std::optional<std::string> TakeWeb(std::string_view ticket, std::chrono::system_clock::time_point now);

  // The handler of "GET /console/{ticket}" (web.cpp).
  void ServeHTTP(http::Request& r, http::ResponseWriter& w);
  http::Handler Handler() {
    return [this](http::Request& r, http::ResponseWriter& w) { ServeHTTP(r, w); };
  }

 private:
  struct Served;
  struct Held {
    std::string path;
    std::chrono::system_clock::time_point expires;
  };

  // A thread running `body`, or the reason none could start.
  base::Result<std::thread> StartThread(std::function<void()> body);
  // Ends the accept loop of `served` and removes its files.
  void Retire(const std::string& path, Served& served);
  // The accept loop of one socket.
  void ServeShell(int listener, JailRef jail, Shell shell);
  // One connection: check the jail, start a shell, copy both ways.
  void OneShell(int conn, uint64_t slot, const JailRef& jail, const Shell& shell);
  // Whether the file `st` describes is safe to trust as the agent's own.
  bool Ours(uid_t owner, mode_t mode) const;
  // Whether the run directory, if present, and the files at `path` and its
  // pid file, if present, are ours.
  bool FilesOurs(const std::string& path) const;
  std::optional<pid_t> ReadPid(const std::string& path) const;
  bool PidAlive(pid_t pid) const;

  const std::string dir_;
  const JailCheck check_;
  const base::Clock now_;
  const base::RandomSource random_;
  platform::Files& files_;
  BrokerHooks hooks_;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Served>> shells_;
  std::map<std::string, Held, std::less<>> web_;

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::map<uint64_t, int> conns_;  // live connection descriptors by slot
  uint64_t next_slot_ = 0;
  bool closing_ = false;
};

}  // namespace tarnwick::console
