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
#include "base/memory.h"
#include "base/net.h"
#include "base/text.h"
#include "config/config.h"
#include "mcp/server.h"

namespace tarnwick::agentsvc {

// ---- Runtime --------------------------------------------------------------

namespace {

// The identity as "agent.ping" answers it: every key present, sorted, and
// "pong". Only texts and an integer: it always has a JSON form.
std::shared_ptr<const mcp::WrittenValue> WritePingAnswer(const agent::Identity& id) {
  base::json::Value v = base::json::Value::Table();
  v.Set("systemId", id.system_id);
  v.Set("hostId", id.host_id);
  v.Set("hostname", id.hostname);
  v.Set("fqdn", id.fqdn);
  v.Set("service", id.service);
  v.Set("instanceId", id.instance_id);
  v.Set("agentId", id.agent_id);
  v.Set("listen", id.listen);
  v.Set("endpoint", id.endpoint);
  v.Set("mcpPath", id.mcp_path);
  v.Set("mcpStreamPath", id.mcp_stream_path);
  v.Set("streamEndpoint", id.stream_endpoint);
  v.Set("advertiseSource", id.advertise_source);
  v.Set("version", id.version);
  v.Set("pid", id.pid);
  v.Set("pong", true);
  return mcp::WrittenValue::Of(v).value();
}

}  // namespace

Runtime::Runtime(agent::Identity identity, ResourceReporter reporter, agent::DocumentClock clock,
                 base::RandomSource random)
    : identity_(std::move(identity)),
      ping_(WritePingAnswer(identity_)),
      reporter_(std::move(reporter)),
      clock_(std::move(clock)),
      random_(std::move(random)) {
  RenewSnapshotLocked();
}

Runtime::~Runtime() { Stop(); }

void Runtime::AtStop(std::function<void()> stop) {
  std::lock_guard lock(stop_mu_);
  stops_.push_back(std::move(stop));
}

void Runtime::Stop() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(stop_mu_);
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

std::shared_ptr<const mcp::WrittenValue> Runtime::PingAnswer() const {
  std::shared_lock lock(mu_);
  return ping_;
}

agent::Identity Runtime::ID() const { return *IDSnapshot(); }

std::shared_ptr<const agent::Identity> Runtime::IDSnapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

void Runtime::RenewSnapshotLocked() {
  auto snapshot = std::make_shared<agent::Identity>(identity_);
  snapshot->resources = report_;
  current_ = std::move(snapshot);
}

agent::ResourceReport Runtime::RefreshResources() {
  if (!reporter_) return {};
  agent::ResourceReport report = reporter_(*this);
  std::unique_lock lock(mu_);
  report_ = report;
  identity_.resources = report;
  RenewSnapshotLocked();
  return report;
}

agent::InventoryEnvelope Runtime::Envelope(std::string kind, base::json::Value items, int64_t count) const {
  return agent::WrapInventory(ID(), std::move(kind), std::move(items), count, clock_);
}

model::HostStamp Runtime::Stamp() const {
  agent::Identity id = ID();
  return model::HostStamp{id.host_id, id.hostname, id.agent_id};
}

void Runtime::SetIdentity(agent::Identity identity) {
  auto ping = WritePingAnswer(identity);
  std::unique_lock lock(mu_);
  identity_ = std::move(identity);
  ping_ = std::move(ping);
  RenewSnapshotLocked();
}

namespace {

// How often the agent looks whether a burst freed memory to give back, and
// how much freed memory counts as a burst.
constexpr std::chrono::milliseconds kMemoryLookEvery{500};
constexpr size_t kMemorySlackBytes = 1 << 20;
// A burst's handler threads linger idle for 10 s before they end (the HTTP
// engine's thread cache); what they held is given back after that.
constexpr std::chrono::milliseconds kMemoryFollowUp{12000};

// The longest drain: shutdown's deadline is the steady clock's now plus the
// drain, in the clock's nanoseconds. Half the clock's range is left for its
// own reading (the time since boot), so the sum can never overflow and turn
// into a deadline already past.
constexpr std::chrono::milliseconds kMaxDrain =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max() / 2);

// The audit trail a service writes when none is configured.
std::string DefaultAuditTrail(const agent::ServiceName& service) {
  return "/var/log/tarnwick/" + service + "/audit.jsonl";
}

// ---- Signals ----------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread (the mask is set
// before any thread starts and inherited by all) and received by one thread with
// sigtimedwait, which hands each to the main wait (one slot: a signal that
// finds it full is not queued there) and to the second-signal watcher.
class SignalHub {
 public:
  explicit SignalHub(std::function<void()> terminate) : terminate_(std::move(terminate)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A hang-up (a closed terminal, an operator's habitual kill -HUP) stops
    // the agent as SIGTERM does, with the drain: by default it would end
    // the process at once, dropping the calls in progress unaudited.
    sigaddset(&set_, SIGHUP);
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
void TerminateSelf() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTERM);
}

// The identity with the streamable transport's path and endpoint cleared.
std::map<std::string, std::string> ServerInfo(const agent::Identity& id, const agent::ServiceName& service) {
  std::map<std::string, std::string> info = agent::MCPServerInfo(id);
  info["instructions"] = ServiceInstructions(service);
  return info;
}

// Ends the process at once: no destructor runs, so none waits for a call.
void ExitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---- The steps of Main ------------------------------------------------------

// Token: the configuration wins; then the development token, then the
// environment's (`env_token`).
base::Error ChooseToken(config::AuthConfig& auth, const std::string& dev_token, const std::string& env_token) {
  if (!auth.token.empty() || !auth.token_file.empty()) return base::Error();
  if (!dev_token.empty()) {
    auth.token = dev_token;
    base::Log("agentsvc: using DevToken (not for production)");
  } else if (!env_token.empty()) {
    auth.token = env_token;
  } else {
    return base::Error::New("auth.token / auth.tokenFile / TARNWICK_AGENT_TOKEN required");
  }
  return base::Error();
}

// What the identity is built from: the configuration (whose labels gain
// the host's ids when it is built), its derived endpoints https:// when
// `tls`.
agent::IdentityInput IdentityInputOf(config::AgentConfig& cfg, const Options& opts, bool tls) {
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
  in.labels = &cfg.labels;
  in.tls = tls;
  return in;
}

// "mcp.listen" judged before anything is built on it: a host and a port,
// the port one that a TCP port can hold (a larger number would be cut to
// 16 bits and bind a port nobody named).
base::Error JudgeListen(const std::string& listen) {
  auto split = base::SplitHostPort(listen);
  if (!split) return base::Wrapf(split.error(), "mcp.listen {}", base::Quote(listen));
  if (!base::ParsePort(split->port)) {
    return base::Errorf("mcp.listen {}: port {} is not a number from 0 to 65535", base::Quote(listen),
                        base::Quote(split->port));
  }
  return base::Error();
}

// The start line: who this agent is and what it advertises.
void LogStart(const agent::Identity& identity) {
  base::Logf("agentsvc: systemId={} agentId={} host={} service={} listen={} endpoint={}", identity.system_id,
             identity.agent_id, identity.hostname, identity.service, identity.listen, identity.endpoint);
}

// Server options: what the configuration says of the server, without TLS
// and the trail.
mcp::ServerOptions MakeServerOptions(const config::MCPConfig& mcp_cfg, std::shared_ptr<auth::Validator> validator,
                                 std::shared_ptr<mcp::Registry> registry, http::Handler console) {
  mcp::ServerOptions server_opts;
  server_opts.addr = mcp_cfg.listen;
  server_opts.path = mcp_cfg.path;
  server_opts.stream_path = mcp_cfg.stream_path;
  server_opts.validator = std::move(validator);
  server_opts.tools = std::move(registry);
  server_opts.console = std::move(console);
  server_opts.allowed_origins = mcp_cfg.allowed_origins;
  if (mcp_cfg.session_ttl_sec > 0) server_opts.session_ttl = std::chrono::seconds(mcp_cfg.session_ttl_sec);
  if (mcp_cfg.keep_alive_sec > 0) server_opts.keep_alive = std::chrono::seconds(mcp_cfg.keep_alive_sec);
  // The cap is handed over as written; one beyond int's range caps nothing
  // less than the largest cap the server can hold.
  server_opts.max_sessions = static_cast<int>(std::clamp<int64_t>(mcp_cfg.max_sessions, INT_MIN, INT_MAX));
  return server_opts;
}

// TLS: the environment's pair (`env_cert`, `env_key`) wins over the
// configuration's.
base::Error ChooseTLS(mcp::ServerOptions& server_opts, const config::MCPConfig& mcp_cfg, const std::string& env_cert,
                      const std::string& env_key) {
  if (!env_cert.empty() || !env_key.empty()) {
    if (env_cert.empty() || env_key.empty()) {
      return base::Error::New(
          "TARNWICK_TLS_CERT and TARNWICK_TLS_KEY must be set together; only one was given, and half a TLS "
          "configuration is not TLS");
    }
    server_opts.tls_cert_file = env_cert;
    server_opts.tls_key_file = env_key;
    server_opts.tls_cert_setting = "TARNWICK_TLS_CERT";
    server_opts.tls_key_setting = "TARNWICK_TLS_KEY";
  } else {
    server_opts.tls_cert_file = mcp_cfg.tls_cert;
    server_opts.tls_key_file = mcp_cfg.tls_key;
  }
  return base::Error();
}

// Trail: the open audit trail, or none when the configuration turns
// auditing off.
base::Result<std::shared_ptr<audit::Sink>> OpenTrail(const config::MCPConfig& mcp_cfg,
                                                     const agent::ServiceName& service, platform::Files& files,
                                                     const base::RandomSource& random) {
  std::string trail = base::TrimSpace(mcp_cfg.audit_trail);
  std::string lowered = base::ToLowerASCII(trail);
  if (trail.empty()) trail = DefaultAuditTrail(service);
  if (lowered == "off" || lowered == "none" || lowered == "false" || lowered == "disabled") {
    base::Log("agentsvc: WARNING auditing is DISABLED by configuration");
    return std::shared_ptr<audit::Sink>();
  }
  if (!trail.starts_with("/")) {
    return base::Errorf("mcp.auditTrail {} is neither an absolute path nor a way of saying off", base::Quote(trail));
  }
  auto opened = audit::Open(trail, files, random);
  if (!opened) {
    return base::Error::Wrap(fmt::format("audit trail {}: {} (set mcp.auditTrail to \"off\" to run without one)", trail,
                                         opened.error().message()),
                             opened.error());
  }
  base::Logf("agentsvc: audit trail {} (full arguments for {})", trail, base::FormatList(mcp_cfg.audit_arguments_for));
  return std::shared_ptr<audit::Sink>(std::move(*opened));
}

// Drain: how long shutdown waits for calls in progress, `fallback` unless
// `env_ms` (TARNWICK_SHUTDOWN_DRAIN_MS) gives milliseconds. Judged at
// start: a setting found wrong only at shutdown is found too late.
base::Result<std::chrono::milliseconds> DrainTimeout(std::chrono::milliseconds fallback, const std::string& env_ms) {
  if (env_ms.empty()) return fallback;
  const char* first = env_ms.data();
  const char* last = first + env_ms.size();
  int64_t value = -1;
  auto [end, ec] = std::from_chars(first, last, value);
  bool digits = end == last && first != last && *first != '-';
  if (digits && (ec == std::errc::result_out_of_range || (ec == std::errc() && value > kMaxDrain.count()))) {
    return base::Errorf("TARNWICK_SHUTDOWN_DRAIN_MS {} is longer than the agent's clock can count; the largest "
                        "accepted is {}",
                        base::Quote(env_ms), kMaxDrain.count());
  }
  if (digits && ec == std::errc()) return std::chrono::milliseconds(value);
  return base::Errorf("TARNWICK_SHUTDOWN_DRAIN_MS {} is not a whole number of milliseconds", base::Quote(env_ms));
}

// Whether the listener will serve HTTPS: the environment's certificate
// wins over the configuration's, as in ChooseTLS.
bool ServesTLS(const config::MCPConfig& mcp_cfg, const Settings& env) {
  if (!env.tls_cert.empty() || !env.tls_key.empty()) return !env.tls_cert.empty();
  return !mcp_cfg.tls_cert.empty();
}

// Drain: waits up to `drain` for the calls in progress to be answered and
// audited; false, with a warning, when some still run.
bool DrainCalls(mcp::Server& server, std::chrono::milliseconds drain) {
  if (server.WaitForCalls(drain)) return true;
  base::Logf("agentsvc: WARNING {} tool call(s) still running after {} ms; closing the audit trail",
             server.CallsInFlight(), drain.count());
  return false;
}

}  // namespace

base::Error Main(Options opts, const MainHooks& hooks) {
  // Before any other thread exists, so that every thread inherits the
  // blocked signals.
  SignalHub signals(hooks.terminate_self ? hooks.terminate_self : TerminateSelf);
  // What a burst of calls or connections takes goes back to the system
  // once it ends: the agent sits at its idle size between bursts.
  base::MemoryReturner returner(kMemoryLookEvery, kMemorySlackBytes, kMemoryFollowUp);

  auto drain = DrainTimeout(hooks.drain_timeout, hooks.env.shutdown_drain_ms);
  if (!drain) return drain.error();

  auto loaded = config::LoadAgent(opts.config_path, opts.service, opts.allow_missing_config || opts.config_path.empty(),
                                  hooks.identity.system_hostname);
  if (!loaded) return loaded.error();
  config::AgentConfig cfg = std::move(*loaded);
  if (base::Error err = JudgeListen(cfg.mcp.listen)) return err;

  if (base::Error err = ChooseToken(cfg.auth, opts.dev_token, hooks.env.agent_token)) return err;
  auto validator = auth::NewValidatorFromConfig(cfg.auth.token, cfg.auth.token_file);
  if (!validator) return validator.error();

  const agent::IdentityInput identity_in = IdentityInputOf(cfg, opts, ServesTLS(cfg.mcp, hooks.env));
  agent::Identity identity = agent::BuildIdentity(identity_in, hooks.identity);
  const agent::DocumentClock clock = agent::DocumentClockOver(hooks.time.wall);
  auto rt = std::make_shared<Runtime>(identity, opts.resource_reporter, clock, hooks.random);
  // Whatever the service started stops, and its threads are joined, before
  // Main returns: the process's static objects go once main returns, and a
  // thread still running would read them as they go. Declared before the
  // server, so the server is gone first.
  struct StopService {
    Runtime& rt;
    ~StopService() {
      rt.Stop();
      http::StopHandlerThreads();
    }
  } stop_service{*rt};
  auto registry = std::make_shared<mcp::Registry>();
  RegisterAgentTools(*registry, rt, opts, clock);
  if (opts.register_tools) {
    if (base::Error err = opts.register_tools(*rt, *registry)) return err;
  }

  mcp::ServerOptions server_opts = MakeServerOptions(cfg.mcp, *validator, registry, opts.console);
  server_opts.now = hooks.time.wall;
  server_opts.steady = hooks.time.steady;
  server_opts.random = hooks.random;
  // A disabled streamable transport is not advertised.
  const bool stream_enabled = server_opts.StreamEnabled();
  auto unadvertise_stream = [stream_enabled](agent::Identity& id) {
    if (stream_enabled) return;
    id.mcp_stream_path.clear();
    id.stream_endpoint.clear();
  };
  if (!stream_enabled) {
    unadvertise_stream(identity);
    rt->SetIdentity(identity);
  }
  server_opts.server_info = ServerInfo(identity, opts.service);
  // A port left to the system is known once the listener is open: the
  // identity, the server information and the start line then give that
  // port, never ":0".
  const bool port_chosen_later = agent::ChoosesPort(cfg.mcp.listen);
  mcp::Server* bound_server = nullptr;
  if (port_chosen_later) {
    server_opts.on_bound = [&, rt](const std::string& bound) {
      auto split = base::SplitHostPort(bound);
      agent::Identity got = agent::BoundTo(identity, identity_in, split ? split->port : "", hooks.identity);
      unadvertise_stream(got);
      rt->SetIdentity(got);
      bound_server->SetServerInfo(ServerInfo(got, opts.service));
      LogStart(got);
    };
  }

  if (base::Error err = ChooseTLS(server_opts, cfg.mcp, hooks.env.tls_cert, hooks.env.tls_key)) return err;

  auto trail = OpenTrail(cfg.mcp, opts.service, *hooks.files, hooks.random);
  if (!trail) return trail.error();
  std::shared_ptr<audit::Sink> sink = std::move(*trail);
  if (sink) {
    server_opts.audit = sink;
    server_opts.audit_arguments_for = cfg.mcp.audit_arguments_for;
  }
  // The trail closes on every return from here on, after the server.
  struct CloseTrail {
    std::shared_ptr<audit::Sink>& sink;
    ~CloseTrail() {
      if (sink) (void)sink->Close();
    }
  } close_trail{sink};

  std::unique_ptr<mcp::Server> server = mcp::NewServer(std::move(server_opts));
  bound_server = server.get();

  if (!port_chosen_later) LogStart(identity);

  // Serve on a thread of its own; its result has a slot of its own.
  struct ServeResult {
    std::mutex mu;
    std::condition_variable cv;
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
    result->cv.notify_all();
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
  const auto drain_end = std::chrono::steady_clock::now() + *drain;
  // Calls already running finish, are audited before the trail closes, and
  // their answers reach their clients.
  server->Drain();
  if (!DrainCalls(*server, *drain)) {
    // The trail never misses a change the agent began: each call cut off
    // here is recorded as failed before the trail closes.
    (void)server->AuditUnfinishedCalls();
    (void)server->Shutdown();
    serving.join();
    if (sink) (void)sink->Close();
    // A call still running (a start command may take minutes) keeps the
    // HTTP server, and all that it serves, alive until it returns: the
    // process ends here rather than wait for it.
    (hooks.exit_now ? hooks.exit_now : ExitNow)(0);
  }
  // The answers go out within what is left of the drain; a client that
  // does not take its answer by then is cut off.
  {
    std::unique_lock lock(result->mu);
    if (!result->cv.wait_until(lock, drain_end, [&] { return result->done; })) {
      lock.unlock();
      (void)server->Shutdown();
    }
  }
  serving.join();
  return base::Error();
}

}  // namespace tarnwick::agentsvc
