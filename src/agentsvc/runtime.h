// The service runtime: the whole life of the agent process after the command
// line (Main), and the small shared state that outlives start-up (Runtime):
// the identity, the last resource report and the service's reporter.
//
// Threading: Main runs on the process's first thread and ends in a wait for
// the first signal or a server failure. A signal thread receives SIGINT,
// SIGTERM and SIGHUP (blocked everywhere else) and feeds both the main wait
// and the second-signal watcher. Tool handlers call Runtime's operations from any
// request thread; Runtime's lock is the innermost of the system and is never
// held while anything else is called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/documents.h"
#include "agent/identity.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "model/jail.h"
#include "http/server.h"
#include "mcp/registry.h"
#include "platform/files.h"

namespace tarnwick::agentsvc {

class Runtime;

using ResourceReporter = std::function<agent::ResourceReport(Runtime&)>;

// The service description the entry point hands to Main.
struct Options {
  agent::ServiceName service;
  std::string version;
  // Registers the service's own tools, after the agent tools.
  std::function<base::Error(Runtime&, mcp::Registry&)> register_tools;
  std::string config_path;
  bool allow_missing_config = false;
  std::string dev_token;
  ResourceReporter resource_reporter;
  http::Handler console;
};

class Runtime {
 public:
  // `clock` stamps the inventory envelopes, tasks and preflight verdicts;
  // `random` names the tasks.
  Runtime(agent::Identity identity, ResourceReporter reporter, agent::DocumentClock clock, base::RandomSource random);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const agent::DocumentClock& clock() const { return clock_; }
  const base::RandomSource& random() const { return random_; }

  // A copy of the identity carrying the last resource report.
  agent::Identity ID() const;
  // The same identity as one shared snapshot, replaced whenever the identity
  // or the report changes: a caller can tell by its address whether what it
  // made from an earlier one is still current.
  std::shared_ptr<const agent::Identity> IDSnapshot() const;
  // Runs the reporter (outside the lock) and keeps its report; an empty
  // report without a reporter.
  agent::ResourceReport RefreshResources();
  // `items` wrapped in the inventory envelope of the current identity.
  agent::InventoryEnvelope Envelope(std::string kind, base::json::Value items, int64_t count) const;
  // Host id, host name and agent id, for stamping records.
  model::HostStamp Stamp() const;

  // Replaces the identity (start-up only: the streamable transport disabled).
  void SetIdentity(agent::Identity identity);

  // Registers `stop`, which ends and joins a thread (or other work) the
  // service started: Stop runs it. For registration callbacks.
  void AtStop(std::function<void()> stop);
  // Runs every registered stop, the latest first, once. Main calls it
  // before it returns, however it returns, so that no thread of the
  // service outlives it; the destructor does if nobody did.
  void Stop();
  // The answer of agent.ping: the identity (every key, sorted, without the
  // resource report) and "pong": true, written when the identity is set
  // rather than per call.
  std::shared_ptr<const mcp::WrittenValue> PingAnswer() const;

 private:
  // Remakes current_ from identity_ and report_; mu_ held for writing, or
  // in the constructor.
  void RenewSnapshotLocked();

  mutable std::shared_mutex mu_;
  agent::Identity identity_;
  std::shared_ptr<const mcp::WrittenValue> ping_;  // of identity_
  agent::ResourceReport report_;
  std::shared_ptr<const agent::Identity> current_;  // identity_ carrying report_
  ResourceReporter reporter_;
  const agent::DocumentClock clock_;
  const base::RandomSource random_;

  std::mutex stop_mu_;
  std::vector<std::function<void()>> stops_;
};

// The environment settings Main uses, as the entry point read them; an
// unset variable is empty.
struct Settings {
  std::string agent_token;        // TARNWICK_AGENT_TOKEN
  std::string tls_cert;           // TARNWICK_TLS_CERT
  std::string tls_key;            // TARNWICK_TLS_KEY
  std::string shutdown_drain_ms;  // TARNWICK_SHUTDOWN_DRAIN_MS
};

// The outside world Main reads besides the configuration file, handed in by
// the entry point: environment settings, the clock, the random source,
// identity probes, and how the process ends itself on a second signal.
struct MainHooks {
  Settings env;
  base::TimeSource time;
  base::RandomSource random;
  // The files the audit trail is written through; never null, and outlives
  // Main.
  platform::Files* files = nullptr;
  agent::Hooks identity;
  std::function<void()> terminate_self;
  // How long shutdown waits for tool calls in progress to be answered and
  // audited before the trail closes (TARNWICK_SHUTDOWN_DRAIN_MS overrides it).
  std::chrono::milliseconds drain_timeout{30000};
  // Ends the process with the given status without waiting for anything;
  // shutdown uses it when tool calls outlive the drain. Does not return.
  // Both: the process's own way when empty.
  std::function<void(int)> exit_now;
};

// The agent's life: returns no error after an orderly shutdown on the first
// SIGINT, SIGTERM or SIGHUP, or the error that stopped start-up or the server.
base::Error Main(Options opts, const MainHooks& hooks);

// The usage instructions of a service kind ("instructions" of initialize).
std::string ServiceInstructions(const agent::ServiceName& service);

// Registers "agent.ping", "agent.health", "agent.heartbeat",
// "agent.identity" and "agent.register", in that order.
void RegisterAgentTools(mcp::Registry& registry, std::shared_ptr<Runtime> rt, const Options& opts,
                        const agent::DocumentClock& clock);

}  // namespace tarnwick::agentsvc
