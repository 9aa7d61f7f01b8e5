// The server record, its derived paths and the path rules, the route table,
// the refusal of plain HTTP off loopback, listening, the health probe and
// shutdown.
#include "mcp/server.h"

#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "mcp/router.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kDefaultPath = "/mcp/sse";
// Slow header senders must not hold connections; nothing else is limited,
// so event streams and long tool calls are never cut by the server.
constexpr std::chrono::milliseconds kReadHeaderTimeout = std::chrono::seconds(10);

constexpr std::string_view kRefusePlainHTTP =
    "mcp: refusing to listen on {} without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

base::Error refusePlainHTTP(std::string_view addr) {
  return base::Error::New(fmt::format(fmt::runtime(kRefusePlainHTTP), addr));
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

Server::Server(ServerOptions opts) : opts_(opts.Resolved()) {}

Server::~Server() {
  stopReaper();
  if (reaper_.joinable()) reaper_.join();
}

std::unique_ptr<Server> NewServer(ServerOptions opts) { return std::make_unique<Server>(std::move(opts)); }

// opts_ is resolved once at construction: no copy of the options here, this
// runs for every request the engine asks about.
bool Server::StreamEnabled() const { return opts_.Path != opts_.StreamPath; }

base::Error Server::validateStreamPath() const {
  if (auto err = validateMuxPath("streamPath", opts_.StreamPath)) return err;
  if (auto err = validateMuxPath("path", opts_.Path)) return err;
  if (auto err = validateMuxPath("path", messagePath(opts_.Path))) {
    return base::Error::Wrap(fmt::format("{} (derived from path {})", err.message(), base::Quote(opts_.Path)), err);
  }
  if (opts_.Path == kHealthPath) return base::Errorf("mcp: path {} collides with the health endpoint", base::Quote(opts_.Path));
  if (!opts_.StreamPath.empty() && opts_.StreamPath == messagePath(opts_.Path)) {
    return base::Errorf("mcp: streamPath {} collides with the legacy message endpoint", base::Quote(opts_.StreamPath));
  }
  if (opts_.StreamPath == kHealthPath) {
    return base::Errorf("mcp: streamPath {} collides with the health endpoint", base::Quote(opts_.StreamPath));
  }
  return base::Error();
}

bool Server::warnIfStreamDisabled() const {
  if (opts_.Path != opts_.StreamPath) return false;
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      base::Quote(opts_.Path), base::Quote(opts_.Path + "/sse"));
  return true;
}

base::Error Server::requireTLSOffLoopback() const {
  if (!opts_.TLSCertFile.empty() && !opts_.TLSKeyFile.empty()) return base::Error();
  auto split = base::SplitHostPort(opts_.Addr);
  if (!split.ok()) {
    return base::Error::Wrap(
        fmt::format("mcp: cannot parse listen address {}: {}", base::Quote(opts_.Addr), split.error().message()),
        split.error());
  }
  if (base::IsLoopbackHost(split->host)) return base::Error();
  if (!opts_.TLSCertFile.empty() || !opts_.TLSKeyFile.empty()) {
    return base::Errorf("mcp: listening on {} needs BOTH a certificate and a key; only one was given", opts_.Addr);
  }
  return refusePlainHTTP(opts_.Addr);
}

void Server::handleHealth(http::Request&, http::ResponseWriter& w, const RequestContext&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"status\":\"ok\"}");
}

base::Result<http::Handler> Server::Handler() {
  auto router = std::make_shared<Router>();
  using namespace std::placeholders;
  router->Handle("GET " + std::string(kHealthPath), std::bind(&Server::handleHealth, this, _1, _2, _3));
  if (auto err = validateStreamPath()) return err;
  if (!warnIfStreamDisabled()) {
    router->Handle("POST " + opts_.StreamPath, std::bind(&Server::handleStreamPost, this, _1, _2, _3));
    router->Handle("GET " + opts_.StreamPath, std::bind(&Server::handleStreamGet, this, _1, _2, _3));
    router->Handle("DELETE " + opts_.StreamPath, std::bind(&Server::handleStreamDelete, this, _1, _2, _3));
  }
  router->Handle("GET " + opts_.Path, std::bind(&Server::handleSSE, this, _1, _2, _3));
  router->Handle("POST " + messagePath(opts_.Path), std::bind(&Server::handleMessage, this, _1, _2, _3));
  router->Handle("POST " + opts_.Path, std::bind(&Server::handleMessage, this, _1, _2, _3));
  if (opts_.Console) {
    http::Handler console = opts_.Console;
    router->Handle("GET /console/{ticket}",
                   [console](http::Request& r, http::ResponseWriter& w, const RequestContext&) { console(r, w); });
  }
  return http::Handler([this, router](http::Request& r, http::ResponseWriter& w) {
    authMiddleware(
        [&router](http::Request& rr, http::ResponseWriter& ww, const RequestContext& rc) { router->Serve(rr, ww, rc); },
        r, w);
  });
}

base::Error Server::ListenAndServe() {
  auto handler = Handler();
  if (!handler.ok()) return handler.error();
  if (auto err = requireTLSOffLoopback()) return err;

  http::ServerOptions opts;
  opts.handler = std::move(handler.value());
  opts.read_header_timeout = kReadHeaderTimeout;
  opts.answers_from_head = [this](const http::Request& r) { return answeredFromHead(r); };
  opts.is_short = [this](const http::Request& r, std::string_view body) { return shortRequest(r, body); };
  auto srv = std::make_shared<http::Server>(std::move(opts));
  if (auto err = srv->Listen(opts_.Addr)) return err;
  bool tls = !opts_.TLSCertFile.empty();
  // A name such as "x.localhost" passes the rule above by its spelling; what
  // matters is where the listener actually landed.
  if (!tls && !srv->BoundToLoopback()) {
    (void)srv->Close();
    return refusePlainHTTP(opts_.Addr);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)srv->Close();
      return base::Error();
    }
    httpSrv_ = srv;
  }
  std::string bound = srv->BoundAddress();
  base::Logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", bound, tls ? "https" : "http",
             StreamEnabled() ? opts_.StreamPath : std::string("DISABLED"), opts_.Path, kProtocolLatest);
  if (opts_.OnListening) opts_.OnListening(bound);
  startReaper();
  if (tls) return srv->ServeTLS(opts_.TLSCertFile, opts_.TLSKeyFile);
  return srv->Serve();
}

base::Error Server::Shutdown() {
  {
    std::lock_guard lock(callsMu_);
    draining_ = true;
  }
  stopReaper();
  std::map<std::string, std::shared_ptr<session>, std::less<>> removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(sessions_);
  }
  for (auto& [id, s] : removed) s->end();
  std::shared_ptr<http::Server> srv;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    srv = httpSrv_;
  }
  if (!srv) return base::Error();
  return srv->Close();
}

}  // namespace tarnwick::mcp
