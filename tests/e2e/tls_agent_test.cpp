// The agent behind TLS, as a client that follows what it advertises sees
// it: endpoints that say https://, and a refusal that names its scheme on
// HTTP/2 as on HTTP/1.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/agent_harness.h"
#include "e2e/h2_client.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "e2e-tls-token-0123456789";

std::string Call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})";
}

// Where the agent takes its certificate and key from.
enum class PairFrom { kConfiguration, kEnvironment };

// The agent with a self-signed pair from its configuration (or from
// TARNWICK_TLS_CERT and TARNWICK_TLS_KEY), on a port of its own; `env`
// besides.
struct TlsAgent : ScratchAgent {
  explicit TlsAgent(std::map<std::string, std::string> env = {}, PairFrom from = PairFrom::kConfiguration)
      : ScratchAgent("tls") {
    auto [cert, key] = MakeSelfSignedPair(dir);
    std::string tls;
    if (from == PairFrom::kConfiguration) {
      tls = R"(,"tlsCert":")" + cert + R"(","tlsKey":")" + key + "\"";
    } else {
      env["TARNWICK_TLS_CERT"] = cert;
      env["TARNWICK_TLS_KEY"] = key;
    }
    Start(kToken, R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":"off")" + tls + "}}",
          std::move(env));
  }
};

// Listening on port 0, the agent advertises and logs the port it got, with
// https whether its pair comes from the configuration or the environment.
TEST(TlsAgent, DerivedEndpointsSayHttpsAndThePortGot) {
  for (PairFrom from : {PairFrom::kConfiguration, PairFrom::kEnvironment}) {
    SCOPED_TRACE(from == PairFrom::kConfiguration ? "pair in the configuration" : "pair in the environment");
    TlsAgent a({}, from);
    ASSERT_GT(a.port, 0) << a.process->Log();
    const std::string at = "127.0.0.1:" + std::to_string(a.port);
    EXPECT_THAT(a.process->Log(), HasSubstr(" listen=" + at + " endpoint=https://" + at + "/mcp/sse\n"));
    EXPECT_THAT(a.process->Log(), Not(HasSubstr(":0/"))) << a.process->Log();
    H2Client conn(a.port, kToken);
    ASSERT_TRUE(conn.ok());
    int32_t id = conn.Submit("POST", "/mcp/message", Call(1, "agent.identity"));
    int32_t init = conn.Submit("POST", "/mcp",
                               R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":)"
                               R"("2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    ASSERT_TRUE(conn.WaitAll({id, init}));
    const std::string& body = conn.answer(id).body;
    EXPECT_THAT(body, HasSubstr(R"(\"listen\":\")" + at + R"(\")")) << body;
    EXPECT_THAT(body, HasSubstr(R"(\"endpoint\":\"https://)" + at + R"(/mcp/sse\")")) << body;
    EXPECT_THAT(body, HasSubstr(R"(\"streamEndpoint\":\"https://)" + at + R"(/mcp\")")) << body;
    const std::string& info = conn.answer(init).body;
    EXPECT_THAT(info, HasSubstr(R"("streamEndpoint":"https://)" + at + R"(/mcp")")) << info;
    EXPECT_THAT(info, HasSubstr(R"("listen":")" + at + R"(")")) << info;
  }
}

TEST(TlsAgent, RefusalOverHttp2NamesTheBearerScheme) {
  TlsAgent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  H2Client conn(a.port, "");
  ASSERT_TRUE(conn.ok());
  std::vector<int32_t> ids = {conn.Submit("POST", "/mcp", Call(1, "agent.ping")),
                              conn.Submit("POST", "/mcp/message", Call(2, "agent.ping"))};
  ASSERT_TRUE(conn.WaitAll(ids));
  for (int32_t id : ids) {
    const auto& got = conn.answer(id);
    EXPECT_EQ(got.status, 401) << id;
    EXPECT_EQ(got.headers.count("www-authenticate") ? got.headers.at("www-authenticate") : "", "Bearer") << id;
    EXPECT_EQ(got.body, "{\"error\":\"unauthorized\"}\n") << id;
  }
}

// Streams the agent does not admit, or whose path takes no body, each with
// a body of a declared 1 MiB that stalls after 200 KiB, within the stream's
// window: every one is answered from its head, and no body is kept while
// the clients stall or after they leave. Held, the bodies would take
// 80 MiB.
TEST(TlsAgent, StalledBodiesOfStreamsDecidedOnTheirHeadAreNeverKept) {
  TlsAgent a(MemoryMeasuredEnv());
  ASSERT_GT(a.port, 0) << a.process->Log();
  for (int i = 0; i < 3; ++i) {
    H2Client warm(a.port, kToken);
    ASSERT_TRUE(warm.ok());
    int32_t id = warm.Submit("GET", "/healthz", "");
    ASSERT_TRUE(warm.WaitAll({id}));
  }
  const size_t idle = ResidentKiB(a.process->pid());
  ASSERT_GT(idle, 0u);
  struct Case {
    const char* name;
    const char* token;
    const char* method;
    const char* path;
    std::map<std::string, std::string> extra;
    int status;
  };
  const Case cases[] = {
      {"no token", "", "POST", "/mcp", {}, 401},
      {"a wrong token", "not-the-token", "POST", "/mcp/message", {}, 401},
      {"an origin not allowed", kToken, "POST", "/mcp", {{"origin", "https://elsewhere.example"}}, 403},
      {"the health probe", "", "GET", "/healthz", {}, 200},
  };
  constexpr int kStreams = 100;
  constexpr size_t kBoundKiB = 8 * 1024;
  const std::string body(200 * 1024, ' ');
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::vector<int32_t>> ids;
  for (const auto& c : cases) {
    std::map<std::string, std::string> extra = c.extra;
    extra["content-length"] = "1048576";
    clients.push_back(std::make_unique<H2Client>(a.port, c.token));
    ASSERT_TRUE(clients.back()->ok()) << c.name;
    ids.emplace_back();
    for (int i = 0; i < kStreams; ++i) {
      ids.back().push_back(clients.back()->Submit(c.method, c.path, body, extra, true));
    }
  }
  size_t during = 0;
  for (size_t k = 0; k < clients.size() && !HasFailure(); ++k) {
    EXPECT_TRUE(clients[k]->WaitAll(ids[k])) << cases[k].name << ": not all answered";
    for (int32_t id : ids[k]) {
      EXPECT_EQ(clients[k]->answer(id).status, cases[k].status) << cases[k].name;
      if (HasFailure()) break;
    }
    during = std::max(during, ResidentKiB(a.process->pid()));
  }
  during = std::max(during, ResidentKiB(a.process->pid()));
  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after = ResidentKiB(a.process->pid());
  EXPECT_LT(during, idle + kBoundKiB) << "idle " << idle << " KiB, during " << during << " KiB";
  EXPECT_LT(after, idle + kBoundKiB) << "idle " << idle << " KiB, after " << after << " KiB";
  H2Client again(a.port, kToken);
  ASSERT_TRUE(again.ok());
  int32_t id = again.Submit("GET", "/healthz", "");
  ASSERT_TRUE(again.WaitAll({id}));
  EXPECT_EQ(again.answer(id).status, 200);
}

}  // namespace
}  // namespace tarnwick::e2e
