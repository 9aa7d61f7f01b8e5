// The agent's configuration: one optional JSON file laid over built-in
// defaults, with the listen address chosen by service kind.
//
// The service runtime calls LoadAgent once at start-up; nothing is reloaded
// while the process runs. The environment variables that override or
// complete the file (TLS files, the agent token, the development token) are
// applied by the runtime afterwards, not here.
//
// The file is read by the system's JSON rules: a key matches its field
// exactly or else without regard to letter case, unknown keys are ignored
// (each is named in the log, with its section), a repeated key overwrites
// the earlier one, null leaves a text or number as
// it was and makes a list or table absent. A key given in the file replaces
// the default; a key left out keeps it.
//
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::config {

// The section "mcp": the protocol server.
struct MCPConfig {
  std::string listen;                            // "listen": address and port served
  std::string path = "/mcp/sse";                 // "path": the event-stream path
  std::string tls_cert;                          // "tlsCert": certificate file (PEM)
  std::string tls_key;                           // "tlsKey": key file (PEM)
  std::string endpoint;                          // "endpoint": advertised endpoint; empty derives it
  std::string stream_path;                       // "streamPath": empty derives it from "path"
  std::vector<std::string> allowed_origins;      // "allowedOrigins": browser origins besides loopback
  std::string audit_trail;                       // "auditTrail": trail path, or a word switching it off
  std::vector<std::string> audit_arguments_for;  // "auditArgumentsFor": tools recorded in full
  int64_t session_ttl_sec = 0;                   // "sessionTtlSec": used when > 0
  int64_t keep_alive_sec = 0;                    // "keepAliveSec": used when > 0
  int64_t max_sessions = 0;                      // "maxSessions": 0 default cap, < 0 no cap

  friend bool operator==(const MCPConfig&, const MCPConfig&) = default;
};

// The section "auth": the bearer token.
struct AuthConfig {
  std::string token_file;  // "tokenFile": first line is the token; wins over "token"
  std::string token;       // "token"

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// Where the default host name comes from: the entry point hands in the
// system's (SystemHostname), a test its own. An error leaves the host name
// empty (the identity then falls back on its own).
using HostnameSource = std::function<base::Result<std::string>()>;

struct AgentConfig {
  std::string host_id;                        // "hostId": empty detects it
  std::string hostname;                       // "hostname": default the system's host name
  std::string fqdn;                           // "fqdn": empty guesses it
  std::string instance_id;                    // "instanceId": empty makes one per start
  std::string service;                        // "service": always the service kind
  std::string control_plane_url;              // "controlPlaneUrl": accepted, no effect
  std::string listen_addr = "127.0.0.1";      // "listenAddr": accepted, no effect
  int64_t listen_port = 0;                    // "listenPort": accepted, no effect
  int64_t heartbeat_interval_sec = 15;        // "heartbeatIntervalSec": accepted, no effect
  std::string data_dir;                       // "dataDir": accepted, no effect
  std::string log_level = "info";             // "logLevel": accepted, no effect
  std::map<std::string, std::string> labels;  // "labels": extra identity labels
  MCPConfig mcp;                              // "mcp"
  AuthConfig auth;                            // "auth"

  // Fills empty values with the defaults, in place: an empty host name
  // becomes the one `hostname` gives (see HostnameSource), an empty "listenAddr" 127.0.0.1, a heartbeat of 0
  // or below 15, an empty log level "info", an empty "mcp.path" /mcp/sse,
  // and an empty "mcp.listen" the service's default address (the generic
  // 127.0.0.1:9740 when no service is set). Everything else stays.
  void Normalize(const HostnameSource& hostname);

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The system's host name (gethostname).
base::Result<std::string> SystemHostname();

// The defaults: the host name `hostname` gives, no service, and the generic
// listen address 127.0.0.1:9740.
AgentConfig DefaultAgent(const HostnameSource& hostname);

// "127.0.0.1:" followed by the service's default port (9742 for "jail"),
// or "127.0.0.1:9740" for a service without one.
std::string DefaultListenFor(std::string_view service);

// Reads the JSON file at `path` into `target`. An empty path reads nothing.
// A file that does not exist is no error when `missing_ok` (the target
// keeps its values, and a log line says so); any other read failure is the system's error as it
// is; a file that is not valid JSON for these records is the decoder's
// error. Each key of the file that no field takes is named in a log line,
// with its section and, for a likely typo, the key meant; it is no error.
base::Error LoadJSON(const std::string& path, AgentConfig& target, bool missing_ok);

// The whole load for a service kind: defaults, the file, the service kind
// forced, Normalize, and the generic address 127.0.0.1:9740 (or an empty
// one) replaced by the service's own default. `hostname` gives the host
// name when the file names none.
base::Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service, bool missing_ok,
                                    const HostnameSource& hostname);

}  // namespace tarnwick::config
