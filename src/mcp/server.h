// The Model Context Protocol server: one HTTP server offering the tool
// registry over JSON-RPC on two transports (the streamable HTTP transport on
// the stream path, the older event-stream transport on the path and its
// message path), beside a health probe and, when the service has one, the
// web console.
//
// Every request passes admission (CORS, bearer token, caller record) before
// the route table; the transports decode one JSON-RPC message per POST and
// hand it to the dispatcher, which lists and calls tools through the
// registry and records every tool call in the audit trail before answering.
// Sessions of both transports live in one table here, with one cap, one idle
// lifetime and one reaper.
//
// Lifecycle: NewServer with its options, run ListenAndServe on a
// thread of its own, and at the stop signal call Shutdown (sessions end, the
// listener and every connection close at once), then WaitForCalls to let tool
// calls already running return and write their audit entries before the
// trail is closed. The server must outlive every request thread, so destroy
// it only after ListenAndServe has returned.
//
// Threading: every request, and so every tool call, runs on its connection's
// thread. The options never change after construction. mu_ guards the
// session table, the HTTP server reference, the reaper's stop signal and the closed flag; it
// is never held while a request is served, a session's end is signalled or
// the HTTP server is closed.
#pragma once

#include <atomic>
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
#include <vector>

#include "audit/sink.h"
#include "auth/token.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "http/server.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"
#include "mcp/request_context.h"
#include "mcp/router.h"

namespace tarnwick::mcp {

// ---- Protocol revisions -----------------------------------------------------

inline constexpr std::string_view kProtocolLatest = "2025-06-18";
inline constexpr std::string_view kProtocolLegacy = "2024-11-05";
// Newest first.
inline constexpr std::string_view supportedProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Whether `rev` is a supported revision, exactly.
bool protocolSupported(std::string_view rev);
// `requested` when supported, else the newest revision.
std::string negotiate(std::string_view requested);

// ---- Paths ------------------------------------------------------------------

// The health probe: routed, and let through admission without a token.
inline constexpr std::string_view kHealthPath = "/healthz";

// The streamable path derived from the event-stream path: "/mcp/sse" gives
// "/mcp"; a path not ending in "/sse" (or "/sse" itself) gives "/mcp".
std::string streamPath(std::string_view path);
// The legacy message path: "/mcp/sse" gives "/mcp/message", "/sse" gives
// "/message", "/x" gives "/x/message".
std::string messagePath(std::string_view path);
// Checks a configured path; empty passes. `name` names the setting.
base::Error validateMuxPath(std::string_view name, std::string_view path);

// ---- Admission --------------------------------------------------------------

// The token of an Authorization header value: after a "Bearer " scheme word
// (any letter case), else the trimmed value itself.
std::string BearerFromAuthorization(std::string_view header);

// Content-Type "application/json", the answer and a line feed. Sets no
// status; a failure to encode or write is ignored.
void writeRPC(http::ResponseWriter& w, const response& resp);

// The transports' HTTP error body: Content-Type "application/json",
// `status`, {"error": message} and a line feed.
void httpErr(http::ResponseWriter& w, int status, std::string_view message);

// ---- The server -------------------------------------------------------------

// How much of an unknown tool's name the log line and the audit entry keep.
inline constexpr size_t kMaxDeniedNameBytes = 1024;

struct session;

// The settings of a server, fixed when it is made.
struct ServerOptions {
  std::string Addr;        // listening address, host:port
  std::string Path;        // path of the older event stream; empty: "/mcp/sse"
  std::string StreamPath;  // path of the streamable transport; empty: derived from Path
  std::shared_ptr<auth::Validator> Validator;
  std::string TLSCertFile;  // PEM certificate; non-empty means HTTPS
  std::string TLSKeyFile;   // PEM private key
  // Trail for tool calls; none means nothing is audited.
  std::shared_ptr<audit::Writer> Audit;
  // Tools whose arguments the audit entries record in full (redacted).
  std::vector<std::string> AuditArgumentsFor;
  std::shared_ptr<Registry> Tools;
  // The "serverInfo" of the initialize answer, its "instructions" included.
  std::map<std::string, std::string> ServerInfo;
  std::chrono::milliseconds KeepAlive{0};   // zero: 15 s, at most a third of the lifetime
  std::chrono::milliseconds SessionTTL{0};  // zero: 30 minutes
  std::vector<std::string> AllowedOrigins;  // browser origins allowed besides loopback
  int MaxSessions = 0;                      // zero: 256; negative: no cap
  http::Handler Console;                    // served on GET /console/{ticket} when set

  // Seams for tests: the wall clock of sessions, the random source of
  // session identifiers, and a callback run with the bound address once the
  // listener is open (before serving starts). Unset: the system's.
  std::function<std::chrono::system_clock::time_point()> Now;
  base::RandomSource Random;
  std::function<void(const std::string& bound)> OnListening;

  // These options with the defaults filled in: the event-stream path and
  // the stream path derived from it.
  ServerOptions Resolved() const;
  // Whether the streamable transport is served: the resolved paths differ.
  bool StreamEnabled() const;
};

class Server {
 public:
  // Use NewServer.
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The settings, with the defaults filled in.
  const ServerOptions& options() const { return opts_; }

  // Whether the streamable transport is served (Path differs from StreamPath).
  bool StreamEnabled() const;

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

  // Tool calls running now (counted from the tool's start until its audit
  // entry is written).
  int64_t CallsInFlight() const;
  // Waits until no tool call is running, at most `timeout`; true when none
  // is. A call whose connection was closed still finishes and is audited.
  bool WaitForCalls(std::chrono::milliseconds timeout) const;

  // ---- Parts of the server, public so their tests can drive them -----------

  // Steps before listening: derives the stream path, validates the paths
  // and returns the admission-wrapped route table.
  base::Result<http::Handler> Handler();
  // The TLS rule for Addr and the configured files.
  base::Error requireTLSOffLoopback() const;
  base::Error validateStreamPath() const;
  bool warnIfStreamDisabled() const;

  // Dispatcher: one answer for one message; never fails.
  response dispatch(const RequestContext& rc, const request& req, std::string_view proto);
  // Audit hook of tool calls; does nothing without a trail.
  void auditCall(const RequestContext& rc, std::string_view tool, const std::optional<std::string>& raw_args,
                 std::string_view result, std::string_view reason);

  // Admission.
  bool originOK(const http::Request& r) const;
  bool admit(std::string_view token) const;
  // Whether the request is refused on its head alone (a preflight, no valid
  // token, an origin not allowed): the HTTP engine then answers it before
  // it reads a byte of the body, and never keeps the body.
  bool answeredFromHead(const http::Request& r) const;

  // Sessions.
  std::chrono::milliseconds sessionTTL() const;
  int maxSessions() const;
  std::chrono::milliseconds keepAlive() const;
  // How often the reaper looks for idle sessions: a quarter of the
  // lifetime, at least a second.
  std::chrono::milliseconds reapInterval() const;
  // A new session within the cap (one reaping pass when full), or none:
  // the transport then answers 503.
  std::shared_ptr<session> mintCapped(std::string_view proto, bool legacy, std::string_view what);
  void touchSession(const std::string& id);
  void reapSessions(std::chrono::system_clock::time_point t);
  void dropSession(const std::string& id);
  std::shared_ptr<session> lookupStreamSession(const std::string& id);
  std::shared_ptr<session> lookupLegacySession(const std::string& id);
  // (found, legacy); removes a streamable session and ends it.
  std::pair<bool, bool> dropStreamSession(const std::string& id);
  size_t sessionCount() const;

 private:
  std::chrono::system_clock::time_point clockNow() const;
  base::Result<std::string> newSessionID() const;
  // A new session within `cap`, or none; `no_id` tells a failed draw of
  // its identifier from a full table.
  std::shared_ptr<session> mintSession(std::string_view proto, bool legacy, int cap, bool& no_id);
  void startReaper();
  void stopReaper();

  const ServerOptions opts_;

  void authMiddleware(const Router::Handler& next, http::Request& r, http::ResponseWriter& w);
  // Serves a session's event stream until the client leaves, the session
  // ends or a write fails. Streamable streams number their events.
  void streamEvents(http::ResponseWriter& w, const RequestContext& rc, const std::shared_ptr<session>& s,
                    bool numbered);

  void handleHealth(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  // Whether a request is short for the HTTP engine: answered at once
  // without blocking, so it may run on an I/O thread (short_requests.cpp).
  bool shortRequest(const http::Request& r, std::string_view body) const;
  void handleStreamPost(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  void handleStreamGet(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  void handleStreamDelete(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  void handleSSE(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  void handleMessage(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);

  response callTool(const RequestContext& rc, const request& req, response resp);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>, std::less<>> sessions_;
  std::shared_ptr<http::Server> httpSrv_;
  bool closed_ = false;
  bool reapStopped_ = false;  // the reaper's stop signal
  std::condition_variable reapCv_;
  std::thread reaper_;

  std::atomic<uint64_t> seq_{0};  // event ids of streamable event streams

  mutable std::mutex callsMu_;
  mutable std::condition_variable callsCv_;
  int64_t calls_ = 0;
  bool draining_ = false;  // set by Shutdown: no new tool call starts
  friend class callGuard;
};

// A new server with `opts` resolved. Nothing is checked or opened here.
std::unique_ptr<Server> NewServer(ServerOptions opts);

}  // namespace tarnwick::mcp
