// Who this agent is: the identity document built once at start-up, with a
// host id that survives restarts (also inside a jail), an agent id made of
// host id, service and instance id, the fully qualified name and how far it
// was verified, and the endpoint a control plane should dial.
//
// Nothing here fails: every probe that goes wrong (a program that does not
// run, a missing file, a name that does not resolve) falls through to the
// next source, and the worst outcome is a fallback value plus a log warning.
// Every probe goes through Hooks, so the logic runs without the real host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/report.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/ifaddrs.h"
#include "platform/programs.h"

namespace tarnwick::agent {

// What BuildIdentity is given, from the service description and configuration.
struct IdentityInput {
  ServiceName service;
  std::string version;
  std::string host_id;
  std::string hostname;
  std::string fqdn;
  std::string instance_id;
  std::string listen;
  std::string endpoint;
  std::string mcp_path;
  std::string stream_path;
  std::map<std::string, std::string>* labels = nullptr;  // may be absent; gains two keys
  // The listener serves HTTPS: endpoints derived from the listen address
  // say https:// (a configured endpoint is used as written).
  bool tls = false;
};

// How well a guessed name was verified; higher is better.
enum FQDNClass { kFQDNUnresolved = 0, kFQDNUnverified = 1, kFQDNVerified = 2 };

struct Identity {
  std::string agent_id;
  std::string system_id;
  std::string instance_id;
  std::string host_id;
  std::string hostname;
  std::string fqdn;
  ServiceName service;
  std::string version;
  std::string protocol_version;
  std::string listen;
  std::string endpoint;
  std::string mcp_path;
  std::string mcp_stream_path;
  std::string stream_endpoint;
  std::string advertise_source;
  int64_t pid = 0;
  EpochMs started_at_epoch_ms = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> resource_kinds;
  ResourceReport resources;  // left out of the JSON when empty
  std::map<std::string, std::string> labels;
  // How far `fqdn` was verified (a configured one counts as verified);
  // decides what a wildcard listener advertises. Not part of the document.
  FQDNClass fqdn_class = kFQDNUnresolved;

  base::json::Value ToJson() const;
};

// The lookup error that means the name does not exist (as opposed to a
// resolver that failed or ran out of time).
const base::Error& ErrNoSuchHost();

using Deadline = std::chrono::steady_clock::time_point;

// The outside world the identity is built from.
struct Hooks {
  // Standard output of `/sbin/sysctl -n kern.hostuuid` / `security.jail.jailed`.
  std::function<base::Result<std::string>()> sysctl_host_uuid;
  std::function<base::Result<std::string>()> sysctl_jailed;
  // The system's host name.
  std::function<base::Result<std::string>()> system_hostname;
  // Address texts for a name, through the agent's own stub resolver.
  std::function<base::Result<std::vector<std::string>>(Deadline, const std::string&)> lookup_host;
  // Addresses of all local interfaces ("192.0.2.1/24" or plain addresses).
  std::function<base::Result<std::vector<std::string>>()> interface_addrs;
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  std::string host_id_path = "/etc/hostid";
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::chrono::milliseconds lookup_timeout{1000};
  // The steady clock the lookups' deadline is set on.
  base::SteadyClock steady;
  std::function<EpochMs()> now_ms;
  // A new instance identifier (a model::NewULIDLike).
  std::function<std::string()> new_instance_id;
  std::function<int64_t()> getpid;
  std::function<void(const std::string&)> log;
};
// The hooks over the host: the platform's programs and interfaces (which
// must outlive them), c-ares, the process's clocks and random source, the
// logger.
Hooks HostHooks(platform::Programs& programs, platform::Interfaces& interfaces,
                const base::TimeSource& time, base::RandomSource random);

// The identity of this agent. A listen address whose port is still to be
// chosen (0, or none: ChoosesPort) gets no derived endpoints here, and no
// warnings about them: BoundTo gives them once the listener has its port.
Identity BuildIdentity(const IdentityInput& in, const Hooks& hooks);
// Whether `listen` leaves the port to the system: a port of 0 or none.
bool ChoosesPort(std::string_view listen);
// `id` (built from `in`) once the listener is bound to `port`: when the
// configured port was left to the system, the listen address takes that
// port and the endpoints are derived from it, with their warnings;
// otherwise `id` as it is.
Identity BoundTo(Identity id, const IdentityInput& in, std::string_view port, const Hooks& hooks);
std::string BuildAgentID(std::string_view system_id, std::string_view service, std::string_view instance_id);
std::string DetectHostID(const std::string& hostname, const Hooks& hooks);

// The server information map of "initialize" (fifteen keys, all present).
std::map<std::string, std::string> MCPServerInfo(const Identity& id);
// The resource kinds a service kind manages; empty when it has no row.
std::vector<std::string> ResourceKindsFor(const ServiceName& service);

namespace detail {
std::vector<std::string> FqdnCandidates(const std::string& hostname, const Hooks& hooks);
bool AddrsIncludeLocal(const std::vector<std::string>& addrs, const Hooks& hooks);
std::vector<std::string> ResolvSearchDomains(const Hooks& hooks);
bool IsLoopbackHost(std::string_view host);
}  // namespace detail

}  // namespace tarnwick::agent
