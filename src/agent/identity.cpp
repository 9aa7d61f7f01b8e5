/*
 * Works out who the agent is and where it can be reached. BuildIdentity takes the configured input
 * and fills each blank field from the host through the Hooks: the host name, a host ID from
 * sysctl, a file or a hash, an instance ID, and a qualified name checked against DNS and the local
 * interfaces. Unless an endpoint is configured, it derives the advertised SSE and stream endpoints
 * from the listen address. A listener whose port is chosen at bind time is advertised later, by
 * BoundTo. Most hooks may be unset; an unset or failing one yields an empty value or a weaker
 * class. ToJson and MCPServerInfo expose the result.
 */
#include "agent/identity.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/documents.h"
#include "base/crypto.h"
#include "base/net.h"
#include "base/text.h"

namespace tarnwick::agent {

const base::Error& ErrNoSuchHost() {
  // A single shared error value, so a lookup hook can return it and ClassifyFQDN can tell a
  // missing name apart from other failures.
  static const base::Error err = base::Error::New("no such host");
  return err;
}

namespace {

// Firmware of many machines reports these, so they identify nothing.
const std::set<std::string>& BadHostUUIDs() {
  // UsableHostID looks values up in this set after trimming and lowercasing them, so the entries
  // must stay lowercase.
  static const std::set<std::string> set = {
      "00000000-0000-0000-0000-000000000000", "00020003-0004-0005-0006-000700080009",
      "03000200-0400-0500-0006-000700080009", "07090201-0103-0301-0807-060504030201",
      "11111111-1111-1111-1111-111111111111", "11111111-2222-3333-4444-555555555555",
      "12345678-1234-5678-90ab-cddeefaabbcc", "4c4c4544-0000-2010-8020-80c04f202020",
      "58585858-5858-5858-5858-585858585858", "890e2d14-cacd-45d1-ae66-bc80e8bfeb0f",
      "8e275844-178f-44a8-aceb-a7d7e5178c63", "dc698397-fa54-4cf2-82c8-b1b5307a6a7f",
      "fefefefe-fefe-fefe-fefe-fefefefefefe", "01010101-0101-0101-0101-010101010101",
  };
  return set;
}

std::string HashID(std::string_view prefix, std::string_view text) {
  // Only the first 8 digest bytes are kept, giving the prefix followed by 16 hex digits.
  std::string digest = base::Sha256(text);
  return std::string(prefix) + base::HexEncode(std::string_view(digest).substr(0, 8));
}

std::string SystemHostname(const Hooks& hooks) {
  // An unset hook and a failed lookup both give an empty name.
  if (!hooks.system_hostname) return "";
  auto name = hooks.system_hostname();
  return name ? *name : "";
}

void LogLine(const Hooks& hooks, const std::string& line) {
  if (hooks.log) hooks.log(line);
}

std::string TrimOneDot(std::string s) {
  // At most one trailing dot is dropped: "a.b." becomes "a.b", but "a.." only becomes "a.".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A URL as far as endpoints need one: scheme://authority/path?query#fragment.
struct URL {
  std::string scheme;
  std::string host;  // authority
  std::string path;
  bool ok = false;
  std::string String() const { return scheme + "://" + host + path; }
};

URL ParseURL(std::string_view s) {
  URL u;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return u;
  std::string_view scheme = s.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return u;
  }
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t slash = rest.find('/');
  u.scheme = base::ToLowerASCII(scheme);
  u.host = std::string(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  u.ok = !u.host.empty();
  return u;
}

bool IsWildcardHost(std::string_view host) {
  // An empty host also counts as a wildcard.
  return host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0";
}

}  // namespace

std::string BuildAgentID(std::string_view system_id, std::string_view service, std::string_view instance_id) {
  // Blank parts get placeholders, and the service is used untrimmed. Example: ("", "jail", " x ")
  // gives "unknown-system/jail/x".
  std::string sys = base::TrimSpace(system_id);
  std::string inst = base::TrimSpace(instance_id);
  if (sys.empty()) sys = "unknown-system";
  if (inst.empty()) inst = "unknown-instance";
  return fmt::format("{}/{}/{}", sys, service, inst);
}

namespace detail {

std::vector<std::string> ResolvSearchDomains(const Hooks& hooks) {
  // Text after '#' or ';' is cut from each line. The last "domain" or "search" line wins, because
  // each one clears the list before filling it. A "domain" line with no argument is skipped and
  // keeps the earlier list. An unset hook or a failed read gives no domains.
  std::vector<std::string> domains;
  if (!hooks.read_file) return domains;
  auto text = hooks.read_file(hooks.resolv_conf_path);
  if (!text) return domains;
  for (std::string line : base::Split(*text, "\n")) {
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(';'));
    std::vector<std::string> words = base::Fields(line);
    if (words.empty()) continue;
    if (words[0] == "domain") {
      if (words.size() < 2) continue;
      std::string d = TrimOneDot(words[1]);
      domains.clear();
      if (!d.empty()) domains.push_back(d);
    } else if (words[0] == "search") {
      domains.clear();
      for (size_t i = 1; i < words.size(); ++i) {
        std::string d = TrimOneDot(words[i]);
        if (!d.empty()) domains.push_back(d);
      }
    }
  }
  return domains;
}

std::vector<std::string> FqdnCandidates(const std::string& hostname, const Hooks& hooks) {
  // A name that already holds a dot is its own only candidate. A bare name is tried with each
  // search domain, so "web" with domain "lan" gives "web.lan"; with no domains, a bare name has no
  // candidates.
  std::string name = base::TrimSpace(hostname);
  if (name.empty()) return {};
  if (name.find('.') != std::string::npos) return {TrimOneDot(name)};
  std::vector<std::string> out;
  for (const std::string& d : ResolvSearchDomains(hooks)) out.push_back(name + "." + d);
  return out;
}

bool AddrsIncludeLocal(const std::vector<std::string>& addrs, const Hooks& hooks) {
  // Local addresses may carry a "/prefix", which is cut off before parsing. Both sides are
  // compared in parsed and reprinted form, so two spellings of one address match. An unset hook or
  // a failed listing means no match.
  if (!hooks.interface_addrs) return false;
  auto local = hooks.interface_addrs();
  if (!local) return false;
  std::set<std::string> set;
  for (const std::string& a : *local) {
    std::string_view ip = a;
    ip = ip.substr(0, ip.find('/'));
    if (auto parsed = base::ParseIP(ip)) set.insert(parsed->String());
  }
  for (const std::string& a : addrs) {
    auto parsed = base::ParseIP(a);
    if (parsed && set.contains(parsed->String())) return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) { return base::IsLoopbackHost(host); }

}  // namespace detail

namespace {

std::string DetectPlatformHostID(const Hooks& hooks) {
  if (!hooks.sysctl_host_uuid) return "";
  auto out = hooks.sysctl_host_uuid();
  // One known placeholder value is dropped here; UsableHostID judges the rest.
  if (!out) return "";
  std::string id = base::TrimSpace(*out);
  if (id == "00000000-0000-0000-0000-000000000000") return "";
  return id;
}

bool InJail(const Hooks& hooks) {
  if (!hooks.sysctl_jailed) return false;
  auto out = hooks.sysctl_jailed();
  // Only an output of exactly "1" after trimming counts as jailed; an unset or failing hook reads
  // as not jailed.
  return out && base::TrimSpace(*out) == "1";
}

bool UsableHostID(std::string_view id) {
  std::string v = base::ToLowerASCII(base::TrimSpace(id));
  // Empty values, values ending in "-ffff-ffff-ffff-ffffffffffff" and values in BadHostUUIDs are
  // all refused.
  if (v.empty() || v.ends_with("-ffff-ffff-ffff-ffffffffffff")) return false;
  return !BadHostUUIDs().contains(v);
}

int ClassifyFQDN(Deadline deadline, const std::string& name, const Hooks& hooks) {
  // ErrNoSuchHost gives unresolved. Any other failure, an empty answer, or addresses none of which
  // is on this host give unverified. Only an answer that holds a local address gives verified.
  if (!hooks.lookup_host) return kFQDNUnverified;
  auto addrs = hooks.lookup_host(deadline, name);
  if (!addrs) return base::Is(addrs.error(), ErrNoSuchHost()) ? kFQDNUnresolved : kFQDNUnverified;
  if (addrs->empty()) return kFQDNUnverified;
  return detail::AddrsIncludeLocal(*addrs, hooks) ? kFQDNVerified : kFQDNUnverified;
}

std::pair<std::string, int> GuessFQDN(const std::string& hostname, const Hooks& hooks) {
  // All candidates share one deadline, so more search domains do not stretch the total wait. The
  // first verified candidate returns at once. Otherwise the first candidate of the highest class
  // is kept, since a tie does not replace it. With no candidates, the bare name comes back as
  // unresolved.
  std::vector<std::string> candidates = detail::FqdnCandidates(hostname, hooks);
  if (candidates.empty()) return {hostname, kFQDNUnresolved};
  Deadline deadline = hooks.steady() + hooks.lookup_timeout;
  int best_class = -1;
  std::string best;
  for (const std::string& c : candidates) {
    int cls = ClassifyFQDN(deadline, c, hooks);
    if (cls == kFQDNVerified) return {c, cls};
    if (cls > best_class) {
      best_class = cls;
      best = c;
    }
  }
  return {best, best_class};
}

std::pair<std::string, std::string> AdvertiseHostPort(const std::string& listen, const std::string& fqdn, int cls) {
  // Only a wildcard listener (":PORT", "0.0.0.0:PORT", "[::]:PORT") gets
  // a host name worked out for it; any other is advertised as it is.
  std::string port;
  if (listen.starts_with(":")) {
    port = listen.substr(1);
  } else {
    auto split = base::SplitHostPort(listen);
    if (!split) return {listen, "listen"};
    if (!IsWildcardHost(split->host)) {
      return {listen, detail::IsLoopbackHost(split->host) ? "loopback" : "listen"};
    }
    port = split->port;
  }
  // An empty port yields empty strings, which Advertise reads as nothing to advertise.
  if (port.empty()) return {"", ""};
  if (cls > kFQDNUnresolved && !detail::IsLoopbackHost(fqdn) && fqdn.find('.') != std::string::npos) {
    return {base::JoinHostPort(fqdn, port), cls == kFQDNVerified ? "fqdn" : "fqdn-unverified"};
  }
  return {"127.0.0.1:" + port, "loopback"};
}

std::string SwapPathSuffix(const std::string& endpoint, const std::string& old_suffix, const std::string& new_suffix,
                           std::string_view scheme) {
  URL u = ParseURL(endpoint);
  if (!u.ok) u = ParseURL(std::string(scheme) + "://" + endpoint);
  if (!u.ok) return "";
  if (u.path.empty() || u.path == "/") {
    u.path = new_suffix;
  } else {
    if (old_suffix.empty() || !u.path.ends_with(old_suffix)) return "";
    std::string base_path = u.path.substr(0, u.path.size() - old_suffix.size());
    if ((base_path + new_suffix).empty()) return "";
    u.path = base_path + new_suffix;
  }
  return u.String();
}

// The endpoints derived from the listen address `listen` (the identity's
// paths, FQDN and its class already settled), with the warnings a
// loopback-only endpoint calls for.
void Advertise(Identity& id, const std::string& listen, bool tls, const Hooks& hooks) {
  // An empty hostport leaves both endpoints as they were. Only a loopback source logs, and which
  // message is logged depends on whether the listen host itself is loopback or a wildcard fell
  // back to loopback.
  auto [hostport, source] = AdvertiseHostPort(listen, id.fqdn, id.fqdn_class);
  if (hostport.empty()) return;
  const std::string_view scheme = tls ? "https" : "http";
  id.endpoint = fmt::format("{}://{}{}", scheme, hostport, id.mcp_path);
  id.stream_endpoint = fmt::format("{}://{}{}", scheme, hostport, id.mcp_stream_path);
  id.advertise_source = source;
  if (source != "loopback") return;
  auto split = base::SplitHostPort(listen);
  if (split && detail::IsLoopbackHost(split->host)) {
    LogLine(hooks, fmt::format(
        "agent: mcp.listen {} accepts connections only from this host, so the advertised endpoint {} is "
        "unreachable from anywhere else. That is correct for a same-host control plane; if yours is remote, "
        "bind a routable address in mcp.listen (setting mcp.endpoint alone will not help -- the socket would "
        "still be loopback-only).",
        base::Quote(listen), base::Quote(id.endpoint)));
  } else {
    LogLine(hooks, fmt::format(
        "agent: advertising {} (from mcp.listen {}): the bind is not itself an address and no qualified "
        "hostname could be established, so this falls back to loopback and is reachable only from this host. "
        "If the control plane is remote, set mcp.endpoint to an address it can dial.",
        base::Quote(id.endpoint), base::Quote(listen)));
  }
}

}  // namespace

std::string DetectHostID(const std::string& hostname, const Hooks& hooks) {
  // Inside a jail, the ID hashes the parent's UUID together with the host name, so even an
  // unusable parent value yields an ID, with a warning. Outside a jail, the ID comes from the ID
  // file, then the platform UUID, then a hash of the name. Example: a host "web" with neither
  // usable gets "host-" plus the hash of "tarnwick-host:web".
  if (InJail(hooks)) {
    std::string parent = DetectPlatformHostID(hooks);
    if (!UsableHostID(parent)) {
      LogLine(hooks, fmt::format(
          "agent: WARNING parent kern.hostuuid {} is unset or a known-duplicate value, so this jail's systemId "
          "may not be distinct per host. Jails with the same name on different hosts can collide. Set hostId "
          "in the agent config. (hostname={})",
          base::Quote(parent), base::Quote(hostname)));
    }
    std::string name = hostname.empty() ? SystemHostname(hooks) : hostname;
    return HashID("jail-", "tarnwick-jail:" + parent + ":" + name);
  }
  if (hooks.read_file) {
    if (auto content = hooks.read_file(hooks.host_id_path)) {
      std::string id = base::TrimSpace(*content);
      if (UsableHostID(id)) return id;
    }
  }
  std::string platform = DetectPlatformHostID(hooks);
  if (UsableHostID(platform)) return platform;
  std::string name = hostname.empty() ? SystemHostname(hooks) : hostname;
  return HashID("host-", "tarnwick-host:" + name);
}

std::vector<std::string> ResourceKindsFor(const ServiceName& service) {
  if (service == "jail") return {"jail"};
  return {};
}

Identity BuildIdentity(const IdentityInput& in, const Hooks& hooks) {
  Identity id;
  // Configured values win after trimming, and detection runs only for blank ones.
  std::string hostname = base::TrimSpace(in.hostname);
  if (hostname.empty()) hostname = SystemHostname(hooks);
  std::string host_id = base::TrimSpace(in.host_id);
  if (host_id.empty()) host_id = DetectHostID(hostname, hooks);
  std::string instance_id = base::TrimSpace(in.instance_id);
  if (instance_id.empty()) instance_id = hooks.new_instance_id();
  std::string mcp_path = in.mcp_path.empty() ? "/mcp/sse" : in.mcp_path;

  std::string fqdn = base::TrimSpace(in.fqdn);
  // A configured fqdn is taken as verified without any lookup.
  int fqdn_class = kFQDNVerified;
  if (fqdn.empty()) std::tie(fqdn, fqdn_class) = GuessFQDN(hostname, hooks);

  std::string stream_path = in.stream_path;
  if (stream_path.empty()) {
    // For example, "/x/sse" gives "/x". A path of exactly "/sse", or one not ending in "/sse",
    // falls back to "/mcp".
    if (mcp_path.ends_with("/sse") && mcp_path.size() > 4) {
      stream_path = mcp_path.substr(0, mcp_path.size() - 4);
    } else {
      stream_path = "/mcp";
    }
  }

  std::string endpoint, source, stream_endpoint;
  // A configured endpoint is kept as written; only its stream endpoint is derived from it.
  if (!in.endpoint.empty()) {
    endpoint = in.endpoint;
    source = "configured";
    // A configured endpoint written without a scheme gets the listener's,
    // as the derived ones do.
    stream_endpoint = SwapPathSuffix(in.endpoint, mcp_path, stream_path, in.tls ? "https" : "http");
    // When the swap fails, the configured endpoint may already be the stream URL. Otherwise the
    // stream path is cleared, so ToJson leaves mcpStreamPath out.
    if (stream_endpoint.empty()) {
      URL u = ParseURL(in.endpoint);
      if (u.ok && u.path.ends_with(stream_path)) {
        stream_endpoint = in.endpoint;
      } else {
        LogLine(hooks, fmt::format(
            "agent: mcp.endpoint {} does not end in mcp.path {}, so the Streamable HTTP endpoint cannot be "
            "derived. It is served but will not be advertised; set mcp.endpoint to the {} URL or point it "
            "directly at {}.",
            base::Quote(in.endpoint), base::Quote(mcp_path), mcp_path, base::Quote(stream_path)));
        stream_path.clear();
      }
    }
  }

  // The system ID and the host ID are the same value.
  id.agent_id = BuildAgentID(host_id, in.service, instance_id);
  id.system_id = host_id;
  id.instance_id = instance_id;
  id.host_id = host_id;
  id.hostname = hostname;
  id.fqdn = fqdn;
  id.service = in.service;
  id.version = in.version;
  id.protocol_version = "1";
  id.listen = in.listen;
  id.endpoint = endpoint;
  id.mcp_path = mcp_path;
  id.mcp_stream_path = stream_path;
  id.stream_endpoint = stream_endpoint;
  id.advertise_source = source;
  id.fqdn_class = static_cast<FQDNClass>(fqdn_class);
  id.pid = hooks.getpid ? hooks.getpid() : 0;
  id.started_at_epoch_ms = hooks.now_ms ? hooks.now_ms() : 0;
  id.capabilities = DefaultCapabilities(in.service);
  id.resource_kinds = ResourceKindsFor(in.service);
  // Both IDs overwrite any configured labels of the same keys, and the caller's map is changed as
  // well as copied.
  if (in.labels) {
    (*in.labels)["systemId"] = host_id;
    (*in.labels)["hostId"] = host_id;
    id.labels = *in.labels;
  } else {
    id.labels = {{"systemId", host_id}, {"hostId", host_id}};
  }
  // A port still to be chosen is advertised once it is known (BoundTo).
  if (in.endpoint.empty() && !ChoosesPort(in.listen)) Advertise(id, in.listen, in.tls, hooks);
  return id;
}

bool ChoosesPort(std::string_view listen) {
  auto split = base::SplitHostPort(listen);
  return split && (split->port.empty() || split->port == "0");
}

Identity BoundTo(Identity id, const IdentityInput& in, std::string_view port, const Hooks& hooks) {
  // A fixed port passes through unchanged. Otherwise ":0" bound to 41234 becomes ":41234" and
  // "[::]:0" becomes "[::]:41234", and the endpoints are then derived unless one is configured.
  if (!ChoosesPort(in.listen)) return id;
  // The host as configured (a wildcard stays a wildcard, so the qualified
  // name is still what is advertised), with the port the listener got.
  auto split = base::SplitHostPort(in.listen);
  id.listen = in.listen.starts_with(":") ? ":" + std::string(port) : base::JoinHostPort(split->host, port);
  if (in.endpoint.empty()) Advertise(id, id.listen, in.tls, hooks);
  return id;
}

base::json::Value Identity::ToJson() const {
  using base::json::Value;
  Value v = Value::Object();
  v.Set("agentId", agent_id);
  v.Set("systemId", system_id);
  v.Set("instanceId", instance_id);
  v.Set("hostId", host_id);
  v.Set("hostname", hostname);
  v.SetIf(!fqdn.empty(), "fqdn", fqdn);
  v.Set("service", service);
  v.Set("version", version);
  v.Set("protocolVersion", protocol_version);
  v.SetIf(!listen.empty(), "listen", listen);
  v.SetIf(!endpoint.empty(), "endpoint", endpoint);
  v.SetIf(!mcp_path.empty(), "mcpPath", mcp_path);
  v.SetIf(!mcp_stream_path.empty(), "mcpStreamPath", mcp_stream_path);
  v.SetIf(!stream_endpoint.empty(), "streamEndpoint", stream_endpoint);
  v.SetIf(!advertise_source.empty(), "advertiseSource", advertise_source);
  v.SetIf(pid != 0, "pid", pid);
  v.SetIf(started_at_epoch_ms != 0, "startedAtEpochMs", started_at_epoch_ms);
  // Capabilities is always present, written as a default Value when the list is empty.
  v.Set("capabilities", capabilities.empty() ? Value() : Value::StringArray(capabilities));
  v.SetIf(!resource_kinds.empty(), "resourceKinds", Value::StringArray(resource_kinds));
  if (!resources.Empty()) v.Set("resources", resources.ToJson());
  if (!labels.empty()) v.Set("labels", Value::TableOf(labels));
  return v;
}

std::map<std::string, std::string> MCPServerInfo(const Identity& id) {
  // Unlike ToJson, every key is always present, with empty strings for unset fields.
  return {
      {"name", "tarnwick-" + id.service},
      {"version", id.version},
      {"systemId", id.system_id},
      {"hostId", id.host_id},
      {"hostname", id.hostname},
      {"fqdn", id.fqdn},
      {"agentId", id.agent_id},
      {"service", id.service},
      {"instanceId", id.instance_id},
      {"endpoint", id.endpoint},
      {"listen", id.listen},
      {"mcpPath", id.mcp_path},
      {"mcpStreamPath", id.mcp_stream_path},
      {"streamEndpoint", id.stream_endpoint},
      {"advertiseSource", id.advertise_source},
  };
}

}  // namespace tarnwick::agent
