// One accepted connection as a byte stream, plain TCP or TLS, shared by the
// HTTP/1.1 and HTTP/2 sessions. The socket is non-blocking; every Read and
// Write waits in poll() up to its own deadline, so deadlines are exact and a
// Shutdown from another thread wakes any waiter at once.
//
// Threading: Read, Write and PeekState may be called from different threads
// at the same time (a handler writing while the disconnect watcher peeks, or
// a console pump writing while the request thread reads). The TLS stream
// serialises its OpenSSL calls under a mutex that is never held while
// waiting. Shutdown may be called from any thread, any number of times.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::http::detail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline DeadlineAfter(std::chrono::milliseconds d) { return Clock::now() + d; }

// The error of a read or write that did not finish before its deadline.
const base::Error& ErrTimeout();  // "i/o timeout"

class Stream {
 public:
  // What a look at the socket, without consuming anything, tells.
  enum class Peek { kNothing, kData, kClosed };

  explicit Stream(int fd, std::string remote_addr);
  virtual ~Stream();  // closes the socket
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads at least one byte, up to `n`; 0 means the peer closed. Fails with
  // ErrTimeout() after `deadline`.
  virtual base::Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  // Read for when nothing has most likely arrived yet (the wait for a
  // keep-alive connection's next request): waits for the socket first
  // instead of trying a read that would find it empty.
  virtual base::Result<size_t> ReadWhenReady(char* buf, size_t n, Deadline deadline);
  // Writes all of `data`, failing with ErrTimeout() after `deadline`.
  virtual base::Error Write(std::string_view data, Deadline deadline) = 0;
  // Writes what the socket takes now without waiting; 0 when it takes
  // nothing. A later call must continue with the same bytes (TLS asks it).
  virtual base::Result<size_t> WriteSome(std::string_view data) = 0;
  // Whether the peer has closed (or sent more bytes), consuming nothing.
  virtual Peek PeekState() = 0;
  // Completes the TLS handshake by `deadline`; nothing to do for plain TCP.
  virtual base::Error Handshake(Deadline) { return {}; }
  // The protocol TLS negotiated ("h2", "http/1.1"), empty for none.
  virtual std::string alpn() const { return {}; }
  virtual bool tls() const { return false; }

  // Ends the connection both ways; blocked calls return at once.
  void Shutdown();
  bool shut_down() const { return shut_down_.load(); }
  int fd() const { return fd_; }
  const std::string& remote_addr() const { return remote_addr_; }

 protected:
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT) or the
  // deadline passes.
  base::Error Wait(short events, Deadline deadline) const;

  int fd_;

 private:
  std::string remote_addr_;
  std::atomic<bool> shut_down_{false};
};

std::unique_ptr<Stream> NewPlainStream(int fd, std::string remote_addr);

// Server-side TLS configuration: certificate chain, key and ALPN ("h2",
// "http/1.1"). Shared by every TLS connection of one server.
class TlsConfig {
 public:
  // Loads the PEM certificate chain and key; the error carries the file
  // system's or the TLS library's reason.
  static base::Result<std::shared_ptr<TlsConfig>> Load(const std::string& cert_file, const std::string& key_file);
  ~TlsConfig();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A server-side TLS stream over `fd` (which it owns); Handshake comes next.
std::unique_ptr<Stream> NewTlsStream(int fd, std::string remote_addr, std::shared_ptr<TlsConfig> config);

}  // namespace tarnwick::http::detail
