#include "config/config.h"

#include <sys/param.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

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

// A record reader that remembers the keys its decoder asks for, so that
// the members of the file that no field takes can be named afterwards: the
// decoders below are the one list of the keys there are.
class KeyedReader {
 public:
  explicit KeyedReader(const json::Value& v) : v_(v), r_(v) {}

  void Text(std::string_view key, std::string& out) { Asked(key).Text(key, out); }
  void Int(std::string_view key, int64_t& out) { Asked(key).Int(key, out); }
  void TextList(std::string_view key, std::vector<std::string>& out) { Asked(key).TextList(key, out); }
  void TextTable(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) {
    Asked(key).TextTable(key, out);
  }
  bool Has(std::string_view key) { return Asked(key).Has(key); }
  template <typename T, typename F>
  void Record(std::string_view key, T& out, F decode) {
    Asked(key).Record(key, out, decode);
  }
  base::Error error() const { return r_.error(); }

  // The object's members that match no key asked for, by the decoder's own
  // rule (exactly, or else without regard to letter case), in file order.
  std::vector<std::string> Unknown() const {
    std::vector<std::string> out;
    if (!v_.is_object()) return out;
    for (const auto& member : v_.members()) {
      const std::string& name = member.first;
      bool known = std::any_of(asked_.begin(), asked_.end(),
                               [&](std::string_view key) { return base::EqualFold(name, key); });
      if (!known) out.push_back(name);
    }
    return out;
  }
  const std::vector<std::string_view>& asked() const { return asked_; }

 private:
  json::ObjectReader& Asked(std::string_view key) {
    asked_.push_back(key);
    return r_;
  }
  const json::Value& v_;
  json::ObjectReader r_;
  std::vector<std::string_view> asked_;  // literals of the decoders below
};

// One key of the file that no field takes: the section it stands in (empty
// at the top level), its name as written, and the keys that section has.
struct UnknownKey {
  std::string section;
  std::string name;
  std::vector<std::string_view> known;
};

base::Error DecodeMCP(const json::Value& v, MCPConfig& m, std::vector<UnknownKey>& unknown) {
  KeyedReader r(v);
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
  for (std::string& name : r.Unknown()) unknown.push_back({"mcp", std::move(name), r.asked()});
  return r.error();
}

base::Error DecodeAuth(const json::Value& v, AuthConfig& a, std::vector<UnknownKey>& unknown) {
  KeyedReader r(v);
  r.Text("tokenFile", a.token_file);
  r.Text("token", a.token);
  for (std::string& name : r.Unknown()) unknown.push_back({"auth", std::move(name), r.asked()});
  return r.error();
}

base::Error DecodeAgent(const json::Value& v, AgentConfig& c, std::vector<UnknownKey>& unknown) {
  KeyedReader r(v);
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
  // The sections' own unknown keys come after the top level's.
  std::vector<UnknownKey> inner;
  r.Record("mcp", c.mcp, [&](const json::Value& s, MCPConfig& m) { return DecodeMCP(s, m, inner); });
  r.Record("auth", c.auth, [&](const json::Value& s, AuthConfig& a) { return DecodeAuth(s, a, inner); });
  for (std::string& name : r.Unknown()) unknown.push_back({"", std::move(name), r.asked()});
  unknown.insert(unknown.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  return r.error();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The edit distance of two keys, letter case aside (Levenshtein), capped:
// anything beyond `cap` reads as cap + 1.
size_t KeyDistance(std::string_view a, std::string_view b, size_t cap) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > cap) return cap + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = Lower(a[i - 1]) == Lower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], cap + 1);
}

// What the log says of a key no field takes: where it stands, and what the
// operator most likely meant.
std::string DescribeUnknown(const UnknownKey& k) {
  std::string place = k.section.empty() ? "at the top level" : "in \"" + k.section + "\"";
  std::string hint;
  // The table's dotted names ("mcp.listen") written as one key.
  size_t dot = k.name.find('.');
  if (k.section.empty() && dot != std::string::npos) {
    std::string section = k.name.substr(0, dot);
    std::string inner = k.name.substr(dot + 1);
    hint = fmt::format("; write it as {{\"{}\": {{\"{}\": ...}}}}", section, inner);
  } else {
    // A typo: the one key of the same place within two edits.
    constexpr size_t kMaxEdits = 2;
    std::string_view best;
    size_t best_distance = kMaxEdits + 1;
    for (std::string_view key : k.known) {
      size_t d = KeyDistance(k.name, key, kMaxEdits);
      if (d < best_distance && d < key.size()) {
        best = key;
        best_distance = d;
      }
    }
    if (!best.empty()) hint = fmt::format("; did you mean {}?", base::Quote(best));
  }
  return fmt::format("unknown key {} {} (ignored{})", base::Quote(k.name), place, hint);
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
  std::vector<UnknownKey> unknown;
  if (base::Error err = DecodeAgent(*parsed, decoded, unknown)) return base::Wrapf(err, "config {}", path);
  target = std::move(decoded);
  // Not an error (a file may carry keys an older or newer version reads),
  // but never silent: a typo would otherwise leave the default in force
  // without a word.
  for (const UnknownKey& k : unknown) base::Logf("config: {}: {}", path, DescribeUnknown(k));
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
