/*
 * Exercises the server's HTTP transports end to end: streamable POST and GET on /mcp, and the
 * legacy pair of a /mcp/sse event stream with /mcp/message posts. One-shot requests go through the
 * fixture's Do. Long-lived streams run a request through the handler from HandlerOf inside a
 * Running, and the test waits on the written body. Sessions are the shared state between the two
 * paths: tests mint them with Initialize, then look them up in f.parts->sessions to push messages,
 * reap them or check that they ended.
 */
#include "mcp/transports.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;
using testutil::FakeRequest;
using testutil::Fixture;
using testutil::Running;

// A session-bound ping with id 1; every successful case that reuses it expects the {"ok":true}
// result.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Builds a request that carries the test bearer token, for requests handed straight to the handler
// instead of through the fixture's Do.
std::unique_ptr<FakeRequest> authed(std::string method, std::string target, std::string body = "") {
  auto r = std::make_unique<FakeRequest>(std::move(method), std::move(target), std::move(body));
  r->headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
  return r;
}

// Builds the fixture's handler on first use and caches it in f.handler, so every stream in a test
// runs through the same handler.
http::Handler HandlerOf(Fixture& f) {
  if (!f.handler) f.handler = f.parts->Handler().value();
  return f.handler;
}

// Transport-level refusals answer with an HTTP status and a plain {"error":...} body, while
// body-level ones answer 200 with a JSON-RPC error. The table also fixes the order of checks: the
// Accept check comes before everything else, and body parsing comes before the session check. That
// is why "null" without a session header gets -32600 rather than 400. Notifications and client
// responses get 202 with no body. A deep 9000-bracket params value is accepted because ping
// ignores its params, but 20000 unclosed brackets are invalid json.
TEST(StreamPost, Refusals) {
  Fixture f;
  std::string sid = f.Initialize();
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string out;
  } cases[] = {
      {std::string(kPing),
       {{"Accept", "text/html"}},
       406,
       R"({"error":"Accept must allow application/json or text/event-stream"})"},
      {" \r\n\t[{}]",
       {},
       200,
       R"x({"jsonrpc":"2.0","error":{"code":-32600,"message":"JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)"}})x"},
      {"  \n ", {}, 200, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"", {}, 200, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"{\"id\":1", {}, 200, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {R"({"id":1,"method":"ping","params":)" + std::string(9000, '[') + std::string(9000, ']') + "}",
       {{"Mcp-Session-Id", sid}},
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {"{\"a\":" + std::string(20000, '['),
       {},
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"null", {}, 200, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"message has neither method nor id"}})"},
      {R"({"method":"initialize","id":null})",
       {},
       200,
       R"x({"jsonrpc":"2.0","error":{"code":-32600,"message":"initialize requires an id (it is a request, not a notification)"}})x"},
      {std::string(kPing), {}, 400, R"({"error":"Mcp-Session-Id header required"})"},
      {std::string(kPing), {{"Mcp-Session-Id", "sess-nope"}}, 404, R"({"error":"unknown or expired session"})"},
      {std::string(kPing),
       {{"Mcp-Session-Id", sid}, {"Mcp-Protocol-Version", "1999-01-01"}},
       400,
       R"({"error":"unsupported MCP-Protocol-Version: 1999-01-01"})"},
      {std::string(kPing),
       {{"Mcp-Session-Id", sid}, {"Accept", "application/json, text/event-stream"}},
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}}, 202, ""},
      {R"({"id":9,"result":{}})", {{"Mcp-Session-Id", sid}}, 202, ""},
      {R"({"id":null,"method":"ping"})", {{"Mcp-Session-Id", sid}}, 202, ""},  // null counts as no id here
      {R"({"id":null,"result":{}})",
       {{"Mcp-Session-Id", sid}},
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"message has neither method nor id"}})"},
      {R"({"method":"notifications/initialized"})",
       {{"Mcp-Session-Id", "sess-nope"}},
       404,
       R"({"error":"unknown or expired session"})"},
  };
  // Each case runs as its own POST against the one session minted above.
  for (const Case& c : cases) {
    auto w = f.Do("POST", "/mcp", c.body, c.headers);
    // Only the first 60 bytes of the body are printed on failure, so the 18000- and 20000-byte
    // bodies do not flood the output.
    EXPECT_EQ(w->status(), c.status) << c.body.substr(0, 60);
    // Answers end with a newline; an expected empty answer means no body at all, not a lone
    // newline.
    EXPECT_EQ(w->body(), c.out.empty() ? "" : c.out + "\n") << c.body.substr(0, 60);
  }
}

// The exact bytes of answers on both transports, as clients have always
// read them: ids echoed as sent, the tool's JSON as escaped text, key order.
TEST(StreamPost, AnswerBytesAreExact) {
  Fixture f;
  f.opts.server_info = {{"name", "t<j>"}, {"version", "1"}, {"instructions", "Use & enjoy."}};
  std::string sid = f.Initialize();
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"( {"jsonrpc":"2.0", "id" : 1 ,"method":"ping"} )", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"id":{"z" : [1, 2.50, "a<b"], "a":null},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"z":[1,2.50,"a\u003cb"],"a":null},"result":{"ok":true}})"},
      {R"({"id":"x\u00e9\/","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":"x\u00e9\/","result":{"capabilities":{"tools":{}},"instructions":"Use \u0026 enjoy.",)"
       R"("protocolVersion":"2025-03-26","serverInfo":{"instructions":"Use \u0026 enjoy.","name":"t\u003cj\u003e","version":"1"}}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{"s":"\u2028<\n>","n":[1e2,-0,0.1,12345678901234567890],"t":{"b":true,"a":null}}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"n\":[100,-0,0.1,12345678901234567000],\"s\":\"\\u2028\\u003c\\n\\u003e\",\"t\":{\"a\":null,\"b\":true}}"}]}})"},
      {R"({"id":4,"method":"tools/call","params":{"arguments":{},"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"error\":\"id required\"}"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"nan"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":\"tool nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"no<pe"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: no\u003cpe"}})"},
      {R"({"id":7,"method":"tools/list"})", ""},  // checked below
      {R"({"id":8,"method":"nope/x"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"unknown method: nope/x"}})"},
  };
  // Every case posts on the same session, and each answer must be 200 application/json with a
  // trailing newline.
  for (const Case& c : cases) {
    auto w = f.Do("POST", "/mcp", c.in, {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(w->status(), 200) << c.in;
    EXPECT_EQ(w->Get("Content-Type"), "application/json") << c.in;
    // The tools/list answer is too long for the table, so its expected bytes are written out here
    // with id 7; the four tools appear with echo first and text last, and only echo carries a
    // description.
    if (c.out.empty()) {
      EXPECT_EQ(
          w->body(),
          R"({"jsonrpc":"2.0","id":7,"result":{"tools":[{"name":"echo","description":"Echoes its arguments.","inputSchema":{"properties":{},"type":"object"}},)"
          R"({"name":"fail","inputSchema":{"properties":{},"type":"object"}},{"name":"nan","inputSchema":{"properties":{},"type":"object"}},)"
          R"({"name":"text","inputSchema":{"properties":{},"type":"object"}}]}})"
          "\n");
      continue;
    }
    EXPECT_EQ(w->body(), c.out + "\n") << c.in;
    // The older transport writes the same bytes (it speaks its own revision).
    if (c.in.find("initialize") != std::string::npos) continue;
    // The legacy message endpoint answers in its body even without a sessionId, so the same bytes
    // can be compared without minting a legacy session.
    EXPECT_EQ(f.Do("POST", "/mcp/message", c.in)->body(), c.out + "\n") << c.in;
  }
}

// The body limit is 1048576 bytes inclusive, and a body that cannot be read gets a parse error
// rather than an HTTP failure status.
TEST(StreamPost, BodyLimitAndReadError) {
  Fixture f;
  std::string sid = f.Initialize();
  std::string exact = std::string(kPing) + std::string(1048576 - kPing.size(), ' ');
  auto ok = f.Do("POST", "/mcp", exact, {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(ok->status(), 200);
  EXPECT_EQ(ok->body(), std::string(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})") + "\n");
  auto big = f.Do("POST", "/mcp", exact + " ", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(big->status(), 413);
  EXPECT_EQ(big->Get("Content-Type"), "application/json");
  EXPECT_EQ(big->body(),
            std::string(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"request body exceeds 1048576 bytes"}})") +
                "\n");

  // A request built by hand, so its read_error can be set; the bearer header is added here as
  // authed would.
  FakeRequest r("POST", "/mcp", "");
  r.headers.Set("Authorization", "Bearer " + std::string(testutil::kToken));
  // Makes reading the body fail, and the answer is a -32700 "read body" error.
  r.read_error = base::Error::New("connection reset");
  EXPECT_EQ(f.Do(r)->body(), std::string(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"read body"}})") + "\n");
}

TEST(StreamPost, InitializeNegotiatesAndMintsSessions) {
  Fixture f;
  f.opts.max_sessions = 4;  // the four sessions below fill it
  // The stale session header is ignored on initialize, and a fresh session is minted with the
  // requested revision.
  auto w = f.Do("POST", "/mcp", R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
                {{"Mcp-Session-Id", "sess-stale"}});
  EXPECT_EQ(w->Get("Mcp-Protocol-Version"), "2024-11-05");
  std::string sid = w->Get("Mcp-Session-Id");
  // Minted ids are 37 characters long; the legacy test reads an id of the same length from its
  // endpoint event.
  EXPECT_EQ(sid.size(), 37u);
  EXPECT_NE(w->body().find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
  // A missing params object, an unknown version and a non-object params value all fall back to the
  // same default revision.
  for (std::string params : {"", R"(,"params":{"protocolVersion":"1.0"})", R"(,"params":5)"}) {
    auto v = f.Do("POST", "/mcp", R"({"id":1,"method":"initialize")" + params + "}");
    EXPECT_EQ(v->Get("Mcp-Protocol-Version"), "2025-06-18") << params;
  }
  // Later requests speak the session's revision whatever the header says.
  auto p = f.Do("POST", "/mcp", std::string(kPing), {{"Mcp-Session-Id", sid}, {"Mcp-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(p->status(), 200);
  EXPECT_EQ(p->Get("Mcp-Protocol-Version"), "2024-11-05");
  // The session id header is sent only when a session is minted, not on later requests.
  EXPECT_EQ(p->Get("Mcp-Session-Id"), "");

  auto full = f.Do("POST", "/mcp", R"({"id":1,"method":"initialize"})");
  EXPECT_EQ(full->status(), 503);
  EXPECT_EQ(full->Get("Retry-After"), "5");
  EXPECT_EQ(full->body(), "{\"error\":\"session capacity reached; retry shortly\"}\n");
}

TEST(StreamGet, StreamsPingsAndEndsOnDelete) {
  Fixture f;
  // A 20 ms keep-alive lets two pings arrive quickly.
  f.opts.keep_alive = 20ms;
  std::string sid = f.Initialize();
  auto h = HandlerOf(f);
  auto r = authed("GET", "/mcp");
  r->headers.Set("Mcp-Session-Id", sid);
  r->headers.Set("Accept", "text/event-stream");
  Running first(h, std::move(r));
  // Waits for two pings, proving the keep-alive repeats rather than firing once.
  ASSERT_TRUE(first.w.WaitForBody(": ping\n\n: ping\n\n"));
  EXPECT_EQ(first.w.status(), 200);
  EXPECT_EQ(first.w.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(first.w.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(first.w.Get("X-Accel-Buffering"), "no");

  // Only one GET stream may be open per session; a second one is refused with 409 while the first
  // runs.
  auto second = f.Do("GET", "/mcp", "", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(second->status(), 409);
  EXPECT_EQ(second->Get("Retry-After"), "11");
  EXPECT_EQ(second->body(), "{\"error\":\"a stream is already open for this session; retry shortly\"}\n");

  // DELETE needs the session header; without it the answer is 400.
  EXPECT_EQ(f.Do("DELETE", "/mcp")->status(), 400);
  EXPECT_EQ(f.Do("DELETE", "/mcp", "", {{"Mcp-Session-Id", sid}})->status(), 204);
  first.Join();  // the session's end ends the stream
  // The session is gone after the first DELETE, so both a second DELETE and a new GET find
  // nothing.
  EXPECT_EQ(f.Do("DELETE", "/mcp", "", {{"Mcp-Session-Id", sid}})->status(), 404);
  EXPECT_EQ(f.Do("GET", "/mcp", "", {{"Mcp-Session-Id", sid}})->status(), 404);
}

// An open stream keeps its session alive: each keep-alive refreshes the
// session's last use, so the reaper passes it by.
TEST(StreamGet, OpenStreamRefreshesItsSession) {
  Fixture f;
  f.opts.keep_alive = 10ms;
  const auto start = f.clock;
  // The stream's thread reads the clock while the test thread moves it, hence an atomic minute
  // count behind opts.now.
  std::atomic<int64_t> minutes{0};
  f.opts.now = [&] { return start + std::chrono::minutes(minutes.load()); };
  std::string sid = f.Initialize();
  // A handle kept to the session so ended() can be checked after reaping.
  auto session = f.parts->sessions.LookupStream(sid);
  auto h = HandlerOf(f);
  auto r = authed("GET", "/mcp");
  r->headers.Set("Mcp-Session-Id", sid);
  Running stream(h, std::move(r));
  ASSERT_TRUE(stream.w.WaitForBody(": ping\n\n"));
  // Moves the clock 20 minutes past the session's creation.
  minutes = 20;
  // The keep-alive after the one already counted was written after the clock
  // moved, and its refresh is done before the next one is written.
  auto pings = [&] {
    std::string b = stream.w.body();
    size_t n = 0;
    // Counts every ": ping" written so far in the stream body.
    for (size_t at = b.find(": ping"); at != std::string::npos; at = b.find(": ping", at + 1)) ++n;
    return n;
  };
  // Waiting for two more pings than counted guarantees that a ping written after the clock moved
  // has also had its refresh finished.
  ASSERT_TRUE(stream.w.WaitForCount(": ping\n\n", pings() + 2));
  // The session was last used at minute 20, so at 30 min 1 ms it has idled only 10 minutes and
  // survives; an unrefreshed session would have idled 30 min 1 ms.
  f.parts->sessions.Reap(start + 30min + 1ms);
  EXPECT_FALSE(session->ended());
  // Now 30 min 1 ms have passed since the refresh at minute 20, the same gap the first reap would
  // have found without refreshing, so the session ends.
  f.parts->sessions.Reap(start + 50min + 1ms);
  EXPECT_TRUE(session->ended());
  stream.Join();  // the reaped session ends its stream
}

// Two sessions each open a stream and receive five pushes; all ten event ids must be distinct, so
// ids cannot be counted per stream.
TEST(StreamGet, EventIdsAreUniqueAcrossStreams) {
  Fixture f;
  auto h = HandlerOf(f);
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::unique_ptr<Running>> streams;
  for (int i = 0; i < 2; ++i) {
    std::string sid = f.Initialize();
    sessions.push_back(f.parts->sessions.LookupStream(sid));
    auto r = authed("GET", "/mcp");
    r->headers.Set("Mcp-Session-Id", sid);
    streams.push_back(std::make_unique<Running>(h, std::move(r)));
    // Waits for the stream's status so each session has an open stream before anything is pushed.
    ASSERT_TRUE(streams.back()->w.WaitForStatus());
  }
  for (int i = 0; i < 5; ++i) {
    // Pushes alternate between the sessions, five rounds each.
    for (auto& s : sessions) ASSERT_TRUE(s->Push("{}"));
  }
  std::set<std::string> ids;
  for (auto& st : streams) {
    ASSERT_TRUE(st->w.WaitForCount("event: message\ndata: {}\n\n", 5));
    std::string body = st->w.body();
    for (size_t at = body.find("id: "); at != std::string::npos; at = body.find("id: ", at + 1)) {
      // Takes each "id: ..." line up to its newline; a repeated id makes insert report false.
      EXPECT_TRUE(ids.insert(body.substr(at, body.find('\n', at) - at)).second);
    }
  }
  EXPECT_EQ(ids.size(), 10u);
  // Closing ends both sessions and so their streams.
  f.parts->Close();
}

TEST(StreamGet, RefusalsAndReopen) {
  Fixture f;
  f.opts.keep_alive = 10ms;
  std::string sid = f.Initialize();
  // A GET that accepts only JSON is refused with 406; event streams need an Accept that allows
  // them.
  EXPECT_EQ(f.Do("GET", "/mcp", "", {{"Accept", "application/json"}, {"Mcp-Session-Id", sid}})->status(), 406);
  EXPECT_EQ(f.Do("GET", "/mcp")->status(), 400);
  EXPECT_EQ(f.Do("GET", "/mcp", "", {{"Mcp-Session-Id", "nope"}})->status(), 404);

  // A stream whose client goes away ends and frees the session for another.
  auto h = HandlerOf(f);
  auto r = authed("GET", "/mcp");
  r->headers.Set("Mcp-Session-Id", sid);
  // Keeps the request's context before the request is moved into Running, so the test can cancel
  // it as a departing client would.
  auto ctx = r->ctx;
  Running first(h, std::move(r));
  ASSERT_TRUE(first.w.WaitForStatus());
  ctx->Cancel();
  first.Join();
  auto r2 = authed("GET", "/mcp");
  r2->headers.Set("Mcp-Session-Id", sid);
  // A wildcard Accept is enough for a stream.
  r2->headers.Set("Accept", "*/*");
  Running again(h, std::move(r2));
  ASSERT_TRUE(again.w.WaitForStatus());
  EXPECT_EQ(again.w.status(), 200);
  // A failed write ends the stream too; the session stays.
  again.w.FailWrites();
  again.Join();
  // After a failed write the session can still be looked up as a streamable session.
  EXPECT_TRUE(f.parts->sessions.LookupStream(sid));
}

TEST(Legacy, StreamCarriesEndpointAndCopies) {
  Fixture f;
  f.opts.keep_alive = 10ms;
  auto h = HandlerOf(f);
  // Opening the legacy stream mints a session itself; its first event tells the client where to
  // post.
  Running stream(h, authed("GET", "/mcp/sse"));
  ASSERT_TRUE(stream.w.WaitForBody("\n\n"));
  std::string body = stream.w.body();
  const std::string prefix = "event: endpoint\ndata: /mcp/message?sessionId=";
  ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
  // The session id is the 37 characters after the endpoint prefix.
  std::string sid = body.substr(prefix.size(), 37);
  auto session = f.parts->sessions.LookupLegacy(sid);
  ASSERT_TRUE(session);

  // A legacy post is answered in the POST body and also copied to the stream as a message event.
  auto w = f.Do("POST", "/mcp/message?sessionId=" + sid, R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), std::string(R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})") + "\n");
  ASSERT_TRUE(stream.w.WaitForBody(R"(event: message
data: {"jsonrpc":"2.0","id":"a","result":{"ok":true}}

)"));
  ASSERT_TRUE(stream.w.WaitForBody(": ping\n\n"));
  // Legacy events carry no id lines, unlike the streamable stream's events.
  EXPECT_EQ(stream.w.body().find("id: "), std::string::npos);

  // A notification's empty answer is in the POST's body only; a request
  // with an id of null is answered, and copied, with that id.
  for (std::string_view note : {R"({"method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"}) {
    // Posts to /mcp/sse with the sessionId are also accepted as messages; each notification, even
    // with an id of null, still gets a JSON-RPC body.
    auto n = f.Do("POST", "/mcp/sse?sessionId=" + sid, std::string(note));
    EXPECT_EQ(n->status(), 200);
    EXPECT_TRUE(n->body().starts_with("{\"jsonrpc\":\"2.0\"")) << n->body();
  }
  auto null_id = f.Do("POST", "/mcp/message?sessionId=" + sid, R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  EXPECT_EQ(null_id->body(), std::string(R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})") + "\n");
  ASSERT_TRUE(stream.w.WaitForBody(R"(data: {"jsonrpc":"2.0","id":null,"result":{"ok":true}})"));
  std::string events = stream.w.body();
  // None of the notification answers, not even an unknown-method error for
  // notifications/cancelled, reaches the stream.
  EXPECT_EQ(events.find("data: {\"jsonrpc\":\"2.0\"}"), std::string::npos) << events;
  EXPECT_EQ(events.find("notifications/cancelled"), std::string::npos) << events;
  EXPECT_EQ(events.find("unknown method"), std::string::npos) << events;

  // The legacy session is no streamable one, and vice versa.
  EXPECT_EQ(f.Do("DELETE", "/mcp", "", {{"Mcp-Session-Id", sid}})->status(), 404);
  std::string ssid = f.Initialize();
  // Posting a streamable session's id to the legacy endpoint is answered, but nothing is queued on
  // that session.
  f.Do("POST", "/mcp/message?sessionId=" + ssid, std::string(kPing));
  EXPECT_EQ(f.parts->sessions.LookupStream(ssid)->queued(), 0u);

  // Closing ends the legacy session and its stream, yet a later post with the ended id is still
  // answered 200 in its body.
  f.parts->Close();
  stream.Join();
  EXPECT_TRUE(session->ended());
  EXPECT_EQ(f.Do("POST", "/mcp/message?sessionId=" + sid, std::string(kPing))->status(), 200);
}

// A legacy session minted without an open stream: every post is answered in the body, while the
// copies stop once the queue holds 32, so the 33rd copy is dropped.
TEST(Legacy, FullQueueStillAnswersInBody) {
  Fixture f;
  auto s = f.parts->sessions.Mint("2024-11-05", true, "legacy SSE stream");
  for (int i = 0; i < 33; ++i) {
    auto w = f.Do("POST", "/mcp/message?sessionId=" + s->id, std::string(kPing));
    EXPECT_EQ(w->status(), 200);
  }
  EXPECT_EQ(s->queued(), 32u);
}

// Legacy refusals all come back 200 in the body. Arrays are invalid json here rather than a
// batching error, and one byte over the limit is invalid json rather than 413. "null" gets an
// unknown method with an empty name.
TEST(Legacy, MessageRefusals) {
  Fixture f;
  struct Case {
    std::string body, out;
  } cases[] = {
      {"[]", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"nonsense", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {std::string(1048577, ' '), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}})"},
      {"null", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: "}})"},
  };
  for (const Case& c : cases) {
    auto w = f.Do("POST", "/mcp/message", c.body);
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body(), c.out + "\n") << c.body.substr(0, 20);
  }
  // A fresh fixture with room for a single session, which Initialize fills, so opening a legacy
  // stream, which needs a session of its own, gets 503 with Retry-After 5.
  f.Reset();
  f.opts.max_sessions = 1;
  f.Initialize();
  auto full = f.Do("GET", "/mcp/sse");
  EXPECT_EQ(full->status(), 503);
  EXPECT_EQ(full->Get("Retry-After"), "5");
}

}  // namespace
}  // namespace tarnwick::mcp
