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

constexpr char kToken[] = "e2e-tls-token-0123456789";

std::string Call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})";
}

// The agent with a self-signed pair from its configuration, on a port of
// its own.
struct TlsAgent : ScratchAgent {
  TlsAgent() : ScratchAgent("tls") {
    auto [cert, key] = MakeSelfSignedPair(dir);
    Start(kToken, R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":"off","tlsCert":")" + cert +
                      R"(","tlsKey":")" + key + "\"}}");
  }
};

TEST(TlsAgent, DerivedEndpointsSayHttps) {
  TlsAgent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  EXPECT_THAT(a.process->Log(), HasSubstr(" endpoint=https://127.0.0.1:0/mcp/sse\n"));
  H2Client conn(a.port, kToken);
  ASSERT_TRUE(conn.ok());
  int32_t id = conn.Submit("POST", "/mcp/message", Call(1, "agent.identity"));
  ASSERT_TRUE(conn.WaitAll({id}));
  const std::string& body = conn.answer(id).body;
  EXPECT_THAT(body, HasSubstr(R"(\"endpoint\":\"https://127.0.0.1:0/mcp/sse\")")) << body;
  EXPECT_THAT(body, HasSubstr(R"(\"streamEndpoint\":\"https://127.0.0.1:0/mcp\")")) << body;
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

}  // namespace
}  // namespace tarnwick::e2e
