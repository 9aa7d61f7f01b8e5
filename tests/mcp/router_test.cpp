// The routes: the table, admission before it, the unclean paths, the short
// requests served on the I/O thread, and random requests through them all.
#include "mcp/router.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixture.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using testutil::Fixture;

TEST(Routes, TableAndAdmission) {
  Fixture f;
  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/healthz", false, 200, ""},
      {"HEAD", "/healthz", false, 200, ""},
      {"POST", "/healthz", true, 405, "GET, HEAD"},
      {"PUT", "/mcp", true, 405, "DELETE, GET, HEAD, POST"},
      {"GET", "/unknown", false, 401, ""},
      {"GET", "/unknown", true, 404, ""},
      {"DELETE", "/mcp/sse", true, 405, "GET, HEAD, POST"},
      {"GET", "/console/abc", false, 404, ""},  // no console set
      {"OPTIONS", "/anything", false, 204, ""},
  };
  for (const Case& c : cases) {
    auto w = f.Do(c.method, c.target, "", {}, c.token);
    EXPECT_EQ(w->status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w->Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  auto health = f.Do("GET", "/healthz", "", {{"Origin", "http://evil.example"}}, false);
  EXPECT_EQ(health->body(), R"({"status":"ok"})");
  EXPECT_EQ(health->Get("Content-Type"), "application/json");
  EXPECT_EQ(health->Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(f.Do("GET", "/nope")->body(), "404 page not found\n");
  EXPECT_EQ(f.Do("PUT", "/mcp")->body(), "Method Not Allowed\n");
}

TEST(Routes, UncleanPathsRedirectAfterAdmission) {
  Fixture f;
  f.opts.console = [](http::Request& r, http::ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Write("console " + r.path);
  };
  struct Case {
    std::string method;
    std::string target;
    bool token;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/mcp//sse", true, 301, "/mcp/sse"},
      {"GET", "/mcp/./sse?x=1", true, 301, "/mcp/sse?x=1"},
      {"GET", "/mcp/sse/.", true, 301, "/mcp/sse"},
      {"POST", "/mcp//message", true, 301, "/mcp/message"},
      {"POST", "/mcp//message?sessionId=a", true, 301, "/mcp/message?sessionId=a"},
      {"POST", "/mcp/./", true, 301, "/mcp/"},
      {"DELETE", "//mcp", true, 301, "/mcp"},
      {"PUT", "/mcp//sse", true, 301, "/mcp/sse"},
      {"HEAD", "/mcp/x/../sse", true, 301, "/mcp/sse"},
      {"GET", "/mcp/../healthz", false, 401, ""},  // admission decides on the raw path
      {"POST", "/mcp//message", false, 401, ""},
      {"GET", "/mcp/../healthz", true, 301, "/healthz"},
      {"GET", "/console/../mcp", false, 301, "/mcp"},  // console skips the token, but is never served as /mcp
      {"GET", "/console/..%2Fmcp", false, 301, "/mcp"},
      {"GET", "/console/%2e%2e/mcp", false, 301, "/mcp"},
      {"GET", "/console/a%2Fb", false, 200, ""},  // one segment: the console judges its ticket
      {"GET", "/console/abc", false, 200, ""},
      {"GET", "/mcp%2Fsse", true, 404, ""},
      {"GET", "/%6Dcp/sse?x", true, 200, ""},  // the legacy stream itself, its request already ended
      {"GET", "/mcp/%zz", true, 400, ""},
      {"GET", "/mcp/%", true, 400, ""},
      {"GET", "/healthz/", false, 401, ""},
      {"GET", "/healthz/", true, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testutil::FakeRequest r(c.method, c.target, "{}");
    if (c.token) r.headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
    // A stream ends at once: the request is over before it starts.
    r.ctx->Cancel();
    auto w = f.Do(r);
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(w->Get("Location"), c.location);
    if (c.status == 200 && c.target.starts_with("/%6Dcp")) {
      EXPECT_TRUE(w->body().starts_with("event: endpoint\ndata: /mcp/message?sessionId=")) << w->body();
    }
  }
  EXPECT_EQ(detail::EscapePath("/a b/\\\"<>"), "/a%20b/%5C%22%3C%3E");
  EXPECT_EQ(detail::CleanRequestPath("").value(), "/");
  EXPECT_EQ(detail::CleanRequestPath("a/b/").value(), "/a/b/");
}

// What the HTTP engine may run on its I/O thread: only what never blocks
// it, on either transport. A tool call is short only for a tool marked so;
// with a trail its answer waits for its entry without holding a thread,
// through the transport's later answer, which a notification has not.
TEST(Routes, ShortRequests) {
  Fixture f;
  f.registry->MarkShort("echo");
  f.registry->RegisterDeferred("wait", "", nullptr,
                               [](const RequestContext&, const json::Value&, std::shared_ptr<ToolCompletion>) {});
  f.registry->MarkShort("wait");
  struct Case {
    std::string method, path, body;
    bool want;
  } cases[] = {
      {"OPTIONS", "/anything", "", true},
      {"GET", "/healthz", "", true},
      {"GET", "/mcp", "", false},  // an event stream
      {"POST", "/mcp", R"({"id":1,"method":"ping"})", true},
      {"POST", "/mcp", R"({"id":1,"method":"initialize"})", true},
      {"POST", "/mcp", R"({"method":"notifications/initialized"})", true},
      {"POST", "/mcp", R"({"id":1,"method":"tools/list"})", true},
      {"POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})", true},  // audited later
      {"POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"wait"}})", true},  // audited later
      {"POST", "/mcp", R"({"method":"tools/call","params":{"name":"echo"}})", false},  // nowhere to answer later
      {"POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"fail"}})", false},  // not short
      {"POST", "/mcp", R"({"id":1,"method":"Ping"})", false},
      {"POST", "/mcp", "{", true},  // refused from memory: "invalid json"
      {"POST", "/mcp/message", R"({"id":1,"method":"ping"})", true},  // a copy to a stream never waits
      {"POST", "/mcp/message", R"({"id":1,"method":"tools/call","params":{"name":"wait"}})", true},
      {"POST", "/mcp/message", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})", true},
      {"POST", "/mcp/message", R"({"method":"tools/call","params":{"name":"wait"}})", true},
      {"POST", "/mcp/message", R"({"id":1,"method":"tools/call","params":{"name":"fail"}})", false},
      {"POST", "/mcp/message", "[]", true},  // refused from memory: "invalid json"
      {"POST", "/mcp/sse", R"({"id":1,"method":"tools/call","params":{"name":"wait"}})", true},
      {"POST", "/mcp/other", R"({"id":1,"method":"ping"})", false},
  };
  for (const Case& c : cases) {
    testutil::FakeRequest r(c.method, c.path, c.body);
    EXPECT_EQ(f.parts->ShortRequest(r, c.body), c.want) << c.method << " " << c.path << " " << c.body;
  }
  f.Reset();
  f.opts.audit = nullptr;
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  testutil::FakeRequest r("POST", "/mcp", call);
  EXPECT_TRUE(f.parts->ShortRequest(r, call));
  const std::string other = R"({"id":1,"method":"tools/call","params":{"name":"fail"}})";
  EXPECT_FALSE(f.parts->ShortRequest(r, other));
  const std::string nameless = R"({"id":1,"method":"tools/call","params":{}})";
  EXPECT_FALSE(f.parts->ShortRequest(r, nameless));
}

// The message parsed when the engine asked whether the request is short
// goes on with the request to its handler, which does not parse it again.
TEST(Routes, TheShortCheckHandsItsMessageToTheHandler) {
  Fixture f;
  std::string sid = f.Initialize();
  // Both transports' message paths.
  for (std::string path : {"/mcp", "/mcp/message"}) {
    testutil::FakeRequest r("POST", path, R"({"id":1,"method":"ping"})");
    r.headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
    r.headers.Set("Mcp-Session-Id", sid);
    ASSERT_TRUE(f.parts->ShortRequest(r, r.body)) << path;
    r.body = R"({"id":2,"method":"ping"})";  // what the handler reads now is not parsed
    EXPECT_EQ(f.Do(r)->body(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n") << path;
    // A body of another length is not the one that was parsed.
    r.body = R"({"id":22,"method":"ping"})";
    EXPECT_EQ(f.Do(r)->body(), "{\"jsonrpc\":\"2.0\",\"id\":22,\"result\":{\"ok\":true}}\n") << path;
  }
}

// Random paths, headers and bodies through admission, routing and both
// transports: every request gets an answer and nothing crashes.
TEST(Robustness, RandomRequestsGetAnswers) {
  Fixture f;
  std::string sid = f.Initialize();
  std::mt19937 rng(20261212);
  static constexpr char kChars[] = "/.%2fF5cC{}[]\":,0123456789abcdefmsp?=& \t\r\n\\\x00\xff\xc3\xa9";
  const std::string alphabet(kChars, sizeof kChars - 1);
  auto pick = [&](size_t n) {
    std::string s;
    std::uniform_int_distribution<size_t> len(0, n), ch(0, alphabet.size() - 1);
    for (size_t i = len(rng); i > 0; --i) s.push_back(alphabet[ch(rng)]);
    return s;
  };
  const std::string bodies[] = {"",
                                "{",
                                "[]",
                                "null",
                                R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":)",
                                R"({"id":[],"method":"initialize","params":{"protocolVersion":{}}})"};
  const char* methods[] = {"GET", "POST", "DELETE", "PUT", "OPTIONS", "HEAD"};
  const char* prefixes[] = {"/mcp", "/mcp/sse", "/mcp/message", "/healthz", "/console/", ""};
  for (int i = 0; i < 3000; ++i) {
    std::string path = std::string(prefixes[i % 6]) + pick(12);
    if (path.find("sse") != std::string::npos || path.empty()) continue;  // streams would stay open
    std::string body = bodies[i % 6] + pick(20);
    testutil::FakeRequest r(methods[i % 6], path, body);
    if (i % 3) r.headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
    if (i % 4 == 0) r.headers.Set("Origin", pick(15));
    bool reads = r.method == "GET" || r.method == "HEAD";  // a known session would open a stream
    if (i % 5 == 0 && !reads) r.headers.Set("Mcp-Session-Id", i % 10 ? sid : pick(10));
    if (i % 7 == 0) r.headers.Set("Accept", pick(8));
    auto w = f.Do(r);
    EXPECT_NE(w->status(), 0) << methods[i % 6] << " " << path;
  }
  for (int i = 0; i < 3000; ++i) {
    std::string text = bodies[i % 6] + pick(30);
    (void)DecodeRequest(text);
    (void)detail::CleanRequestPath(text);
  }
}

}  // namespace
}  // namespace tarnwick::mcp
