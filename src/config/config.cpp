#include "config/config.h"

#include <sys/param.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

namespace tarnwick::config {
namespace {

namespace json = base::json;

// The generic default address, used by a service kind without a port of its
// own. A configured "listen" of exactly this text counts as not chosen.
constexpr std::string_view kGenericListen = "127.0.0.1:9740";
constexpr std::string_view kDefaultHost = "127.0.0.1:";
constexpr std::string_view kGenericPort = "9740";

// Default ports by service kind. The other agent kinds of the family have
// ports of their own in 9740-9754; this service only ever selects its own.
const std::map<std::string, std::string, std::less<>>& DefaultPorts() {
  static const std::map<std::string, std::string, std::less<>> ports = {
      {"jail", "9742"},
  };
  return ports;
}

// A configuration file is a few kilobytes; anything near this is not one.
constexpr size_t kMaxConfigBytes = 16 << 20;

std::string HostnameOrEmpty(const HostnameSource& source) {
  auto name = source();
  return name ? std::move(*name) : std::string();
}

base::Error DecodeMCP(const json::Value& v, MCPConfig& m) {
  json::ObjectReader r(v);
  r.Text("listen", m.listen);
  r.Text("path", m.path);
  r.Text("tlsCert", m.tls_cert);
  r.Text("tlsKey", m.tls_key);
  r.Text("endpoint", m.endpoint);
  r.Text("streamPath", m.stream_path);
  r.TextList("allowedOrigins", m.allowed_origins);
  r.Text("auditTrail", m.audit_trail);
  r.TextList("auditArgumentsFor", m.audit_arguments_for);
  r.Int("sessionTtlSec", m.session_ttl_sec);
  r.Int("keepAliveSec", m.keep_alive_sec);
  r.Int("maxSessions", m.max_sessions);
  return r.error();
}

base::Error DecodeAuth(const json::Value& v, AuthConfig& a) {
  json::ObjectReader r(v);
  r.Text("tokenFile", a.token_file);
  r.Text("token", a.token);
  return r.error();
}

base::Error DecodeAgent(const json::Value& v, AgentConfig& c) {
  json::ObjectReader r(v);
  r.Text("hostId", c.host_id);
  r.Text("hostname", c.hostname);
  r.Text("fqdn", c.fqdn);
  r.Text("instanceId", c.instance_id);
  r.Text("service", c.service);
  r.Text("controlPlaneUrl", c.control_plane_url);
  r.Text("listenAddr", c.listen_addr);
  r.Int("listenPort", c.listen_port);
  r.Int("heartbeatIntervalSec", c.heartbeat_interval_sec);
  r.Text("dataDir", c.data_dir);
  r.Text("logLevel", c.log_level);
  if (r.Has("labels")) {
    std::vector<std::pair<std::string, std::string>> labels;
    r.TextTable("labels", labels);
    c.labels = std::map<std::string, std::string>(labels.begin(), labels.end());
  }
  r.Record("mcp", c.mcp, DecodeMCP);
  r.Record("auth", c.auth, DecodeAuth);
  return r.error();
}

}  // namespace

base::Result<std::string> SystemHostname() {
  // MAXHOSTNAMELEN: 64 on Linux (its HOST_NAME_MAX), 256 on FreeBSD.
  char name[MAXHOSTNAMELEN + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return base::Error::FromErrno(errno);
  return std::string(name);
}

AgentConfig DefaultAgent(const HostnameSource& hostname) {
  AgentConfig c;
  c.hostname = HostnameOrEmpty(hostname);
  c.mcp.listen = std::string(kGenericListen);
  return c;
}

std::string DefaultListenFor(std::string_view service) {
  auto it = DefaultPorts().find(service);
  std::string out(kDefaultHost);
  out += it == DefaultPorts().end() ? kGenericPort : std::string_view(it->second);
  return out;
}

void AgentConfig::Normalize(const HostnameSource& source) {
  if (hostname.empty()) hostname = HostnameOrEmpty(source);
  if (listen_addr.empty()) listen_addr = "127.0.0.1";
  if (heartbeat_interval_sec <= 0) heartbeat_interval_sec = 15;
  if (log_level.empty()) log_level = "info";
  if (mcp.path.empty()) mcp.path = "/mcp/sse";
  if (mcp.listen.empty()) mcp.listen = service.empty() ? std::string(kGenericListen) : DefaultListenFor(service);
}

base::Error LoadJSON(const std::string& path, AgentConfig& target, bool missing_ok) {
  if (path.empty()) return {};
  auto content = base::ReadFile(path, kMaxConfigBytes);
  if (!content) {
    if (missing_ok && base::IsErrno(content.error(), ENOENT)) {
      // Allowed, but never silent: a mistyped path would otherwise start
      // on every default without a word.
      base::Logf("config: {} does not exist; starting on the built-in defaults", path);
      return {};
    }
    return content.error();
  }
  auto parsed = json::Parse(*content);
  if (!parsed) return base::Wrapf(parsed.error(), "config {}", path);
  // Decode into a copy: a file that fails halfway leaves the target as it was.
  AgentConfig decoded = target;
  if (base::Error err = DecodeAgent(*parsed, decoded)) return base::Wrapf(err, "config {}", path);
  target = std::move(decoded);
  return {};
}

base::Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service, bool missing_ok,
                                    const HostnameSource& hostname) {
  AgentConfig c = DefaultAgent(hostname);
  c.service = std::string(service);
  c.mcp.listen = DefaultListenFor(service);
  if (base::Error err = LoadJSON(path, c, missing_ok)) return err;
  c.service = std::string(service);
  c.Normalize(hostname);
  if (c.mcp.listen.empty() || c.mcp.listen == kGenericListen) c.mcp.listen = DefaultListenFor(service);
  return c;
}

}  // namespace tarnwick::config
