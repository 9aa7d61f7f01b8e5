// One accepted connection as a byte stream, plain TCP or TLS, shared by the
// HTTP/1.1 and HTTP/2 sessions. The socket is non-blocking; every Read and
// Write waits in poll() up to its own deadline, so deadlines are exact and a
// Shutdown from another thread wakes any waiter at once.
//
// Threading: Read and Write may be called from different threads at the
// same time (a console pump writing while the request thread reads). The TLS stream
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
#include "base/time.h"

namespace tarnwick::http::detail {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `d` from now on `clock`, the server's steady clock.
inline Deadline DeadlineAfter(const base::SteadyClock& clock, std::chrono::milliseconds d) { return clock() + d; }
// A deadline already passed: a Read or Write given it takes what the socket
// has now and fails with ErrTimeout() rather than wait.
inline constexpr Deadline kNow{};

// The error of a read or write that did not finish before its deadline.
const base::Error& ErrTimeout();  // "i/o timeout"

class Stream {
 public:
  // `clock` tells the time the deadlines of Read and Write are measured on.
  Stream(int fd, std::string remote_addr, base::SteadyClock clock);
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
  // The bytes WriteSome writes from now on are the connection's last:
  // BeginLinger (or the close) follows as soon as they are taken. A plain
  // stream then lets the kernel keep their tail for the end of the sending
  // side, so that the answer and its end reach the client as one segment
  // instead of two: half the work on both ends of the connection for each
  // answer of a thousand that one event sends at once.
  void WritingLast() { writing_last_ = true; }
  // Lingering close, for a connection that will not be reused: closing a
  // socket with unread request bytes makes the kernel send a reset, which
  // destroys the answer still in flight. So the caller sends the answer,
  // then BeginLinger (TLS's close_notify, then the sending side is shut
  // down), then drops what the client still sends with DrainNow until it
  // closes or the caller's bounds of time and bytes are reached.
  // BeginLinger is false after Shutdown (nothing to linger for).
  bool BeginLinger();
  // Reads and drops what the socket has now; false once the peer closed
  // (or failed). Adds the bytes dropped to *dropped.
  bool DrainNow(size_t* dropped);
  // Where a step of the TLS handshake left it.
  enum class Handshaking { kDone, kWantRead, kWantWrite, kFailed };
  // Takes the TLS handshake as far as the socket allows without waiting;
  // done at once for plain TCP.
  virtual Handshaking HandshakeStep() { return Handshaking::kDone; }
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

  // Sends TLS's close_notify, best effort; nothing for plain TCP.
  virtual void SendCloseNotify() {}

  int fd_;
  bool writing_last_ = false;  // see WritingLast

 private:
  std::string remote_addr_;
  base::SteadyClock clock_;
  std::atomic<bool> shut_down_{false};
};

std::unique_ptr<Stream> NewPlainStream(int fd, std::string remote_addr, base::SteadyClock clock);

// What the certificate and key files are called where they were chosen
// (a setting's name, such as "mcp.tlsCert"); empty names nothing.
struct TlsFileNames {
  std::string cert;
  std::string key;
};

// Server-side TLS configuration: certificate chain, key and ALPN ("h2",
// "http/1.1"). Shared by every TLS connection of one server.
class TlsConfig {
 public:
  // Loads the PEM certificate chain and key; the error carries the file
  // system's or the TLS library's reason, behind the name (`names`) of the
  // file it concerns: "mcp.tlsCert: open /x.pem: no such file or directory".
  static base::Result<std::shared_ptr<TlsConfig>> Load(const std::string& cert_file, const std::string& key_file,
                                                       const TlsFileNames& names = {});
  ~TlsConfig();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A server-side TLS stream over `fd` (which it owns); Handshake comes next.
std::unique_ptr<Stream> NewTlsStream(int fd, std::string remote_addr, std::shared_ptr<TlsConfig> config,
                                     base::SteadyClock clock);

}  // namespace tarnwick::http::detail
