// The server record, its derived paths and the path rules, the parts wired
// into the route table, the health probe, listening and shutdown.
#include "mcp/server.h"

#include "base/log.h"
#include "base/text.h"
#include "mcp/router.h"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kDefaultPath = "/mcp/sse";
// Slow header senders must not hold connections; nothing else is limited,
// so event streams and long tool calls are never cut by the server.
constexpr std::chrono::milliseconds kReadHeaderTimeout = std::chrono::seconds(10);

void handleHealth(http::Request&, http::ResponseWriter& w, const RequestContext&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"status\":\"ok\"}");
}

SessionOptions sessionOptions(const ServerOptions& o) {
  return SessionOptions{o.SessionTTL, o.MaxSessions, o.KeepAlive, o.Now, o.Random};
}

DispatcherOptions dispatcherOptions(const ServerOptions& o) {
  return DispatcherOptions{o.Tools, o.ServerInfo, o.Audit, o.AuditArgumentsFor, o.Addr};
}

}  // namespace

std::string streamPath(std::string_view path) {
  if (path.size() > 4 && path.ends_with("/sse")) return std::string(path.substr(0, path.size() - 4));
  return "/mcp";
}

std::string messagePath(std::string_view path) {
  if (path.ends_with("/sse")) return std::string(path.substr(0, path.size() - 4)) + "/message";
  return std::string(path) + "/message";
}

base::Error validateMuxPath(std::string_view name, std::string_view path) {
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

ServerOptions ServerOptions::Resolved() const {
  ServerOptions r = *this;
  if (r.Path.empty()) r.Path = std::string(kDefaultPath);
  if (r.StreamPath.empty()) r.StreamPath = streamPath(r.Path);
  return r;
}

bool ServerOptions::StreamEnabled() const {
  ServerOptions r = Resolved();
  return r.Path != r.StreamPath;
}

base::Error ValidatePaths(const ServerOptions& o) {
  if (auto err = validateMuxPath("streamPath", o.StreamPath)) return err;
  if (auto err = validateMuxPath("path", o.Path)) return err;
  if (auto err = validateMuxPath("path", messagePath(o.Path))) {
    return base::Error::Wrap(fmt::format("{} (derived from path {})", err.message(), base::Quote(o.Path)), err);
  }
  if (o.Path == kHealthPath) return base::Errorf("mcp: path {} collides with the health endpoint", base::Quote(o.Path));
  if (!o.StreamPath.empty() && o.StreamPath == messagePath(o.Path)) {
    return base::Errorf("mcp: streamPath {} collides with the legacy message endpoint", base::Quote(o.StreamPath));
  }
  if (o.StreamPath == kHealthPath) {
    return base::Errorf("mcp: streamPath {} collides with the health endpoint", base::Quote(o.StreamPath));
  }
  return base::Error();
}

bool WarnIfStreamDisabled(const ServerOptions& o) {
  if (o.Path != o.StreamPath) return false;
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      base::Quote(o.Path), base::Quote(o.Path + "/sse"));
  return true;
}

// ---- The parts --------------------------------------------------------------

Parts::Parts(const ServerOptions& opts)
    : options(opts.Resolved()),
      sessions(sessionOptions(options)),
      admission(options.Validator, options.AllowedOrigins),
      dispatcher(dispatcherOptions(options)),
      streamable(sessions, dispatcher, admission),
      legacy(messagePath(options.Path), sessions, dispatcher, admission) {}

base::Result<http::Handler> Parts::Handler() {
  auto router = std::make_shared<Router>();
  using namespace std::placeholders;
  router->Handle("GET " + std::string(kHealthPath), handleHealth);
  if (auto err = ValidatePaths(options)) return err;
  if (!WarnIfStreamDisabled(options)) {
    router->Handle("POST " + options.StreamPath, std::bind(&StreamableTransport::Post, &streamable, _1, _2, _3));
    router->Handle("GET " + options.StreamPath, std::bind(&StreamableTransport::Get, &streamable, _1, _2, _3));
    router->Handle("DELETE " + options.StreamPath, std::bind(&StreamableTransport::Delete, &streamable, _1, _2, _3));
  }
  router->Handle("GET " + options.Path, std::bind(&LegacyTransport::Stream, &legacy, _1, _2, _3));
  router->Handle("POST " + messagePath(options.Path), std::bind(&LegacyTransport::Message, &legacy, _1, _2, _3));
  router->Handle("POST " + options.Path, std::bind(&LegacyTransport::Message, &legacy, _1, _2, _3));
  if (options.Console) {
    http::Handler console = options.Console;
    router->Handle("GET /console/{ticket}",
                   [console](http::Request& r, http::ResponseWriter& w, const RequestContext&) { console(r, w); });
  }
  const Admission* adm = &admission;
  return http::Handler([adm, router](http::Request& r, http::ResponseWriter& w) {
    adm->Serve(
        [&router](http::Request& rr, http::ResponseWriter& ww, const RequestContext& rc) { router->Serve(rr, ww, rc); },
        r, w);
  });
}

bool Parts::ShortRequest(http::Request& r, std::string_view body) const {
  if (r.method == "OPTIONS") return true;
  if (r.method == "GET") return r.path == kHealthPath;
  // options are resolved once: no copy of them here, this runs for every
  // request the engine asks about.
  if (r.method != "POST" || options.Path == options.StreamPath || r.path != options.StreamPath) return false;
  return streamable.ShortPost(r, body);
}

void Parts::Close() {
  dispatcher.Drain();
  sessions.Close();
}

// ---- The server -------------------------------------------------------------

Server::Server(ServerOptions opts) : parts_(opts) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerOptions opts) { return std::make_unique<Server>(std::move(opts)); }

bool Server::StreamEnabled() const { return options().Path != options().StreamPath; }

base::Error Server::ListenAndServe() {
  const ServerOptions& o = options();
  auto handler = parts_.Handler();
  if (!handler.ok()) return handler.error();
  if (auto err = RequireTLSOffLoopback(o.Addr, o.TLSCertFile, o.TLSKeyFile)) return err;

  http::ServerOptions opts;
  opts.handler = std::move(handler.value());
  opts.read_header_timeout = kReadHeaderTimeout;
  const Parts* parts = &parts_;
  opts.answers_from_head = [parts](const http::Request& r) { return parts->admission.AnsweredFromHead(r); };
  opts.is_short = [parts](http::Request& r, std::string_view body) { return parts->ShortRequest(r, body); };
  auto srv = std::make_shared<http::Server>(std::move(opts));
  if (auto err = srv->Listen(o.Addr)) return err;
  bool tls = !o.TLSCertFile.empty();
  // A name such as "x.localhost" passes the rule above by its spelling; what
  // matters is where the listener actually landed.
  if (!tls && !srv->BoundToLoopback()) {
    (void)srv->Close();
    return RefusePlainHTTP(o.Addr);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)srv->Close();
      return base::Error();
    }
    http_ = srv;
  }
  std::string bound = srv->BoundAddress();
  base::Logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", bound, tls ? "https" : "http",
             StreamEnabled() ? o.StreamPath : std::string("DISABLED"), o.Path, kProtocolLatest);
  if (o.OnListening) o.OnListening(bound);
  parts_.sessions.Start();
  if (tls) return srv->ServeTLS(o.TLSCertFile, o.TLSKeyFile);
  return srv->Serve();
}

base::Error Server::Shutdown() {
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

int64_t Server::CallsInFlight() const { return parts_.dispatcher.CallsInFlight(); }

bool Server::WaitForCalls(std::chrono::milliseconds timeout) const { return parts_.dispatcher.WaitForCalls(timeout); }

}  // namespace tarnwick::mcp
