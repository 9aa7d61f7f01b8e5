/*
 * Drives the dispatcher with JSON-RPC text. `answer` decodes a message, dispatches it under a
 * protocol revision and encodes the reply, and the tests compare the exact bytes. Covered are ids
 * echoed as raw JSON, unknown methods, notifications, resources, prompts and tool calls,
 * `initialize`, the sorted `tools/list`, audit entries and log lines for tool calls, the cut
 * applied to huge names, revision negotiation, request decoding, counting calls in flight, and
 * refusing new calls while draining. Audit entries go to `f.trail` and log lines to a
 * `LogCapture`.
 */
#include "mcp/dispatcher.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using testing::Fixture;
using testing::LogCapture;

// Decodes `msg`, dispatches it and encodes the answer.
std::string answer(Fixture& f, std::string_view msg, std::string_view proto = "2025-06-18") {
  auto req = decodeRequest(msg);
  EXPECT_TRUE(req.ok()) << req.error().message();
  // The dispatch happens under the fixture's request context. The encoded reply is returned only
  // after both decoding and encoding are expected to succeed.
  auto out = encodeResponse(f.parts->dispatcher.Dispatch(f.Ctx(), req.value(), proto));
  EXPECT_TRUE(out.ok());
  return out.value();
}

TEST(Dispatch, AnswersExactly) {
  Fixture f;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{"ok":true}})"},
      {R"({"id": {"b" : 2, "a":1}, "method":"ping"})", R"({"jsonrpc":"2.0","id":{"b":2,"a":1},"result":{"ok":true}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{"ok":true}})"},
      {R"({"id":1,"method":"Ping"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {R"({"id":1,"method":""})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: "}})"},
      {R"({"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id": null, "method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"},
      {R"({"id":null,"method":"nope"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"unknown method: nope"}})"},
      {R"({"id":7,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":7,"method":"initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"file:///x\n"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"file:///x\\n\""}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":""}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"resources/read","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":"b"}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"p\""}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"id required\"}"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":[true]}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":[true],\"b\":1}"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"text"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"a\\u003cb \\u0026 c\\u003e\""}]}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nan"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(f, c.in), c.out) << c.in;
}

TEST(Dispatch, InitializeEchoesRevisionAndInstructions) {
  Fixture f;
  // The negotiated revision is echoed, the instructions appear both at the top level and in
  // `serverInfo`, and the unknown `x` param is ignored.
  EXPECT_EQ(answer(f, R"({"id":0,"method":"initialize","params":{"x":1}})", "2024-11-05"),
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"instructions":"Use the tools.",)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"instructions":"Use the tools.","name":"tarnwick-jail",)"
            R"("version":"1.0"}}})");
}

TEST(Dispatch, ToolsListSortedWithDefaultSchema) {
  Fixture f;
  // `Zeta` sorts before `echo` because uppercase comes first in byte order. With no schema it gets
  // an empty object schema, and with an empty description it gets no description field.
  f.registry->Register("Zeta", "", nullptr, nullptr);
  std::string out = answer(f, R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(out.find(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"Zeta","inputSchema":{"properties":{},"type":"object"}},{"name":"echo","description":"Echoes its arguments.")"), 0u) << out;

  Fixture empty;
  // A registry with no tools gives an empty array, not a missing field.
  empty.opts.Tools = NewRegistry();
  EXPECT_EQ(answer(empty, R"({"id":1,"method":"tools/list"})"), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
}

TEST(Dispatch, ToolCallsAreAuditedAndLogged) {
  Fixture f;
  LogCapture log;
  // Five calls give four entries. The call with no name is refused before any entry is written,
  // while the notification call is still audited.
  answer(f, R"({"id":1,"method":"tools/call","params":{"name":"nope","arguments":{"x":1}}})");
  answer(f, R"({"id":2,"method":"tools/call","params":{"name":"fail"}})");
  answer(f, R"({"id":3,"method":"tools/call","params":{"name":"nan"}})");
  answer(f, R"({"method":"tools/call","params":{"name":"echo","arguments":null}})");
  answer(f, R"({"id":5,"method":"tools/call"})");
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].result, "denied");
  // A denial stores a generic reason, and the specific reason goes only to the log.
  EXPECT_EQ(entries[0].why, "failed; see the service log for the reason");
  EXPECT_EQ(entries[1].result, "failure");
  EXPECT_EQ(entries[2].result, "failure");  // a value that cannot be encoded is no success
  EXPECT_EQ(entries[3].result, "success");
  EXPECT_TRUE(entries[3].why.empty());
  // The audit hook sees "null" as sent; the tool received {}.
  EXPECT_EQ(entries[3].after.count("argumentKeys"), 1u);
  EXPECT_TRUE(log.Has(R"(mcp: tool call "nope" denied: unknown tool)"));
  EXPECT_TRUE(log.Has(R"(mcp: tool call "fail" failed: id required)"));
  EXPECT_TRUE(log.Has(R"(mcp: tool call "nan" failed: tool nan returned a value that cannot be encoded)"));
  // Every call has ended, so nothing is counted as in flight.
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
}

TEST(Dispatch, AHugeUnknownNameIsRecordedCut) {
  Fixture f;
  LogCapture log;
  // A 700 KiB name is cut to `kMaxDeniedNameBytes` plus `...`, and the same cut is used in the
  // action, the target and the log line.
  std::string name(700 * 1024, 'n');
  answer(f, R"({"id":1,"method":"tools/call","params":{"name":")" + name + R"("}})");
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].result, "denied");
  EXPECT_EQ(entries[0].action, std::string(kMaxDeniedNameBytes, 'n') + "...");
  EXPECT_EQ(entries[0].target.id, entries[0].action);
  EXPECT_TRUE(log.Has("mcp: tool call \"" + std::string(kMaxDeniedNameBytes, 'n') + "...\" denied: unknown tool"));
}

TEST(Dispatch, NegotiatesRevisions) {
  // A known revision is kept exactly. An empty, unknown or padded one falls back to `2025-06-18`.
  EXPECT_EQ(negotiate("2025-03-26"), "2025-03-26");
  EXPECT_EQ(negotiate("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate(""), "2025-06-18");
  EXPECT_EQ(negotiate("2099-01-01"), "2025-06-18");
  EXPECT_EQ(negotiate("2025-03-26 "), "2025-06-18");
}

TEST(Dispatch, DecodesMessages) {
  // Field names match in any case, and the id is kept as raw JSON including its quotes. The JSON
  // `null` decodes to an empty request.
  auto r = decodeRequest(R"({"JSONRPC":"2.0","ID":"x","Method":"ping","params":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "ping");
  EXPECT_EQ(r->id, "\"x\"");
  EXPECT_EQ(r->params, "null");
  auto empty = decodeRequest("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->method.empty() && !empty->id && !empty->params);
  // These are rejected: empty or blank text, non-object documents, fields of the wrong type,
  // truncated JSON and trailing bytes.
  for (std::string_view bad : {"", " ", "[]", "1", R"({"method":1})", R"({"jsonrpc":2})", "{", R"({"id":1}x)"}) {
    EXPECT_FALSE(decodeRequest(bad).ok()) << bad;
  }
}

TEST(Dispatch, CountsCallsInFlight) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // The tool sets `started` and notifies before it waits, so the test sees the call in flight
  // while it is still held.
  f.registry->Register("block", "", nullptr, [&](std::string_view) -> base::Result<base::json::Value> {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // The five-second bound keeps a broken release from hanging the test.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; }));
    return base::json::Value(true);
  });
  std::thread t([&] { answer(f, R"({"id":1,"method":"tools/call","params":{"name":"block"}})"); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started; }));
  }
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  // While the call is held, a 20 ms wait ends with `false`.
  EXPECT_FALSE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(20)));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::seconds(5)));
  t.join();
  EXPECT_EQ(f.trail->Entries().size(), 1u);  // audited before the wait ended
}

TEST(Dispatch, NoToolCallStartsWhileDraining) {
  Fixture f;
  // After `Drain`, a tool call is refused with -32603 and leaves no entry. Methods other than tool
  // calls, such as `ping`, are still answered.
  f.parts->dispatcher.Drain();
  EXPECT_EQ(answer(f, R"({"id":1,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"server is shutting down"}})");
  EXPECT_TRUE(f.trail->Entries().empty());
  EXPECT_EQ(answer(f, R"({"id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
}

}  // namespace
}  // namespace tarnwick::mcp
