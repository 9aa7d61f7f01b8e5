#include "agentsvc/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audit/sink.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/server.h"

namespace tarnwick::agentsvc {

// ---- Runtime --------------------------------------------------------------

Runtime::Runtime(config::AgentConfig cfg, agent::Identity identity, ResourceReporter reporter, agent::Clock clock)
    : cfg_(std::move(cfg)), identity_(std::move(identity)), reporter_(std::move(reporter)), clock_(std::move(clock)) {}

agent::Identity Runtime::ID() const {
  std::shared_lock lock(mu_);
  agent::Identity copy = identity_;
  copy.resources = report_;
  return copy;
}

agent::ResourceReport Runtime::RefreshResources() {
  if (!reporter_) return {};
  agent::ResourceReport report = reporter_(*this);
  std::unique_lock lock(mu_);
  report_ = report;
  identity_.resources = report;
  return report;
}

agent::InventoryEnvelope Runtime::Envelope(std::string kind, base::json::Value items, int64_t count) const {
  return agent::WrapInventory(ID(), std::move(kind), std::move(items), count, clock_);
}

domain::HostStamp Runtime::Stamp() const {
  agent::Identity id = ID();
  return domain::HostStamp{id.host_id, id.hostname, id.agent_id};
}

void Runtime::SetIdentity(agent::Identity identity) {
  std::unique_lock lock(mu_);
  identity_ = std::move(identity);
}

std::string defaultAuditTrail(const agent::ServiceName& service) {
  return "/var/log/tarnwick/" + service + "/audit.jsonl";
}

namespace {

// ---- Signals ----------------------------------------------------------------
//
// SIGINT and SIGTERM are blocked in every thread (the mask is set before any
// thread starts and inherited by all) and received by one thread with
// sigtimedwait, which hands each to the main wait (one slot: a signal that
// finds it full is not queued there) and to the second-signal watcher.
class SignalHub {
 public:
  explicit SignalHub(std::function<void()> terminate) : terminate_(std::move(terminate)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] { receive(); });
  }
  ~SignalHub() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Blocks until the first signal or `stop` says so; true for a signal.
  bool WaitFirst(const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return main_slot_ || stop(); });
    return main_slot_;
  }
  void Notify() { cv_.notify_all(); }

 private:
  void receive() {
    int count = 0;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done_) return;
      }
      timespec ts{0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig < 0) continue;
      {
        std::lock_guard lock(mu_);
        if (done_) return;
        main_slot_ = true;
      }
      cv_.notify_all();
      if (++count == 2) {
        base::Log("agentsvc: second signal, terminating immediately");
        terminate_();
        return;
      }
    }
  }

  std::function<void()> terminate_;
  sigset_t set_{};
  sigset_t old_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool main_slot_ = false;
  bool done_ = false;
  std::thread thread_;
};

// Default handling again, then SIGTERM to this thread (which does not block
// it), so the process ends by the signal without further clean-up.
void terminateSelf() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTERM);
}

// The identity with the streamable transport's path and endpoint cleared.
std::map<std::string, std::string> serverInfo(const agent::Identity& id, const agent::ServiceName& service) {
  std::map<std::string, std::string> info = agent::MCPServerInfo(id);
  info["instructions"] = serviceInstructions(service);
  return info;
}

// Ends the process at once: no destructor runs, so none waits for a call.
void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

base::Error Main(Options opts, const MainHooks& hooks) {
  // Before any other thread exists, so that every thread inherits the
  // blocked signals.
  SignalHub signals(hooks.terminate_self ? hooks.terminate_self : terminateSelf);

  auto loaded = config::LoadAgent(opts.config_path, opts.service, opts.allow_missing_config || opts.config_path.empty());
  if (!loaded) return loaded.error();
  config::AgentConfig cfg = std::move(*loaded);

  // Token: the configuration wins; then the development token, then the
  // environment.
  if (cfg.auth.token.empty() && cfg.auth.token_file.empty()) {
    if (!opts.dev_token.empty()) {
      cfg.auth.token = opts.dev_token;
      base::Log("agentsvc: using DevToken (not for production)");
    } else if (!hooks.env.agent_token.empty()) {
      cfg.auth.token = hooks.env.agent_token;
    } else {
      return base::Error::New("auth.token / auth.tokenFile / TARNWICK_AGENT_TOKEN required");
    }
  }

  auto validator = auth::NewValidatorFromConfig(cfg.auth.token, cfg.auth.token_file);
  if (!validator) return validator.error();

  std::map<std::string, std::string> labels = cfg.labels;
  agent::IdentityInput in;
  in.service = opts.service;
  in.version = opts.version;
  in.host_id = cfg.host_id;
  in.hostname = cfg.hostname;
  in.fqdn = cfg.fqdn;
  in.instance_id = cfg.instance_id;
  in.listen = cfg.mcp.listen;
  in.endpoint = cfg.mcp.endpoint;
  in.mcp_path = cfg.mcp.path;
  in.stream_path = cfg.mcp.stream_path;
  in.labels = &labels;
  agent::Identity identity = agent::BuildIdentity(in, hooks.identity);
  cfg.labels = labels;
  cfg.host_id = identity.host_id;
  cfg.hostname = identity.hostname;
  cfg.instance_id = identity.instance_id;

  const agent::Clock clock = agent::DocumentClock(hooks.time.wall);
  auto rt = std::make_shared<Runtime>(cfg, identity, opts.resource_reporter, clock);
  auto registry = std::make_shared<mcp::Registry>();
  RegisterAgentTools(*registry, rt, opts, clock);
  if (opts.register_tools) {
    if (base::Error err = opts.register_tools(*rt, *registry)) return err;
  }

  mcp::ServerOptions server_opts;
  server_opts.Addr = cfg.mcp.listen;
  server_opts.Path = cfg.mcp.path;
  server_opts.StreamPath = cfg.mcp.stream_path;
  server_opts.Validator = *validator;
  server_opts.Tools = registry;
  server_opts.Console = opts.console;

  // A disabled streamable transport is not advertised.
  if (!server_opts.StreamEnabled()) {
    identity.mcp_stream_path.clear();
    identity.stream_endpoint.clear();
    rt->SetIdentity(identity);
  }
  server_opts.ServerInfo = serverInfo(identity, opts.service);

  // TLS: the environment's pair wins over the configuration's.
  const std::string& env_cert = hooks.env.tls_cert;
  const std::string& env_key = hooks.env.tls_key;
  if (!env_cert.empty() || !env_key.empty()) {
    if (env_cert.empty() || env_key.empty()) {
      return base::Error::New(
          "TARNWICK_TLS_CERT and TARNWICK_TLS_KEY must be set together; only one was given, and half a TLS "
          "configuration is not TLS");
    }
    server_opts.TLSCertFile = env_cert;
    server_opts.TLSKeyFile = env_key;
  } else {
    server_opts.TLSCertFile = cfg.mcp.tls_cert;
    server_opts.TLSKeyFile = cfg.mcp.tls_key;
  }

  std::string trail = base::TrimSpace(cfg.mcp.audit_trail);
  std::string lowered = base::ToLowerASCII(trail);
  std::shared_ptr<audit::Sink> sink;
  if (trail.empty()) trail = defaultAuditTrail(opts.service);
  if (lowered == "off" || lowered == "none" || lowered == "false" || lowered == "disabled") {
    base::Log("agentsvc: WARNING auditing is DISABLED by configuration");
  } else {
    if (!trail.starts_with("/")) {
      return base::Errorf("mcp.auditTrail {} is neither an absolute path nor a way of saying off", base::Quote(trail));
    }
    auto opened = audit::Open(trail);
    if (!opened) {
      return base::Error::Wrap(
          fmt::format("audit trail {}: {} (set mcp.auditTrail to \"off\" to run without one)", trail,
                      opened.error().message()),
          opened.error());
    }
    sink = std::move(*opened);
    server_opts.Audit = sink;
    server_opts.AuditArgumentsFor = cfg.mcp.audit_arguments_for;
    base::Logf("agentsvc: audit trail {} (full arguments for {})", trail, base::FormatList(cfg.mcp.audit_arguments_for));
  }
  // The trail closes on every return from here on, after the server.
  struct CloseTrail {
    std::shared_ptr<audit::Sink>& sink;
    ~CloseTrail() {
      if (sink) (void)sink->Close();
    }
  } close_trail{sink};

  server_opts.AllowedOrigins = cfg.mcp.allowed_origins;
  if (cfg.mcp.session_ttl_sec > 0) server_opts.SessionTTL = std::chrono::seconds(cfg.mcp.session_ttl_sec);
  if (cfg.mcp.keep_alive_sec > 0) server_opts.KeepAlive = std::chrono::seconds(cfg.mcp.keep_alive_sec);
  // The cap is handed over as written; one beyond int's range caps nothing
  // less than the largest cap the server can hold.
  server_opts.MaxSessions = static_cast<int>(std::clamp<int64_t>(cfg.mcp.max_sessions, INT_MIN, INT_MAX));
  std::unique_ptr<mcp::Server> server = mcp::NewServer(std::move(server_opts));

  base::Logf("agentsvc: systemId={} agentId={} host={} service={} listen={} endpoint={}", identity.system_id,
             identity.agent_id, identity.hostname, identity.service, identity.listen, identity.endpoint);

  // Serve on a thread of its own; its result has a slot of its own.
  struct ServeResult {
    std::mutex mu;
    bool done = false;
    base::Error err;
  };
  auto result = std::make_shared<ServeResult>();
  mcp::Server* srv = server.get();
  std::thread serving([srv, result, &signals] {
    base::Error err = srv->ListenAndServe();
    {
      std::lock_guard lock(result->mu);
      result->done = true;
      result->err = err;
    }
    signals.Notify();
  });

  // Runs until the first signal or the server's end.
  bool signalled = signals.WaitFirst([&] {
    std::lock_guard lock(result->mu);
    return result->done;
  });
  if (!signalled) {
    serving.join();
    std::lock_guard lock(result->mu);
    return result->err;
  }
  base::Logf("agentsvc: signal, shutting down agentId={}", rt->ID().agent_id);
  (void)server->Shutdown();
  // Calls already running finish and are audited before the trail closes.
  std::chrono::milliseconds drain = hooks.drain_timeout;
  if (const std::string& ms = hooks.env.shutdown_drain_ms; !ms.empty()) {
    int64_t value = -1;
    auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    if (ec == std::errc() && end == ms.data() + ms.size() && value >= 0) {
      drain = std::chrono::milliseconds(value);
    } else {
      base::Logf("agentsvc: ignoring TARNWICK_SHUTDOWN_DRAIN_MS={} (want milliseconds)", base::Quote(ms));
    }
  }
  if (!server->WaitForCalls(drain)) {
    base::Logf("agentsvc: WARNING {} tool call(s) still running after {} ms; closing the audit trail",
               server->CallsInFlight(), drain.count());
    serving.join();
    if (sink) (void)sink->Close();
    // A call still running (a start command may take minutes) keeps the
    // HTTP server, and all that it serves, alive until it returns: the
    // process ends here rather than wait for it.
    (hooks.exit_now ? hooks.exit_now : exitNow)(0);
  }
  serving.join();
  return base::Error();
}

}  // namespace tarnwick::agentsvc
