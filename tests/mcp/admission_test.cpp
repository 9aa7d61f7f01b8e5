/*
 * Tests request admission for the MCP server. It covers pulling the bearer token out of an
 * `Authorization` header, refusing bad tokens with 401, and carrying the caller record into audit
 * entries. It also covers judging `Origin` headers against loopback or a configured list, the CORS
 * headers on answers and preflights, and keeping the verdict given on a request's head for the
 * whole request. Requests are built as `FakeRequest` and run through the `Fixture`'s server with
 * `Do`. Tests that change options call `Reset` before the next request.
 */
#include "mcp/admission.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using testutil::FakeRequest;
using testutil::Fixture;

// The scheme word is matched in any case and the spaces around it are dropped. A header with
// another scheme, or with nothing after `Bearer`, comes back trimmed but otherwise whole. For
// example, `"Bearer "` gives `"Bearer"`.
TEST(Admission, BearerFromAuthorization) {
  EXPECT_EQ(BearerFromAuthorization("Bearer abc"), "abc");
  EXPECT_EQ(BearerFromAuthorization("bearer abc"), "abc");
  EXPECT_EQ(BearerFromAuthorization("BEARER   abc  "), "abc");
  EXPECT_EQ(BearerFromAuthorization("  abc "), "abc");
  EXPECT_EQ(BearerFromAuthorization("Basic abc"), "Basic abc");
  EXPECT_EQ(BearerFromAuthorization("Bearer"), "Bearer");
  EXPECT_EQ(BearerFromAuthorization("Bearer "), "Bearer");
  EXPECT_EQ(BearerFromAuthorization(""), "");
}

TEST(Admission, TokensAndCallerRecord) {
  Fixture f;
  std::string tok(testutil::kToken);
  std::vector<std::string> admitted = {"Bearer " + tok, "bearer " + tok, "BEARER " + tok, "BeArEr " + tok,
                                       "Bearer   " + tok + "  ", tok};
  for (const std::string& h : admitted) {
    FakeRequest r("POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})");
    r.headers.Set("Authorization", h);
    r.remote_addr = "[2001:db8::1]:5555";
    // A 400 here shows the request got past admission and failed later, because it carries no
    // `Mcp-Session-Id`.
    EXPECT_EQ(f.Do(r)->status(), 400) << h;  // past admission: no session header
  }
  // These refusals are another scheme, a bare scheme, an empty header (left unset), and the valid
  // token with a prefix glued on.
  for (const std::string& h : {"Basic " + tok, std::string("Bearer"), std::string(""), "Bearer x" + tok}) {
    FakeRequest r("GET", "/mcp/sse");
    if (!h.empty()) r.headers.Set("Authorization", h);
    auto w = f.Do(r);
    EXPECT_EQ(w->status(), 401) << h;
    EXPECT_EQ(w->body(), "{\"error\":\"unauthorized\"}\n");
    EXPECT_EQ(w->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w->Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w->Get("WWW-Authenticate"), "Bearer");
  }

  // The caller record reaches the audit entry the same for every spelling.
  std::string sid = f.Initialize();
  for (const std::string& h : {"bearer " + tok, "  " + tok + " "}) {
    FakeRequest r("POST", "/mcp", R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
    r.headers.Set("Authorization", h);
    r.headers.Set("Mcp-Session-Id", sid);
    r.remote_addr = "[2001:db8::1]:5555";
    EXPECT_EQ(f.Do(r)->status(), 200);
  }
  // Two calls with differently spelled headers give two entries that carry the same key id.
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.actor.api_key_id, "tarnwick_ab12");
    EXPECT_EQ(e.actor.service_name, "bearer-token");
    // The source IP is `remote_addr` with the brackets and the port removed.
    EXPECT_EQ(e.actor.source_ip, "2001:db8::1");
  }
}

TEST(Admission, NoValidatorAdmitsNothing) {
  Fixture f;
  // Without a validator no token is accepted: the route gives 401 and `Admit` refuses even an
  // empty token.
  f.opts.validator = nullptr;
  EXPECT_EQ(f.Do("GET", "/mcp/sse")->status(), 401);
  EXPECT_FALSE(f.parts->admission.Admit(""));
}

TEST(Admission, OriginsAndCORS) {
  Fixture f;
  // Asks `OriginOK` directly, with a bare request that carries only the `Origin` header.
  auto origin = [&](std::string o) {
    FakeRequest r("GET", "/x");
    r.headers.Set("Origin", o);
    return f.parts->admission.OriginOK(r);
  };
  for (std::string o : {"http://localhost", "https://localhost:8443", "http://LOCALHOST:1", "http://127.0.0.1:3000",
                        "http://[::1]:80", "chrome-extension://localhost", "http://user@localhost"}) {
    EXPECT_TRUE(origin(o)) << o;
  }
  // These are refused: lookalike suffixes, subdomains of localhost, other 127 addresses, the
  // literal `"null"`, a host with no scheme, a non-numeric port, an unclosed bracket and a control
  // character.
  for (std::string o : {"http://127.0.0.1.evil.com", "http://a.localhost", "http://127.0.0.2", "null", "localhost",
                        "http://localhost:x", "http://evil.com", "http://[::1", "http://local\thost"}) {
    EXPECT_FALSE(origin(o)) << o;
  }
  f.Reset();
  // A configured origin is compared without regard to case but otherwise exactly, so adding a
  // trailing slash makes it fail.
  f.opts.allowed_origins = {"https://App.Example"};
  EXPECT_TRUE(origin("https://app.example"));
  EXPECT_FALSE(origin("https://app.example/"));
  f.Reset();
  f.opts.allowed_origins = {"*"};
  EXPECT_TRUE(origin("https://anything.example"));

  // Allowed origin: CORS headers echo the origin, also on a refusal.
  auto w = f.Do("GET", "/unknown", "", {{"Origin", "https://anything.example"}}, false);
  EXPECT_EQ(w->status(), 401);
  EXPECT_EQ(w->Get("Access-Control-Allow-Origin"), "https://anything.example");
  EXPECT_EQ(w->Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(w->Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
  EXPECT_EQ(w->Get("Access-Control-Expose-Headers"), "Mcp-Session-Id, MCP-Protocol-Version");
  EXPECT_EQ(w->Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(w->Get("Vary"), "Origin");

  f.Reset();
  f.opts.allowed_origins = {};
  // A preflight from a refused origin gets 403 with an empty body. A preflight from an allowed
  // origin gets 204 even on an unknown path, and so does one with no `Origin` at all.
  auto pre_bad = f.Do("OPTIONS", "/mcp", "", {{"Origin", "http://evil.com"}}, false);
  EXPECT_EQ(pre_bad->status(), 403);
  EXPECT_EQ(pre_bad->body(), "");
  auto pre_ok = f.Do("OPTIONS", "/nowhere", "", {{"Origin", "http://localhost:5173"}}, false);
  EXPECT_EQ(pre_ok->status(), 204);
  EXPECT_EQ(f.Do("OPTIONS", "/mcp", "", {}, false)->status(), 204);

  // `Vary: Origin` is set even on a request without `Origin`, while no allow-origin header is
  // sent.
  auto plain = f.Do("GET", "/healthz", "", {}, false);
  EXPECT_EQ(plain->Get("Vary"), "Origin");
  EXPECT_EQ(plain->Get("Access-Control-Allow-Origin"), "");

  // The transports refuse a disallowed origin that carries a valid token,
  // as admission decided it; HEAD takes the GET routes.
  for (auto [m, p] : {std::pair{"POST", "/mcp"}, {"GET", "/mcp"}, {"DELETE", "/mcp"}, {"GET", "/mcp/sse"},
                      {"POST", "/mcp/message"}, {"POST", "/mcp/sse"}, {"HEAD", "/mcp"}}) {
    // Each transport route gives the same 403 JSON refusal even though the token is valid, so the
    // origin check stands on its own.
    FakeRequest req(m, p, "{}");
    req.headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
    req.headers.Set("Origin", "http://evil.com");
    // A stream let through by mistake ends at once rather than waiting.
    req.ctx->Cancel();
    auto r = f.Do(req);
    EXPECT_EQ(r->status(), 403) << m << p;
    EXPECT_EQ(r->body(), "{\"error\":\"origin not allowed\"}\n");
    EXPECT_EQ(r->Get("Content-Type"), "application/json");
  }
}

// The verdict on a request's head, given when the engine asks whether the
// head alone answers it, is the one the request is served by: admission
// does not judge the same request twice.
TEST(Admission, TheHeadsVerdictStandsForTheRequest) {
  Fixture f;
  const std::string valid = "Bearer " + std::string(testutil::kToken);
  // `from_head` is what `AnsweredFromHead` must return. `status` is the final answer after the
  // headers are changed to `served`.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> head;  // headers the verdict is given on
    std::vector<std::pair<std::string, std::string>> served;  // the same headers when served
    bool from_head;
    int status;
  } cases[] = {
      // Past admission the POST has no session header: 400.
      {"admitted", {{"Authorization", valid}}, {{"Authorization", "Bearer wrong"}}, false, 400},
      {"refused", {{"Authorization", "Bearer wrong"}}, {{"Authorization", valid}}, true, 401},
      {"origin refused",
       {{"Authorization", valid}, {"Origin", "http://evil.com"}},
       {{"Authorization", valid}, {"Origin", ""}},
       true,
       403},
      {"not asked", {}, {{"Authorization", valid}}, false, 400},
  };
  for (const Case& c : cases) {
    FakeRequest r("POST", "/mcp", R"({"id":1,"method":"ping"})");
    for (const auto& [name, value] : c.head) r.headers.Set(name, value);
    // `AnsweredFromHead` is asked only when the case has head headers, which is what makes the
    // last case "not asked".
    if (!c.head.empty()) {
      EXPECT_EQ(f.parts->admission.AnsweredFromHead(r), c.from_head) << c.name;
    }
    for (const auto& [name, value] : c.served) {
      // An empty served value removes the header instead of setting it empty, so the origin case
      // drops `Origin` entirely.
      value.empty() ? r.headers.Del(name) : r.headers.Set(name, value);
    }
    EXPECT_EQ(f.Do(r)->status(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::mcp
