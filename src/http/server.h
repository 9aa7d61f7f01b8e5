// The HTTP engine's interface to handlers. The protocol server sees only
// Request, ResponseWriter and Handler: it never touches a socket and does not
// know whether a request came over HTTP/1.1, TLS or HTTP/2.
//
// Threading: a few I/O threads (one per core) wait on every connection with
// epoll (kqueue on FreeBSD): TLS handshakes, request heads and bodies up to
// 1 MiB, answers on their way out and idle keep-alive connections cost no
// thread of their own. A request the protocol server answers from its head
// (ServerOptions::answers_from_head) or marks short (ServerOptions::is_short)
// runs on the I/O thread where it arrived and must never block; every other
// request (and every HTTP/2 stream) runs its handler on a thread taken from
// the engine's thread cache, held until the handler returns, and may block
// as long as it likes. A Request and its ResponseWriter
// belong to the thread that runs the handler. A handler that must wait for
// its answer (a long-poll) need hold no thread at all: it defers the answer
// (ResponseWriter::Defer) and returns, and whoever has the answer later
// completes it from any thread; the connection waits in its I/O thread's
// loop meanwhile, like an idle one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tarnwick::http {

// Header fields, in arrival order. Names compare without regard to case and
// are written in canonical form (Mcp-Session-Id).
class Headers {
 public:
  // First value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // The same without a copy, valid until the fields change.
  std::string_view Peek(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "content-type" -> "Content-Type", "mcp-session-id" -> "Mcp-Session-Id".
std::string CanonicalHeaderKey(std::string_view name);

// The error a body read returns past its limit.
const base::Error& ErrBodyTooLarge();  // "http: request body too large"
// The error Serve returns after Close.
const base::Error& ErrServerClosed();  // "http: Server closed"

// What the protocol layer makes of a request before its handler runs (its
// verdict on the head, the message it parsed from a short body), carried
// on the request from the hooks that see it early (ServerOptions::
// answers_from_head, is_short) to its handler, so that nothing is decided
// or parsed twice. The engine only carries it; the protocol layer derives
// its own.
class Prepared {
 public:
  virtual ~Prepared() = default;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent: raw path and query
  std::string path;       // the raw path part of the target (no decoding)
  std::string raw_query;  // after "?", without it; empty when none
  std::string proto;      // "HTTP/1.1" or "HTTP/2.0"
  std::string host;       // Host header or :authority
  std::string remote_addr;  // peer "ip:port" ("[v6]:port")
  bool tls = false;
  Headers headers;

  // What the protocol layer made of this request before its handler runs
  // (see Prepared); null when it made nothing.
  std::shared_ptr<Prepared> prepared;

  // First value of the query parameter `name`, percent-decoded.
  std::string QueryValue(std::string_view name) const;

  // Reads the whole body, at most `limit` bytes; a longer body gives
  // ErrBodyTooLarge(). Answers "Expect: 100-continue" first. A body may be
  // read once; a second call returns what the first one read.
  virtual base::Result<std::string> ReadBody(size_t limit) = 0;

  // Fires when the client goes away (connection closed, stream reset) or
  // the server closes. Long-polls wait on it.
  virtual std::shared_ptr<base::Context> context() const = 0;
};

// A connection taken over from the engine (the web console's WebSocket).
// It is no longer the engine's: shutdown does not close it.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  // Reads at least one byte, up to `n`; 0 means the peer closed.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

class ResponseWriter;

// An answer that comes later (see ResponseWriter::Defer). Any thread may
// complete it, once; the connection's I/O thread writes the answer, on
// HTTP/1.1 and HTTP/2 alike, and a keep-alive connection then goes on with
// its next request.
class Completion {
 public:
  virtual ~Completion() = default;
  // Writes the answer: `answer` runs once, on the connection's I/O thread,
  // with a fresh writer that already holds the headers set before Defer.
  // It must be quick and never block, like the handler of a short request
  // (no disk, no lock held across I/O); its Flush pushes nothing, the I/O
  // thread sends the answer once it returns. Only the first call counts.
  // False when the answer will not be written, and is dropped: the client
  // departed, the server closed, or the answer was completed already.
  using Answer = std::function<void(ResponseWriter&)>;
  virtual bool Complete(Answer answer) = 0;
  // Shorthand: the status, header fields set over those set before Defer,
  // and the whole body.
  bool Complete(int status, Headers headers, std::string body);
  // Fires when the client departs (connection closed, stream reset) or the
  // server closes, so that the completer stops waiting for an answer nobody
  // will read, and after the answer went out. It fires as well when an
  // HTTP/1.1 client ends its sending side while it waits (a TCP half-close,
  // or TLS close_notify with the connection kept open), or did so before
  // the handler deferred (which the request's context may have told it):
  // the completer answers at once, and that answer is still written before
  // the connection closes. A client that half-closes cannot be told from one
  // that closed, so each is given the answer it would have had. The
  // server's drain (Server::Drain) ends every wait the same way, over
  // HTTP/1.1 and HTTP/2: the answer given then is written before the
  // connection closes.
  virtual std::shared_ptr<base::Context> context() const = 0;
  // Runs `job` once, on the connection's I/O thread when it can (else here,
  // before it returns), without waiting for it: a completer with many
  // answers to give hands each to the I/O thread that owns its connection,
  // which then makes and writes it, so that many answers go out side by
  // side rather than one after another. `job` must be quick and never
  // block, like an Answer; it runs even when the connection ends first.
  virtual void Run(std::function<void()> job) { job(); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the answer; changes after WriteHeader have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers; only the first call counts. Without
  // a Content-Length the body is chunked (HTTP/1.1).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first when not yet called).
  virtual base::Error Write(std::string_view data) = 0;
  // Pushes everything written so far to the client; each write waits at most
  // the write deadline (10 s) and fails after it, ending the connection.
  virtual base::Error Flush() = 0;
  // Takes the connection over with any bytes read past the request headers
  // (HTTP/1.1 only; fails on HTTP/2 or after the answer began).
  virtual base::Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
  virtual bool header_written() const = 0;
  // Answers later without holding a thread: the handler returns at once,
  // and whoever has the answer completes the Completion. The writer takes
  // no more writes after it (they fail). Null when this writer cannot
  // answer later (the answer began already); the handler then answers as
  // usual.
  virtual std::shared_ptr<Completion> Defer() { return nullptr; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Plain-text refusal: "text/plain; charset=utf-8", nosniff, message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

struct ServerOptions {
  Handler handler;
  // Limit for reading a request's headers; also closes a connection idle
  // between requests.
  std::chrono::milliseconds read_header_timeout{10000};
  // Per-write deadline of streamed answers.
  std::chrono::milliseconds write_timeout{10000};
  // Limit for receiving a request's whole body, from the end of its head:
  // a client that stops sending its body is cut (on HTTP/2, the handler's
  // read fails with the time-out, and a stream whose handler waits for its
  // whole body is reset).
  std::chrono::milliseconds read_body_timeout{30000};
  // Whether a request, with its whole body (at most 1 MiB, already read),
  // is short: its handler answers at once and never blocks (no waiting on
  // locks held across I/O, on disks, other hosts or the client), so it runs
  // on the I/O thread. Empty, or false, hands it to a thread. Called on
  // the I/O thread; must itself be quick.
  // It may leave what it made of the request in Request::prepared.
  std::function<bool(Request&, std::string_view body)> is_short;
  // Whether the handler answers a request from its head alone and reads
  // none of its body: the refusals of admission (no valid credential, an
  // origin not allowed, a preflight). Called on the I/O thread as soon as
  // the head is complete, before any byte of the body is read or kept, and
  // before is_short; must be quick and never block. Such a request runs on
  // the I/O thread at once, like a short one; its body cannot be read, and
  // when it came with one, an HTTP/1.1 connection ends after the answer,
  // dropping the body as it arrives (an HTTP/2 stream drops the body's
  // bytes as they arrive). Empty, or false, reads the body as usual.
  // It may leave its verdict in Request::prepared, for the handler.
  std::function<bool(Request&)> answers_from_head;
  // Whether the request's path takes no body: its handler never reads one
  // (a health probe, a WebSocket upgrade), whoever sent it. Called on the
  // I/O thread as soon as the head is complete, like answers_from_head;
  // must be quick and never block. Such a request runs as usual (on the
  // I/O thread when is_short says so, asked with an empty body), but no
  // byte of its body is read or kept: its body cannot be read, and when it
  // came with one, an HTTP/1.1 connection ends after the answer, dropping
  // the body as it arrives, and an HTTP/2 stream drops the body's bytes as
  // they arrive. Empty, or false, reads the body as usual.
  std::function<bool(const Request&)> takes_no_body;
  size_t max_header_bytes = 1 << 20;
  // The clock of the Date header; required, like `steady`.
  base::Clock now;
  // The clock every deadline and time limit is measured on; required. The
  // entry point hands in the system's steady clock, a test may hand in one
  // it moves itself.
  base::SteadyClock steady;
  // Points inside the engine where a wake-up could be lost, for a test to
  // hold open; unset (and costing nothing) in the agent.
  struct Seams {
    // On an HTTP/2 connection's I/O thread, after it took the work its
    // handlers queued and before it does it: a handler that queues more
    // meanwhile must still wake the thread.
    std::function<void()> h2_work_taken;
  };
  Seams seams;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a TCP listener on "host:port" (port 0 picks a free one).
  base::Error Listen(const std::string& address);
  // The address the listener is bound to, "127.0.0.1:43121".
  std::string BoundAddress() const;
  // Whether the bound address is a loopback address.
  bool BoundToLoopback() const;

  // Loads the PEM certificate and key that Serve then serves TLS with, so
  // that an unusable pair (unreadable, mismatched, or a key encrypted with
  // a passphrase, which is refused rather than asked for) fails before
  // anything listens. An error that concerns one file begins with the
  // name it was chosen by (`cert_name`, `key_name`, such as a setting's
  // name; both for a mismatch), when that name is given.
  base::Error LoadTLS(const std::string& cert_file, const std::string& key_file, std::string_view cert_name = {},
                      std::string_view key_name = {});
  // Serves until Close, plain HTTP/1.1 or, after LoadTLS, TLS (ALPN: h2,
  // http/1.1); returns ErrServerClosed() then.
  base::Error Serve();
  // LoadTLS, then Serve. A file that cannot be loaded ends serving at once
  // with its error.
  base::Error ServeTLS(const std::string& cert_file, const std::string& key_file);

  // Stops accepting (the listener closes) and closes every idle connection
  // at once; a connection whose request is in progress ends once its answer
  // is written (HTTP/2: after GOAWAY, once its open streams are answered),
  // and a deferred answer still waiting sees its Completion's context fire
  // and is written when its completer answers then. Serve
  // returns ErrServerClosed() when the last connection is gone. Close
  // still ends everything at once. Safe to call from any thread; does
  // nothing after Close.
  void Drain();
  // Closes the listener and every connection not taken over, at once;
  // requests in progress see their context fire. Safe to call repeatedly
  // and from any thread.
  base::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ends the threads the engine keeps for handlers (shared by every server of
// the process), once the process stops serving: idle ones at once, busy
// ones as their handlers return, waiting up to `limit` for them; from then
// on no handler gets a thread. False, with a log line, when some still ran
// at the limit. For the end of the process, after every server closed.
bool StopHandlerThreads(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarnwick::http
