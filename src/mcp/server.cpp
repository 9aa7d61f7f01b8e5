// The server record, its derived paths and the path rules, the parts wired
// into the route table, the health probe, listening and shutdown.
#include "mcp/server.h"

#include "base/log.h"
#include "base/text.h"
#include "mcp/router.h"

namespace tarnwick::mcp {

namespace {

// This is used when no path is set; the stream path then derives to "/mcp" and the message path to
// "/mcp/message".
constexpr std::string_view kDefaultPath = "/mcp/sse";
// Slow header senders must not hold connections; nothing else is limited,
// so event streams and long tool calls are never cut by the server.
constexpr std::chrono::milliseconds kReadHeaderTimeout = std::chrono::seconds(10);

void HandleHealth(http::Request&, http::ResponseWriter& w, const RequestContext&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"status\":\"ok\"}");
}

// Aggregate initialization is positional, so these arguments must follow the order of
// SessionOptions' fields, and those of DispatcherOptionsOf below follow DispatcherOptions.
SessionOptions SessionOptionsOf(const ServerOptions& o) {
  return SessionOptions{o.session_ttl, o.max_sessions, o.keep_alive, o.now, o.steady, o.random};
}

DispatcherOptions DispatcherOptionsOf(const ServerOptions& o) {
  return DispatcherOptions{o.tools, o.server_info, o.audit, o.audit_arguments_for, o.addr, o.now, o.random};
}

}  // namespace

namespace detail {

// A trailing "/sse" is stripped only when something precedes it: "/api/sse" gives "/api", while
// "/sse" and "/events" both give "/mcp".
std::string StreamPath(std::string_view path) {
  if (path.size() > 4 && path.ends_with("/sse")) return std::string(path.substr(0, path.size() - 4));
  return "/mcp";
}

// Unlike StreamPath there is no length check, so "/sse" loses its whole suffix and gives
// "/message".
std::string MessagePath(std::string_view path) {
  if (path.ends_with("/sse")) return std::string(path.substr(0, path.size() - 4)) + "/message";
  return std::string(path) + "/message";
}

}  // namespace detail

namespace {

// Checks a configured path; empty passes. `name` names the setting.
base::Error ValidateMuxPath(std::string_view name, std::string_view path) {
  // The checks run in order and the first failure is returned; "/" is caught before the
  // trailing-slash rule, so it gets its own message.
  if (path.empty()) return base::Error();
  std::string q = base::Quote(path);
  if (path.front() != '/') return base::Errorf("mcp: {} {} must begin with /", name, q);
  if (path.find_first_of(" \t") != std::string_view::npos) {
    return base::Errorf("mcp: {} {} must not contain whitespace", name, q);
  }
  if (path.find_first_of("{}") != std::string_view::npos) {
    return base::Errorf("mcp: {} {} must not contain wildcard braces", name, q);
  }
  if (path == "/") return base::Errorf("mcp: {} must not be {}", name, q);
  if (path.back() == '/') return base::Errorf("mcp: {} {} must not end in / (it would match every subpath)", name, q);
  if (base::Clean(path) != path) {
    return base::Errorf("mcp: {} {} is not a clean path (e.g. contains // or .)", name, q);
  }
  return base::Error();
}

}  // namespace

// The stream path is derived from the resolved path, so a path of "/events" with no stream path
// gives "/mcp".
ServerOptions ServerOptions::Resolved() const {
  ServerOptions r = *this;
  if (r.path.empty()) r.path = std::string(kDefaultPath);
  if (r.stream_path.empty()) r.stream_path = detail::StreamPath(r.path);
  return r;
}

bool ServerOptions::StreamEnabled() const {
  ServerOptions r = Resolved();
  // Equal paths would have one path serve both transports. For example, a path of "/mcp" with no
  // stream path derives "/mcp" again, so only the legacy transport runs.
  return r.path != r.stream_path;
}

// Each path is checked alone first, then against the others. A stream path equal to the path is
// not an error, because StreamEnabled then turns the streamable transport off. A path of
// "/mcp/sse" with a stream path of "/mcp/message" fails as a collision with the message endpoint.
base::Error ValidatePaths(const ServerOptions& o) {
  if (auto err = ValidateMuxPath("streamPath", o.stream_path)) return err;
  if (auto err = ValidateMuxPath("path", o.path)) return err;
  // The derived message path is checked too, and its error names the configured path it came from.
  if (auto err = ValidateMuxPath("path", detail::MessagePath(o.path))) {
    return base::Error::Wrap(fmt::format("{} (derived from path {})", err.message(), base::Quote(o.path)), err);
  }
  if (o.path == kHealthPath) return base::Errorf("mcp: path {} collides with the health endpoint", base::Quote(o.path));
  if (!o.stream_path.empty() && o.stream_path == detail::MessagePath(o.path)) {
    return base::Errorf("mcp: streamPath {} collides with the legacy message endpoint", base::Quote(o.stream_path));
  }
  if (o.stream_path == kHealthPath) {
    return base::Errorf("mcp: streamPath {} collides with the health endpoint", base::Quote(o.stream_path));
  }
  return base::Error();
}

namespace {

// The warning that the streamable transport is disabled: the path and the
// stream path are the same.
void WarnStreamDisabled(const ServerOptions& o) {
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      base::Quote(o.path), base::Quote(o.path + "/sse"));
}

}  // namespace

// ---- The parts --------------------------------------------------------------

Parts::Parts(const ServerOptions& opts)
    : options(opts.Resolved()),
      short_post_path(options.StreamEnabled() ? std::optional<std::string>(options.stream_path) : std::nullopt),
      message_path(detail::MessagePath(options.path)),
      legacy_path(options.path),
      sessions(SessionOptionsOf(options)),
      admission(options.validator, options.allowed_origins),
      dispatcher(DispatcherOptionsOf(options)),
      streamable(sessions, dispatcher),
      legacy(message_path, sessions, dispatcher) {}

base::Result<http::Handler> Parts::Handler() {
  auto router = std::make_shared<Router>();
  using namespace std::placeholders;
  router->Handle("GET " + std::string(kHealthPath), HandleHealth);
  // If a check fails, Handler returns before any transport route is added, and the partly built
  // router is dropped with it.
  if (auto err = ValidatePaths(options)) return err;
  if (options.StreamEnabled()) {
    // std::bind keeps a raw pointer to the transport inside Parts, so Parts must stay in place and
    // outlive the returned handler.
    router->Handle("POST " + options.stream_path, std::bind(&StreamableTransport::Post, &streamable, _1, _2, _3));
    router->Handle("GET " + options.stream_path, std::bind(&StreamableTransport::Get, &streamable, _1, _2, _3));
    router->Handle("DELETE " + options.stream_path, std::bind(&StreamableTransport::Delete, &streamable, _1, _2, _3));
  } else {
    WarnStreamDisabled(options);
  }
  router->Handle("GET " + options.path, std::bind(&LegacyTransport::Stream, &legacy, _1, _2, _3));
  router->Handle("POST " + detail::MessagePath(options.path),
                 std::bind(&LegacyTransport::Message, &legacy, _1, _2, _3));
  // The path itself also takes POSTed messages, besides its derived message path.
  router->Handle("POST " + options.path, std::bind(&LegacyTransport::Message, &legacy, _1, _2, _3));
  if (options.console) {
    http::Handler console = options.console;
    // The console handler takes no request context, so the route forwards only the request and the
    // writer.
    router->Handle("GET /console/{ticket}",
                   [console](http::Request& r, http::ResponseWriter& w, const RequestContext&) { console(r, w); });
  }
  const Admission* adm = &admission;
  // Every copy of the returned handler shares the router, but it reaches admission through a raw
  // pointer into Parts.
  return http::Handler([adm, router](http::Request& r, http::ResponseWriter& w) {
    adm->Serve(
        [&router](http::Request& rr, http::ResponseWriter& ww, const RequestContext& rc) { router->Serve(rr, ww, rc); },
        r, w);
  });
}

bool Parts::ShortRequest(http::Request& r, std::string_view body) const {
  // A preflight is always short; of the GETs, only the health probe is.
  if (r.method == "OPTIONS") return true;
  if (r.method == "GET") return r.path == kHealthPath;
  // Decided once: this runs for every request the engine asks about.
  if (r.method != "POST") return false;
  // This compares against the raw path, so a path that Serve would redirect is never short. When
  // the streamable transport is off, short_post_path is empty, and an empty std::optional never
  // equals a string.
  if (r.path == short_post_path) return streamable.ShortPost(r, body);
  if (r.path == message_path || r.path == legacy_path) return legacy.ShortMessage(r, body);
  return false;
}

void Parts::Close() {
  // Tool calls are refused before the sessions end; Drain below differs only in ending the
  // sessions through SessionTable::Drain.
  dispatcher.Drain();
  sessions.Close();
}

void Parts::Drain() {
  dispatcher.Drain();
  sessions.Drain();
}

// ---- The server -------------------------------------------------------------

Server::Server(ServerOptions opts) : parts_(opts) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerOptions opts) { return std::make_unique<Server>(std::move(opts)); }

void Server::SetServerInfo(std::map<std::string, std::string> info) { parts_.dispatcher.SetServerInfo(std::move(info)); }

base::Error Server::ListenAndServe() {
  const ServerOptions& o = options();
  // Building the handler validates the paths; it, the plain-HTTP rule and the random-source check
  // all fail before anything is opened.
  auto handler = parts_.Handler();
  if (!handler.ok()) return handler.error();
  if (auto err = RequireTLSOffLoopback(o.addr, o.tls_cert_file, o.tls_key_file)) return err;
  if (!o.random) return base::Error::New("mcp: no random source given");

  http::ServerOptions opts;
  opts.handler = std::move(handler.value());
  opts.read_header_timeout = kReadHeaderTimeout;
  opts.now = o.now;
  opts.steady = o.steady;
  const Parts* parts = &parts_;
  opts.answers_from_head = [parts](http::Request& r) { return parts->admission.AnsweredFromHead(r); };
  opts.takes_no_body = &Admission::TakesNoBody;
  opts.is_short = [parts](http::Request& r, std::string_view body) { return parts->ShortRequest(r, body); };
  auto srv = std::make_shared<http::Server>(std::move(opts));
  // HTTPS is chosen by the certificate file alone.
  bool tls = !o.tls_cert_file.empty();
  // Loaded before listening: a pair that cannot serve fails with nothing
  // listening and no "listening" line.
  if (tls) {
    if (auto err = srv->LoadTLS(o.tls_cert_file, o.tls_key_file, o.tls_cert_setting, o.tls_key_setting)) return err;
  }
  if (auto err = srv->Listen(o.addr)) return err;
  // A name such as "x.localhost" passes the rule above by its spelling; what
  // matters is where the listener actually landed.
  if (!tls && !srv->BoundToLoopback()) {
    (void)srv->Close();
    return RefusePlainHTTP(o.addr);
  }
  {
    // Shutdown or Drain may have run while the listener was opening. If so, the new listener is
    // closed and no error is returned; otherwise http_ is stored so that a later Shutdown or Drain
    // reaches it.
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)srv->Close();
      return base::Error();
    }
    http_ = srv;
  }
  std::string bound = srv->BoundAddress();
  // Before the line that says the agent listens, so that what it says of
  // the bound port is in the log by the time a reader sees that line.
  if (o.on_bound) o.on_bound(bound);
  base::Logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", bound, tls ? "https" : "http",
             o.StreamEnabled() ? o.stream_path : std::string("DISABLED"), o.path, kProtocolLatest);
  if (o.on_listening) o.on_listening(bound);
  // The reaper starts only after the listener is stored and announced, so a server that failed
  // earlier never starts it.
  parts_.sessions.Start();
  return srv->Serve();
}

base::Error Server::Shutdown() {
  // The parts close first so no call starts. closed_ is set even when there is no listener yet, so
  // a later ListenAndServe closes its listener and returns. The HTTP server is closed outside mu_.
  parts_.Close();
  std::shared_ptr<http::Server> srv;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    srv = http_;
  }
  if (!srv) return base::Error();
  return srv->Close();
}

void Server::Drain() {
  parts_.Drain();
  std::shared_ptr<http::Server> srv;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    srv = http_;
  }
  // Without a listener there is nothing to drain, and Drain reports no error either way.
  if (srv) srv->Drain();
}

int64_t Server::CallsInFlight() const { return parts_.dispatcher.CallsInFlight(); }

bool Server::WaitForCalls(std::chrono::milliseconds timeout) const { return parts_.dispatcher.WaitForCalls(timeout); }

int64_t Server::AuditUnfinishedCalls() { return parts_.dispatcher.AuditUnfinishedCalls(); }

}  // namespace tarnwick::mcp
