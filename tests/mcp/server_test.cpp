/*
 * Tests the server's setup rules: the stream and message paths derived from the configured path,
 * path validation, the warning when the streamable transport is turned off, and the rule that only
 * loopback addresses may listen without TLS. It also covers shutdown before and after listening,
 * and closing the server's parts, which ends sessions and turns later tool calls into errors. The
 * last test runs in its own network namespace with a rewritten hosts file. There, a name that only
 * looks like loopback is refused after it binds and before the listener is announced.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/time.h"
#include "fixture.h"
#include "mcp/router.h"
#include "testutil/private_host.h"
#include "testutil/temp_dir.h"

namespace tarnwick::mcp {
namespace {

// A server with no validator and no tools, for the path and address rules.
std::unique_ptr<Server> ServerWith(std::string addr, std::string path = "", std::string stream = "",
                                   std::string cert = "", std::string key = "") {
  // Uses the real clock and randomness and an empty registry. An empty path or stream path leaves
  // the default in place, as the checks at 381 and 382 show.
  ServerOptions o;
  o.addr = std::move(addr);
  o.now = base::SystemTime().wall;
  o.steady = base::SystemTime().steady;
  o.random = base::RandomBytes;
  o.path = std::move(path);
  o.stream_path = std::move(stream);
  o.tls_cert_file = std::move(cert);
  o.tls_key_file = std::move(key);
  o.tools = std::make_shared<Registry>();
  return NewServer(std::move(o));
}

using testutil::Fixture;
using testutil::LogCapture;

TEST(Paths, Derived) {
  // StreamPath drops a final "/sse" segment. When that leaves nothing, as for "/sse", or the name
  // only ends in "sse", as for "/asse", it falls back to "/mcp".
  EXPECT_EQ(detail::StreamPath("/mcp/sse"), "/mcp");
  EXPECT_EQ(detail::StreamPath("/sse"), "/mcp");
  EXPECT_EQ(detail::StreamPath("/a/b/sse"), "/a/b");
  EXPECT_EQ(detail::StreamPath("/asse"), "/mcp");
  // MessagePath swaps a final "/sse" segment for "/message" and otherwise appends "/message", so
  // "/x" gives "/x/message".
  EXPECT_EQ(detail::MessagePath("/mcp/sse"), "/mcp/message");
  EXPECT_EQ(detail::MessagePath("/sse"), "/message");
  EXPECT_EQ(detail::MessagePath("/x"), "/x/message");

  auto s = ServerWith("127.0.0.1:0");
  EXPECT_EQ(s->options().path, "/mcp/sse");
  EXPECT_EQ(s->options().stream_path, "/mcp");
  EXPECT_TRUE(s->options().StreamEnabled());
  // Here the path equals the stream path "/mcp", so the streamable transport is off.
  auto same = ServerWith("127.0.0.1:0", "/mcp");
  EXPECT_EQ(same->options().stream_path, "/mcp");
  EXPECT_FALSE(same->options().StreamEnabled());
}

TEST(Paths, Validation) {
  struct Case {
    std::string path, stream, err;
  } cases[] = {
      {"/mcp/sse", "", ""},
      {"mcp/sse", "/mcp", R"(mcp: path "mcp/sse" must begin with /)"},
      {"/mcp sse", "", R"(mcp: path "/mcp sse" must not contain whitespace)"},
      {"/mcp/{x}", "", R"(mcp: path "/mcp/{x}" must not contain wildcard braces)"},
      {"/", "/mcp", R"(mcp: path must not be "/")"},
      {"/mcp/sse/", "/mcp", R"(mcp: path "/mcp/sse/" must not end in / (it would match every subpath))"},
      {"/mcp//sse", "/mcp", R"(mcp: path "/mcp//sse" is not a clean path (e.g. contains // or .))"},
      {"/mcp/./sse", "/mcp", R"(mcp: path "/mcp/./sse" is not a clean path (e.g. contains // or .))"},
      {"/healthz", "/mcp", R"(mcp: path "/healthz" collides with the health endpoint)"},
      {"/x/sse", "/x/message", R"(mcp: streamPath "/x/message" collides with the legacy message endpoint)"},
      {"/x/sse", "/healthz", R"(mcp: streamPath "/healthz" collides with the health endpoint)"},
      {"/x/sse", "x", R"(mcp: streamPath "x" must begin with /)"},
  };
  // An empty expected error means ValidatePaths must return an error with an empty message for
  // that case.
  for (const Case& c : cases) {
    auto s = ServerWith("127.0.0.1:0", c.path, c.stream);
    EXPECT_EQ(ValidatePaths(s->options()).message(), c.err) << c.path;
  }
}

TEST(Paths, StreamDisabledWarns) {
  LogCapture log;
  Fixture f;
  f.opts.path = "/mcp";
  f.opts.stream_path = "/mcp";
  // The warning is logged while the handler is built, so the log is checked right after Handler()
  // returns.
  auto h = f.parts->Handler();
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(log.Has(
      R"(mcp: WARNING streamable HTTP is DISABLED: mcp.path="/mcp" collides with the streamable endpoint, so only the )"
      R"(deprecated 2024-11-05 transport is served. Set mcp.path to "/mcp/sse" (or any /sse path) to enable it.)"));
  f.handler = h.value();
  // GET on /mcp is the older event stream, POST on /mcp its message route.
  EXPECT_EQ(f.Do("DELETE", "/mcp")->status(), 405);
  auto w = f.Do("POST", "/mcp", R"({"id":1,"method":"ping"})");
  EXPECT_EQ(w->body(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  // The older transport's message route sets no session header.
  EXPECT_EQ(w->Get("Mcp-Session-Id"), "");
  EXPECT_EQ(f.Do("POST", "/mcp/message", R"({"id":1,"method":"ping"})")->status(), 200);
  // The older transport's message route decides on the I/O thread too.
  const std::string ping = R"({"id":1,"method":"ping"})";
  testutil::FakeRequest r("POST", "/mcp", ping);
  EXPECT_TRUE(f.parts->ShortRequest(r, ping));
}

TEST(Loopback, TLSRule) {
  const std::string refusal =
      "mcp: refusing to listen on 0.0.0.0:9742 without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.";
  // Checks that the refusal's length follows the rule used at 464, so that addresses whose message
  // is not spelled out can be checked by prefix and length.
  EXPECT_EQ(refusal.size(), 417u + std::string("0.0.0.0:9742").size() - 2);
  struct Case {
    std::string addr, cert, key, err;
  } cases[] = {
      {"0.0.0.0:9742", "", "", refusal},
      {"[::]:9742", "", "", ""},  // filled below
      {"0.0.0.0:9742", "c.pem", "k.pem", ""},
      {"0.0.0.0:9742", "", "k.pem",
       "mcp: listening on 0.0.0.0:9742 needs BOTH a certificate and a key; only one was given"},
      {"[::1]:9742", "", "", ""},
      {"localhost:1", "", "", ""},
      {"127.3.2.1:80", "", "k.pem", "mcp: mcp.tlsKey is set without mcp.tlsCert; set both to serve HTTPS, or neither"},
      {"127.0.0.1:80", "c.pem", "", "mcp: mcp.tlsCert is set without mcp.tlsKey; set both to serve HTTPS, or neither"},
      {"example.com:443", "", "", ""},  // filled below
      {"127.0.0.1", "", "",
       "mcp: cannot parse listen address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
  };
  for (Case& c : cases) {
    base::Error err = RequireTLSOffLoopback(c.addr, c.cert, c.key);
    if (c.addr == "[::]:9742" || c.addr == "example.com:443") {
      EXPECT_EQ(err.message().find("mcp: refusing to listen on " + c.addr + " without TLS.\n"), 0u) << c.addr;
      EXPECT_EQ(err.message().size(), 417u + c.addr.size() - 2);
      continue;
    }
    EXPECT_EQ(err.message(), c.err) << c.addr;
  }
}

TEST(Shutdown, BeforeListenAndRepeated) {
  Fixture f;
  f.opts.addr = "127.0.0.1:0";
  // Shutting down before listening returns no error, and so does a second shutdown.
  EXPECT_FALSE(f.server->Shutdown());
  EXPECT_FALSE(f.server->Shutdown());
  // A later ListenAndServe opens, closes at once and reports nothing.
  EXPECT_FALSE(f.server->ListenAndServe());
}

TEST(Shutdown, ClosingThePartsEndsSessionsAndToolCalls) {
  Fixture f;
  auto s = f.parts->sessions.LookupStream(f.Initialize());
  auto s2 = f.parts->sessions.LookupStream(f.Initialize());
  ASSERT_TRUE(s && s2);
  // Close ends every session opened above. Afterwards a tool call on the message route is answered
  // with the JSON-RPC internal error code rather than being run.
  f.parts->Close();
  EXPECT_TRUE(s->ended());
  EXPECT_TRUE(s2->ended());
  auto call = f.Do("POST", "/mcp/message", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(
      call->body(),
      std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"server is shutting down"}})") + "\n");
}

TEST(ListenAndServe, RefusesBeforeListening) {
  Fixture f;
  f.opts.addr = "0.0.0.0:0";
  // The TLS rule is checked before anything is bound, and so are the paths after Reset at 500.
  EXPECT_EQ(f.server->ListenAndServe().message().find("mcp: refusing to listen on 0.0.0.0:0 without TLS."), 0u);
  f.Reset();
  f.opts.path = "/healthz";
  EXPECT_EQ(f.server->ListenAndServe().message(), R"(mcp: path "/healthz" collides with the health endpoint)");
}

// Brings the loopback interface of a fresh network namespace up and gives it
// `addr` as a second address, which is not a loopback address.
std::string AddLocalAddress(const char* addr) {
  // The datagram socket serves only as a handle for the interface ioctls. No data is sent on it.
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::string("socket: ") + std::strerror(errno);
  ifreq up{};
  // The request is zero-initialized and at most IFNAMSIZ-1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &up) != 0) return std::string("get flags: ") + std::strerror(errno);
  // The loopback interface of a new namespace starts down. Its flags are read first so that
  // setting IFF_UP keeps the other flags.
  up.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &up) != 0) return std::string("set flags: ") + std::strerror(errno);
  ifreq alias{};
  // The "lo:1" alias gets the address, while "lo" keeps its loopback address.
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &in.sin_addr);
  std::memcpy(&alias.ifr_addr, &in, sizeof in);
  // Returns the failing step and errno text, or an empty string on success, so the caller can
  // assert on the string.
  if (::ioctl(s.get(), SIOCSIFADDR, &alias) != 0) return std::string("set address: ") + std::strerror(errno);
  return "";
}

// A name that is loopback by its spelling but resolves elsewhere passes the
// check before listening; the check of where the listener landed refuses it.
TEST(ListenAndServe, RefusesANameThatOnlyLooksLoopback) {
  const std::string root = testutil::MakeTempDir("mcp-hosts");
  EXPECT_TRUE(testutil::RunInPrivateHost(
      root,
      [] {
        // A new network namespace means the added address and bound sockets do not reach the
        // host's network.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(AddLocalAddress("192.0.2.1"), "");
        // The hosts file inside the private root maps the name to the address added at 531.
        std::ofstream("/etc/hosts", std::ios::trunc) << "192.0.2.1 agent.localhost\n";
        Fixture f;
        std::string bound;
        f.opts.addr = "agent.localhost:0";
        // If the listener were announced, its address would be recorded and the server shut down
        // so the test does not hang. An empty bound at 544 shows it never was.
        f.opts.on_listening = [&](const std::string& addr) {
          bound = addr;
          (void)f.server->Shutdown();
        };
        ASSERT_FALSE(RequireTLSOffLoopback(f.opts.addr, "", "")) << "loopback by its spelling";
        base::Error err = f.server->ListenAndServe();
        EXPECT_EQ(err.message().find("mcp: refusing to listen on agent.localhost:0 without TLS."), 0u)
            << err.message();
        EXPECT_EQ(bound, "");
      },
      std::chrono::seconds(10)));
  // Removes the private root after the run, whatever the result.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::mcp
