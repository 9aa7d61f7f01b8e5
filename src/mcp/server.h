// The Model Context Protocol server: one HTTP server offering the tool
// registry over JSON-RPC on two transports (the streamable HTTP transport on
// the stream path, the older event-stream transport on the path and its
// message path), beside a health probe and, when the service has one, the
// web console.
//
// The server is one record of settings (ServerOptions) over parts that each
// do one job: admission (admission.h) decides who may speak; the route
// table (router.h) sends an admitted request to a transport (transports.h),
// which decodes one JSON-RPC message and hands it to the dispatcher
// (dispatcher.h), which lists and calls tools and audits every call; the
// sessions of both transports live in one table (session_table.h) with one
// cap, one idle lifetime and one reaper. Parts wires them into one HTTP
// handler; Server adds the listener and the lifecycle.
//
// Lifecycle: NewServer with its options, run ListenAndServe on a thread of
// its own, and at the stop signal call Drain (sessions end, the listener
// and idle connections close at once, calls in progress are answered) or
// Shutdown (every connection closes at once), then WaitForCalls to let
// tool calls already running return and write their audit entries before
// the trail is closed. The server must outlive every request it serves, so destroy it
// only after ListenAndServe has returned.
//
// Threading: the HTTP engine waits on every connection with a few I/O
// threads over its poller (epoll on Linux, kqueue on FreeBSD). A short
// request (ShortRequest) is answered on the I/O thread where it arrived;
// every other request, and so every tool call that may block, runs on a
// thread the engine takes from its thread cache. A tool that answers later
// holds no thread while it waits: its answer is completed from whichever
// thread has it, and the I/O thread writes it. The options never change
// after construction. mu_ guards the HTTP server reference and the closed
// flag; it is never held while a request is served or the HTTP server is
// closed. Each part guards its own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/sink.h"
#include "auth/token.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "http/server.h"
#include "mcp/admission.h"
#include "mcp/dispatcher.h"
#include "mcp/registry.h"
#include "mcp/session_table.h"
#include "mcp/transports.h"

namespace tarnwick::mcp {

// ---- Paths ------------------------------------------------------------------

namespace detail {  // exposed for tests

// The streamable path derived from the event-stream path: "/mcp/sse" gives
// "/mcp"; a path not ending in "/sse" (or "/sse" itself) gives "/mcp".
std::string StreamPath(std::string_view path);
// The legacy message path: "/mcp/sse" gives "/mcp/message", "/sse" gives
// "/message", "/x" gives "/x/message".
std::string MessagePath(std::string_view path);

}  // namespace detail

// ---- The server -------------------------------------------------------------

// The settings of a server, fixed when it is made.
struct ServerOptions {
  std::string addr;        // listening address, host:port
  std::string path;        // path of the older event stream; empty: "/mcp/sse"
  std::string stream_path;  // path of the streamable transport; empty: derived from Path
  std::shared_ptr<auth::Validator> validator;
  std::string tls_cert_file;  // PEM certificate; non-empty means HTTPS
  std::string tls_key_file;  // PEM private key
  // The settings that named the two files, in front of an error about one.
  std::string tls_cert_setting = "mcp.tlsCert";
  std::string tls_key_setting = "mcp.tlsKey";
  // Trail for tool calls; none means nothing is audited.
  std::shared_ptr<audit::Writer> audit;
  // Tools whose arguments the audit entries record in full (redacted).
  std::vector<std::string> audit_arguments_for;
  std::shared_ptr<Registry> tools;
  // The "serverInfo" of the initialize answer, its "instructions" included.
  std::map<std::string, std::string> server_info;
  std::chrono::milliseconds keep_alive{0};  // zero: 15 s, at most a third of the lifetime
  std::chrono::milliseconds session_ttl{0};  // zero: 30 minutes
  std::vector<std::string> allowed_origins;  // browser origins allowed besides loopback
  int max_sessions = 0;                     // zero: 256; negative: no cap
  http::Handler console;                    // served on GET /console/{ticket} when set

  // The wall clock of sessions, audit entries and the Date header, the
  // random source of session and entry identifiers, and the steady clock of the HTTP server's deadlines
  // and the streams' keep-alives: all three required, handed in by the
  // entry point (tests hand in their own). And two callbacks run with the
  // bound address once the listener is open, before serving starts:
  // on_bound before the "listening" log line (what it logs of the port, or
  // sets through SetServerInfo, comes first), on_listening after it.
  base::Clock now;
  base::RandomSource random;
  std::function<void(const std::string& bound)> on_bound;
  std::function<void(const std::string& bound)> on_listening;
  base::SteadyClock steady;

  // These options with the defaults filled in: the event-stream path and
  // the stream path derived from it.
  ServerOptions Resolved() const;
  // Whether the streamable transport is served: the resolved paths differ.
  // The one place that says so, for the routes, the log and the identity.
  bool StreamEnabled() const;
};

// The paths of resolved options (the path, the stream path and the message
// path derived from the path) by the path rules and against each other.
base::Error ValidatePaths(const ServerOptions& resolved);

// The parts of a protocol server wired together, without a listener: what
// Server serves. The options are resolved here and never change; the parts
// borrow one another, so a Parts never moves.
struct Parts {
  explicit Parts(const ServerOptions& opts);
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // Checks the paths, warns when the streamable transport is disabled, and
  // returns the route table wrapped in admission.
  base::Result<http::Handler> Handler();
  // Whether a request, with its whole body, is answered at once from memory
  // (a preflight, the health probe, a short message on either transport),
  // or later without holding a thread, so the HTTP engine may run it on an
  // I/O thread. The engine asks after admission let the request's head in;
  // a message is parsed here, once, and handed on with the request.
  bool ShortRequest(http::Request& r, std::string_view body) const;
  // From now on no tool call starts; every session ends and the reaper
  // stops. Calls already running go on (Dispatcher::WaitForCalls).
  void Close();
  // Close, except that the event stream of a legacy session stays open
  // until the calls that name it have put their answers on it
  // (SessionTable::Drain).
  void Drain();

  const ServerOptions options;
  // The one path whose POSTs may be short: the streamable transport's, none
  // when that transport is off. Compared with the raw path, as admission's.
  const std::optional<std::string> short_post_path;
  // The older transport's two message paths, whose POSTs may be short too.
  const std::string message_path;
  const std::string legacy_path;
  SessionTable sessions;
  Admission admission;
  Dispatcher dispatcher;
  StreamableTransport streamable;
  LegacyTransport legacy;
};

class Server {
 public:
  // Use NewServer.
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The settings, with the defaults filled in.
  const ServerOptions& options() const { return parts_.options; }

  // Replaces the "serverInfo" of the initialize answer (a port left to the
  // system is known only once the listener is open). Only from
  // on_bound or on_listening, which run before anything is served.
  void SetServerInfo(std::map<std::string, std::string> info);

  // Validates the paths, builds the routes, refuses plain HTTP off loopback,
  // listens, logs, starts the reaper and serves until Shutdown; returns the
  // error that ended serving (http::ErrServerClosed() after Shutdown). After
  // Shutdown it returns no error without serving.
  base::Error ListenAndServe();

  // Stops the reaper, ends every session and closes the HTTP server at once
  // (listener and connections; requests in progress see their context end).
  // From then on no new tool call starts ("server is shutting down").
  // Returns the close error. Safe to call more than once, and before
  // ListenAndServe. Does not wait for tool calls: see WaitForCalls.
  base::Error Shutdown();

  // Shutdown that keeps the answers of calls in progress: no tool call
  // starts and every session ends as with Shutdown (a legacy session once
  // the calls that name it have their answers on its stream, where its
  // client reads them), but the HTTP server
  // only stops listening and closes its idle connections at once; each
  // connection whose request runs ends once its answer is written, and
  // ListenAndServe returns when the last is gone (http::Server::Drain).
  // Shutdown after it still closes everything at once.
  void Drain();

  // Tool calls running now (counted from the tool's start until its audit
  // entry is written).
  int64_t CallsInFlight() const;
  // Waits until no tool call is running, at most `timeout`; true when none
  // is. A call whose connection was closed still finishes and is audited.
  bool WaitForCalls(std::chrono::milliseconds timeout) const;
  // Records every call still running as cut off by the stop
  // (Dispatcher::AuditUnfinishedCalls), before the trail closes.
  int64_t AuditUnfinishedCalls();

 private:
  Parts parts_;
  mutable std::mutex mu_;
  std::shared_ptr<http::Server> http_;
  bool closed_ = false;
};

// A new server with `opts` resolved. Nothing is checked or opened here.
std::unique_ptr<Server> NewServer(ServerOptions opts);

}  // namespace tarnwick::mcp
