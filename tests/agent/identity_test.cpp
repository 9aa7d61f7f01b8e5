/*
 * Tests how the agent's identity is built against FakeHost, whose hooks answer sysctl, hostname,
 * DNS, interface, file, clock and log requests from plain fields that each test edits. The cases
 * cover where the host ID comes from, how the advertised endpoint and stream endpoint are chosen
 * for loopback, wildcard, named, configured and TLS listeners, and how a port left to the system
 * is filled in by BoundTo once it is known. Smaller cases check the resolv.conf search domains,
 * the canonical comparison of addresses, the loopback host names and the identity's JSON.
 */
#include "agent/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"

namespace tarnwick::agent {
namespace {

using ::testing::HasSubstr;

// A host with fixed answers; each test changes what it needs.
struct FakeHost {
  std::string hostname = "web1";
  // The sysctl hook appends a newline to this, so the code under test must trim it before
  // comparing.
  std::string jailed = "0";
  base::Result<std::string> host_uuid = std::string("");
  std::map<std::string, std::string> files;
  std::map<std::string, base::Result<std::vector<std::string>>> dns;
  // Addresses carry prefix lengths, so matching a resolved address against them has to ignore the
  // prefix.
  std::vector<std::string> local_addrs = {"127.0.0.1/8", "::1/128", "192.0.2.10/24"};
  std::vector<std::string> logs;
  // A fixed steady time that the lookup deadlines are checked against.
  const Deadline steady_now = Deadline(std::chrono::hours(1));
  std::vector<Deadline> lookup_deadlines;

  Hooks hooks() {
    Hooks h;
    h.sysctl_host_uuid = [this] { return host_uuid; };
    h.sysctl_jailed = [this]() -> base::Result<std::string> { return jailed + "\n"; };
    h.system_hostname = [this]() -> base::Result<std::string> { return hostname; };
    h.lookup_host = [this](Deadline deadline, const std::string& name) -> base::Result<std::vector<std::string>> {
      lookup_deadlines.push_back(deadline);
      auto it = dns.find(name);
      // Unknown names fail wrapped around ErrNoSuchHost, so the code can tell a missing name from
      // other lookup errors.
      if (it == dns.end()) return base::Error::Wrap("lookup " + name + ": no such host", ErrNoSuchHost());
      return it->second;
    };
    h.interface_addrs = [this]() -> base::Result<std::vector<std::string>> { return local_addrs; };
    h.read_file = [this](const std::string& path) -> base::Result<std::string> {
      auto it = files.find(path);
      // A missing file fails with a plain error and no errno wrapper.
      if (it == files.end()) return base::Error::New("open " + path + ": no such file or directory");
      return it->second;
    };
    h.now_ms = [] { return EpochMs{1765000000000}; };
    h.steady = [this] { return steady_now; };
    h.new_instance_id = [] { return std::string("0190000000000aaaaaaaaaaaaaaaa"); };
    h.getpid = [] { return int64_t{4242}; };
    h.log = [this](const std::string& line) { logs.push_back(line); };
    return h;
  }
};

IdentityInput MakeInput(const std::function<void(IdentityInput&)>& fill) {
  IdentityInput in;
  fill(in);
  return in;
}

// The expected form of a derived ID: the prefix, then the hex of the first eight bytes of the
// SHA-256 of `text`.
std::string hashed(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + base::HexEncode(base::Sha256(text).substr(0, 8));
}

TEST(AgentID, JoinsWithFallbacks) {
  // Blank or empty parts get fallbacks, and surrounding spaces are trimmed before joining with
  // slashes.
  EXPECT_EQ(BuildAgentID("", "jail", " "), "unknown-system/jail/unknown-instance");
  EXPECT_EQ(BuildAgentID(" h1 ", "jail", "i1"), "h1/jail/i1");
}

TEST(HostID, Sources) {
  FakeHost host;
  // /etc/hostid placeholder in upper case is unusable; the name hash follows.
  host.files["/etc/hostid"] = "4C4C4544-0000-2010-8020-80C04F202020\n";
  // The name hash covers the hostname behind a fixed tag.
  EXPECT_EQ(DetectHostID("web1", host.hooks()), hashed("host-", "tarnwick-host:web1"));
  // A usable file is trimmed, its letter case kept.
  host.files["/etc/hostid"] = "ABCDEF01-2345-6789-ABCD-EF0123456789\n";
  EXPECT_EQ(DetectHostID("web1", host.hooks()), "ABCDEF01-2345-6789-ABCD-EF0123456789");
  // Then the platform uuid, unless it is a known bad value.
  host.files.clear();
  // The trailing newline is trimmed from the platform uuid.
  host.host_uuid = std::string("1234abcd-0000-1111-2222-333344445555\n");
  EXPECT_EQ(DetectHostID("web1", host.hooks()), "1234abcd-0000-1111-2222-333344445555");
  // This uuid is rejected, so the name hash is used again.
  host.host_uuid = std::string("1234abcd-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(DetectHostID("web1", host.hooks()), hashed("host-", "tarnwick-host:web1"));
}

TEST(HostID, InsideAJailHashesTheParentUUID) {
  FakeHost host;
  host.jailed = "1";
  host.host_uuid = std::string("00000000-0000-0000-0000-000000000000");
  // The given parent uuid counts as unset: the log quotes it as empty, and the hashed text has
  // nothing between its two colons.
  EXPECT_EQ(DetectHostID("web1", host.hooks()), hashed("jail-", "tarnwick-jail::web1"));
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_THAT(host.logs[0], HasSubstr("agent: WARNING parent kern.hostuuid \"\" is unset"));
  EXPECT_THAT(host.logs[0], HasSubstr("(hostname=\"web1\")"));
}

// A loopback listener advertises its own address, reports source "loopback", and logs one warning.
// The system ID defaults to the host ID, and the agent ID joins host, service and the instance
// hook's ID.
TEST(Identity, DefaultsOnLoopback) {
  FakeHost host;
  IdentityInput in = MakeInput([&](IdentityInput& i) {
    i.service = "jail";
    i.version = "0.2.20261004.4";
    i.listen = "127.0.0.1:9742";
  });
  Identity id = BuildIdentity(in, host.hooks());
  EXPECT_EQ(id.endpoint, "http://127.0.0.1:9742/mcp/sse");
  EXPECT_EQ(id.mcp_stream_path, "/mcp");
  EXPECT_EQ(id.stream_endpoint, "http://127.0.0.1:9742/mcp");
  EXPECT_EQ(id.advertise_source, "loopback");
  EXPECT_EQ(id.system_id, id.host_id);
  EXPECT_EQ(id.agent_id, id.host_id + "/jail/0190000000000aaaaaaaaaaaaaaaa");
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_THAT(host.logs[0], HasSubstr("accepts connections only from this host"));
  EXPECT_EQ(id.labels.at("systemId"), id.host_id);
}

TEST(Identity, DerivedEndpointsOfAnHttpsListenerSayHttps) {
  FakeHost host;
  IdentityInput in = MakeInput([&](IdentityInput& i) { i.service = "jail"; i.listen = "10.0.0.5:9742"; i.tls = true; });
  Identity id = BuildIdentity(in, host.hooks());
  EXPECT_EQ(id.endpoint, "https://10.0.0.5:9742/mcp/sse");
  EXPECT_EQ(id.stream_endpoint, "https://10.0.0.5:9742/mcp");
  // A configured endpoint is advertised as written, whatever the listener.
  in.endpoint = "http://proxy.example/mcp/sse";
  id = BuildIdentity(in, host.hooks());
  EXPECT_EQ(id.endpoint, "http://proxy.example/mcp/sse");
  EXPECT_EQ(id.stream_endpoint, "http://proxy.example/mcp");
  // One written without a scheme is kept as written; the stream endpoint
  // derived from it takes the listener's scheme.
  in.endpoint = "127.0.0.1:24005/mcp/sse";
  id = BuildIdentity(in, host.hooks());
  EXPECT_EQ(id.endpoint, "127.0.0.1:24005/mcp/sse");
  // The derived stream endpoint takes its scheme from the listener's tls flag, while the endpoint
  // itself stays schemeless.
  EXPECT_EQ(id.stream_endpoint, "https://127.0.0.1:24005/mcp");
  in.tls = false;
  EXPECT_EQ(BuildIdentity(in, host.hooks()).stream_endpoint, "http://127.0.0.1:24005/mcp");
}

// A port left to the system is advertised once the listener has it: not
// before (no ":0" anywhere, no warning naming one), and then as the port
// the listener got, on the host as configured.
TEST(Identity, APortLeftToTheSystemIsAdvertisedOnceBound) {
  struct Case {
    std::string listen, fqdn, endpoint;
    std::string bound_listen, bound_endpoint, bound_stream, source;
    // How many lines BoundTo logs; in each case BuildIdentity itself logs none.
    size_t warnings;  // once bound
  };
  const Case cases[] = {
      {"127.0.0.1:0", "", "", "127.0.0.1:41234", "http://127.0.0.1:41234/mcp/sse", "http://127.0.0.1:41234/mcp",
       "loopback", 1},
      {"[::1]:", "", "", "[::1]:41234", "http://[::1]:41234/mcp/sse", "http://[::1]:41234/mcp", "loopback", 1},
      {":0", "jail1.example.org", "", ":41234", "http://jail1.example.org:41234/mcp/sse",
       "http://jail1.example.org:41234/mcp", "fqdn", 0},
      {"0.0.0.0:0", "", "", "0.0.0.0:41234", "http://127.0.0.1:41234/mcp/sse", "http://127.0.0.1:41234/mcp",
       "loopback", 1},
      {"10.0.0.5:0", "", "", "10.0.0.5:41234", "http://10.0.0.5:41234/mcp/sse", "http://10.0.0.5:41234/mcp",
       "listen", 0},
      // A configured endpoint stays what it says; the listen address
      // still reports the port.
      {"127.0.0.1:0", "", "https://proxy.example/mcp/sse", "127.0.0.1:41234", "https://proxy.example/mcp/sse",
       "https://proxy.example/mcp", "configured", 0},
  };
  for (const Case& c : cases) {
    FakeHost host;
    IdentityInput in = MakeInput([&](IdentityInput& i) {
      i.service = "jail";
      i.listen = c.listen;
      i.fqdn = c.fqdn;
      i.endpoint = c.endpoint;
    });
    // Port 0 and an empty port both count as left to the system.
    EXPECT_TRUE(ChoosesPort(c.listen)) << c.listen;
    Identity id = BuildIdentity(in, host.hooks());
    EXPECT_EQ(id.listen, c.listen);
    // Before binding, no endpoint is advertised unless one was configured.
    EXPECT_EQ(id.endpoint, c.endpoint) << c.listen;
    EXPECT_TRUE(host.logs.empty()) << c.listen << ": " << (host.logs.empty() ? "" : host.logs[0]);
    Identity bound = BoundTo(id, in, "41234", host.hooks());
    EXPECT_EQ(bound.listen, c.bound_listen) << c.listen;
    EXPECT_EQ(bound.endpoint, c.bound_endpoint) << c.listen;
    EXPECT_EQ(bound.stream_endpoint, c.bound_stream) << c.listen;
    EXPECT_EQ(bound.advertise_source, c.source) << c.listen;
    ASSERT_EQ(host.logs.size(), c.warnings) << c.listen;
    if (c.warnings) {
      EXPECT_THAT(host.logs[0], HasSubstr("41234")) << c.listen;
    }
    // Binding never changes the agent ID.
    EXPECT_EQ(bound.agent_id, id.agent_id);
  }
  // A port that was named stays as it is.
  FakeHost host;
  IdentityInput in = MakeInput([](IdentityInput& i) {
    i.service = "jail";
    i.listen = "127.0.0.1:9742";
  });
  EXPECT_FALSE(ChoosesPort(in.listen));
  Identity id = BuildIdentity(in, host.hooks());
  Identity bound = BoundTo(id, in, "9742", host.hooks());
  EXPECT_EQ(bound.listen, "127.0.0.1:9742");
  EXPECT_EQ(bound.endpoint, "http://127.0.0.1:9742/mcp/sse");
  // The named loopback port warned when built, and BoundTo added nothing.
  EXPECT_EQ(host.logs.size(), 1u);  // warned once, when built
}

TEST(Identity, ConfiguredHostIDIsTrimmedEverywhere) {
  FakeHost host;
  // The configured hostId label is overwritten with the trimmed host ID.
  std::map<std::string, std::string> labels = {{"hostId", "other"}, {"team", "a"}};
  IdentityInput in = MakeInput([&](IdentityInput& i) {
    i.service = "jail";
    i.host_id = "  h-1 ";
    i.listen = "10.0.0.5:9742";
    // Passed by pointer, so BuildIdentity writes systemId and hostId into the caller's map as
    // well.
    i.labels = &labels;
  });
  Identity id = BuildIdentity(in, host.hooks());
  EXPECT_EQ(id.host_id, "h-1");
  EXPECT_EQ(id.labels.at("hostId"), "h-1");
  EXPECT_EQ(labels.at("systemId"), "h-1");  // the caller's map gains the keys
  EXPECT_EQ(id.advertise_source, "listen");
  EXPECT_EQ(id.endpoint, "http://10.0.0.5:9742/mcp/sse");
}

TEST(Identity, WildcardBindAdvertisesByFQDNClass) {
  struct Case {
    std::string listen, fqdn, hostname;
    std::map<std::string, base::Result<std::vector<std::string>>> dns;
    std::string endpoint, source;
  };
  // A given FQDN is trusted as "fqdn". A hostname resolving to a non-local address is
  // "fqdn-unverified", and one resolving to a local address is "fqdn". A name that fails to
  // resolve, "localhost", or a dotless name falls back to loopback.
  std::vector<Case> cases = {
      {":9742", "jail1.example.org", "", {}, "http://jail1.example.org:9742/mcp/sse", "fqdn"},
      {"0.0.0.0:9742", "", "jail1.example.org",
       {{"jail1.example.org", std::vector<std::string>{"198.51.100.7"}}},
       "http://jail1.example.org:9742/mcp/sse", "fqdn-unverified"},
      {"[::]:9742", "", "jail1.example.org",
       {{"jail1.example.org", std::vector<std::string>{"192.0.2.10"}}},
       "http://jail1.example.org:9742/mcp/sse", "fqdn"},
      {"0.0.0.0:9742", "", "gone.example.org", {}, "http://127.0.0.1:9742/mcp/sse", "loopback"},
      {":9742", "localhost", "", {}, "http://127.0.0.1:9742/mcp/sse", "loopback"},
      {":9742", "nodot", "", {}, "http://127.0.0.1:9742/mcp/sse", "loopback"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.dns = c.dns;
    IdentityInput in = MakeInput([&](IdentityInput& i) {
      i.service = "jail";
      i.hostname = c.hostname;
      i.fqdn = c.fqdn;
      i.listen = c.listen;
    });
    Identity id = BuildIdentity(in, host.hooks());
    EXPECT_EQ(id.endpoint, c.endpoint) << c.listen << " " << c.fqdn << c.hostname;
    EXPECT_EQ(id.advertise_source, c.source) << c.listen << " " << c.fqdn << c.hostname;
    // Each loopback fallback logs exactly one warning.
    if (c.source == "loopback") {
      ASSERT_EQ(host.logs.size(), 1u);
      EXPECT_THAT(host.logs[0], HasSubstr("falls back to loopback"));
    }
  }
}

TEST(Identity, NameLookupsShareOneDeadlineOnTheClockGiven) {
  FakeHost host;
  host.dns = {{"jail1.example.org", std::vector<std::string>{"198.51.100.7"}}};
  IdentityInput in = MakeInput([](IdentityInput& i) {
    i.service = "jail";
    i.hostname = "jail1.example.org";
    i.listen = "0.0.0.0:9742";
  });
  (void)BuildIdentity(in, host.hooks());
  ASSERT_FALSE(host.lookup_deadlines.empty());
  // Every lookup gets steady_now plus 1000 ms: one deadline taken once from the steady hook and
  // shared.
  for (Deadline d : host.lookup_deadlines) EXPECT_EQ(d, host.steady_now + std::chrono::milliseconds(1000));
}

TEST(Identity, ConfiguredEndpointDerivesTheStreamEndpoint) {
  struct Case {
    std::string endpoint, stream_endpoint, stream_path;
    bool warns;
  };
  // An endpoint ending in /mcp/sse drops /sse, and a bare host gains /mcp. One already ending in
  // /mcp is kept. Any other path gives no stream endpoint, an empty path and one warning. A
  // schemeless endpoint takes http from the listener.
  std::vector<Case> cases = {
      {"https://fleet.example.org/agent/mcp/sse", "https://fleet.example.org/agent/mcp", "/mcp", false},
      {"https://fleet.example.org", "https://fleet.example.org/mcp", "/mcp", false},
      {"https://fleet.example.org/agent/mcp", "https://fleet.example.org/agent/mcp", "/mcp", false},
      {"https://fleet.example.org/elsewhere", "", "", true},
      {"fleet.example.org:9742/mcp/sse", "http://fleet.example.org:9742/mcp", "/mcp", false},
  };
  for (const Case& c : cases) {
    FakeHost host;
    IdentityInput in = MakeInput([&](IdentityInput& i) {
      i.service = "jail";
      i.listen = "127.0.0.1:9742";
      i.endpoint = c.endpoint;
    });
    Identity id = BuildIdentity(in, host.hooks());
    EXPECT_EQ(id.advertise_source, "configured");
    EXPECT_EQ(id.endpoint, c.endpoint);
    EXPECT_EQ(id.stream_endpoint, c.stream_endpoint) << c.endpoint;
    EXPECT_EQ(id.mcp_stream_path, c.stream_path) << c.endpoint;
    EXPECT_EQ(host.logs.size(), c.warns ? 1u : 0u) << c.endpoint;
  }
}

TEST(Identity, SearchDomainsLastLineWins) {
  FakeHost host;
  // Only the last search line counts. Text after # or ; is ignored, a trailing dot is trimmed, and
  // a lone "." is dropped.
  host.files["/etc/resolv.conf"] =
      "domain first.example\nsearch a.example b.example # comment\nsearch c.example. . ; x\nnameserver 1.1.1.1\n";
  Hooks hooks = host.hooks();
  EXPECT_EQ(detail::ResolvSearchDomains(hooks), std::vector<std::string>{"c.example"});
  // A dotless hostname gains the search domain.
  EXPECT_EQ(detail::FqdnCandidates("web1", hooks), std::vector<std::string>{"web1.c.example"});
  // A dotted name only loses its trailing dot; search domains are not appended to it.
  EXPECT_EQ(detail::FqdnCandidates("web1.example.org.", hooks), std::vector<std::string>{"web1.example.org"});
}

TEST(Identity, LocalAddressesCompareCanonically) {
  FakeHost host;
  // "::0001" matches the local "::1/128" once parsed, and one match is enough.
  EXPECT_TRUE(detail::AddrsIncludeLocal({"203.0.113.1", "::0001"}, host.hooks()));
  // An unparsable entry is not an error; it just does not match.
  EXPECT_FALSE(detail::AddrsIncludeLocal({"203.0.113.1", "not-an-ip"}, host.hooks()));
}

TEST(Identity, JSONOmitsEmptyResourcesAndSortsLabels) {
  FakeHost host;
  IdentityInput in = MakeInput([&](IdentityInput& i) {
    i.service = "jail";
    i.version = "v";
    i.listen = "127.0.0.1:9742";
  });
  Identity id = BuildIdentity(in, host.hooks());
  std::string json = base::json::Write(id.ToJson());
  // Empty resources are omitted, and hostId is the first label key because labels are written
  // sorted.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\"resources\"")));
  EXPECT_THAT(json, HasSubstr("\"resourceKinds\":[\"jail\"]"));
  EXPECT_THAT(json, HasSubstr("\"labels\":{\"hostId\":"));
  id.resources.counts["jail"] = 2;
  // Once a count exists, resources appears, with no report time since none was set.
  EXPECT_THAT(base::json::Write(id.ToJson()), HasSubstr("\"resources\":{\"counts\":{\"jail\":2}}"));
}

TEST(Identity, LoopbackHosts) {
  for (const char* h :
       {"localhost", "[::1]", "127.8.0.1", "x.localhost", "LOCALHOST.localdomain", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(detail::IsLoopbackHost(h)) << h;
  }
  // Wildcard addresses and the empty host are not loopback.
  for (const char* h : {"", "0.0.0.0", "::", "example.org", "10.0.0.1"}) EXPECT_FALSE(detail::IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace tarnwick::agent
