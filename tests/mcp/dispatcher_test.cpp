/*
 * Tests the dispatcher on its own, including tools that answer later. A deferred tool receives a
 * shared `ToolCompletion` and returns while the call stays open. When the caller passes a
 * `DeferAnswer` that yields a `LaterAnswer`, `Dispatch` returns no response, and completing the
 * call later writes the audit entry and sends the answer through `LaterAnswer::Send`, or hands
 * that work to the transport's `Run`. Without a later answer, the dispatching thread waits for the
 * completion. `HeldTool`, `FakeLater`, `Kept` and `RegisterWaiter` let the tests hold calls open
 * and finish them. The tests check the in-flight count, which `WaitForCalls`, `Drain` and
 * `AuditUnfinishedCalls` read, against the trail's entries.
 */
#include "mcp/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using testutil::Fixture;
using testutil::LogCapture;

// Decodes `msg`, dispatches it and encodes the answer.
std::string answer(Fixture& f, std::string_view msg, std::string_view proto = "2025-06-18") {
  auto req = DecodeRequest(std::string(msg));
  EXPECT_TRUE(req.ok()) << req.error().message();
  // No `DeferAnswer` is passed, so `Dispatch` is expected to return its response at once, and the
  // optional is dereferenced without a check.
  return EncodeResponse(*f.parts->dispatcher.Dispatch(f.Ctx(), req.value(), proto));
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
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {R"({"id":1,"method":""})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: "}})"},
      {R"({"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"id": null, "method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"},
      {R"({"id":null,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"unknown method: nope"}})"},
      {R"({"id":7,"method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":7,"method":"initialized"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"file:///x\n"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"file:///x\\n\""}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"file:///a\"b"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"file:///a\\\"b\""}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":""}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"resources/read","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":"b"}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"p\""}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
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
  EXPECT_EQ(answer(f, R"({"id":0,"method":"initialize","params":{"x":1}})", "2024-11-05"),
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"instructions":"Use the tools.",)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"instructions":"Use the tools.","name":"tarnwick-jail",)"
            R"("version":"1.0"}}})");
}

TEST(Dispatch, ToolsListSortedWithDefaultSchema) {
  Fixture f;
  f.registry->Register("Zeta", "", nullptr, nullptr);
  std::string out = answer(f, R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(
      out.find(
          R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"Zeta","inputSchema":{"properties":{},"type":"object"}},{"name":"echo","description":"Echoes its arguments.")"),
      0u)
      << out;

  Fixture empty;
  // Replacing `tools` with an empty `Registry` gives an empty list.
  empty.opts.tools = std::make_shared<Registry>();
  EXPECT_EQ(answer(empty, R"({"id":1,"method":"tools/list"})"), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
}

TEST(Dispatch, ToolCallsAreAuditedAndLogged) {
  Fixture f;
  LogCapture log;
  // Of the five calls, the one without a name writes no entry, so there are four entries.
  answer(f, R"({"id":1,"method":"tools/call","params":{"name":"nope","arguments":{"x":1}}})");
  answer(f, R"({"id":2,"method":"tools/call","params":{"name":"fail"}})");
  answer(f, R"({"id":3,"method":"tools/call","params":{"name":"nan"}})");
  answer(f, R"({"method":"tools/call","params":{"name":"echo","arguments":null}})");
  answer(f, R"({"id":5,"method":"tools/call"})");
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].result, "denied");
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
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
}

TEST(Dispatch, AHugeUnknownNameIsRecordedCut) {
  // A name of 700 KiB is cut to `kMaxDeniedNameBytes` followed by `...` wherever it is recorded or
  // logged.
  Fixture f;
  LogCapture log;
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
  // Only a known revision spelled exactly is kept; anything else becomes `2025-06-18`.
  EXPECT_EQ(Negotiate("2025-03-26"), "2025-03-26");
  EXPECT_EQ(Negotiate("2024-11-05"), "2024-11-05");
  EXPECT_EQ(Negotiate(""), "2025-06-18");
  EXPECT_EQ(Negotiate("2099-01-01"), "2025-06-18");
  EXPECT_EQ(Negotiate("2025-03-26 "), "2025-06-18");
}

TEST(Dispatch, DecodesMessages) {
  auto r = DecodeRequest(R"({"JSONRPC":"2.0","ID":"x","Method":"ping","params":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "ping");
  EXPECT_EQ(r->id, "\"x\"");
  // `params()` gives a pointer to the decoded value and `raw` gives that value's source text, so a
  // JSON null is present but reads as `null`.
  ASSERT_NE(r->params(), nullptr);
  EXPECT_EQ(r->raw(*r->params()), "null");
  auto empty = DecodeRequest("null");
  ASSERT_TRUE(empty.ok());
  // The document `null` decodes to a request with no method, no id and no params.
  EXPECT_TRUE(empty->method.empty() && !empty->id && !empty->params());
  // Text that is not a single JSON object, or has fields of the wrong type, fails to decode.
  for (std::string_view bad : {"", " ", "[]", "1", R"({"method":1})", R"({"jsonrpc":2})", "{", R"({"id":1}x)"}) {
    EXPECT_FALSE(DecodeRequest(std::string(bad)).ok()) << bad;
  }
}

// A tool "block" that holds its call until released (5 s at most).
struct HeldTool {
  std::mutex mu;
  std::condition_variable cv;
  // The tool sets `started` when it runs, and the test sets `release` to let it return.
  bool started = false, release = false;

  void Register(Fixture& f) {
    // The tool captures `this`, so the `HeldTool` must outlive every call it holds. Each test
    // declares it before starting the thread that calls it.
    f.registry->Register("block", "", nullptr, [this](const base::json::Value&) -> base::Result<base::json::Value> {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      // One condition variable serves both waits, so `notify_all` is needed to wake whichever side
      // is waiting.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; }));
      return base::json::Value(true);
    });
  }
  // Returns `false` if the tool has not started within five seconds.
  bool WaitStarted() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return started; });
  }
  // `release` is set under the lock and the notify happens after it is dropped, so the tool's
  // predicate sees the new value when it wakes.
  void Release() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};

// The held call counts as in flight, and a short wait fails until the call is released.
TEST(Dispatch, CountsCallsInFlight) {
  Fixture f;
  HeldTool block;
  block.Register(f);
  std::thread t([&] { answer(f, R"({"id":1,"method":"tools/call","params":{"name":"block"}})"); });
  EXPECT_TRUE(block.WaitStarted());
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  EXPECT_FALSE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(20)));
  block.Release();
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::seconds(5)));
  t.join();
  // Once the wait ends, the entry has already been written.
  EXPECT_EQ(f.trail->Entries().size(), 1u);  // audited before the wait ended
}

TEST(Dispatch, NoToolCallStartsWhileDraining) {
  Fixture f;
  // `Drain` refuses the tool call with -32603 and writes no entry, while `ping` still works.
  f.parts->dispatcher.Drain();
  EXPECT_EQ(answer(f, R"({"id":1,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"server is shutting down"}})");
  EXPECT_TRUE(f.trail->Entries().empty());
  EXPECT_EQ(answer(f, R"({"id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
}

// ---- Tools that answer later ------------------------------------------------

// A transport's deferred answer, recording what was sent.
class FakeLater : public LaterAnswer {
 public:
  // The state is shared through a `shared_ptr`, so the test can read what was sent after the
  // dispatcher has taken ownership of the answer object.
  struct State {
    // The context can be cancelled, which lets a test act out a client leaving.
    std::shared_ptr<base::Context> ctx = base::Context::WithCancel(base::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> sent;
    bool deliver = true;  // false: as for a departed client
  };
  explicit FakeLater(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<base::Context> context() const override { return st_->ctx; }
  // Every offered response is recorded, even when `deliver` is false. The return value tells the
  // dispatcher whether the answer reached the client.
  bool Send(const Response& resp) override {
    std::lock_guard lock(st_->mu);
    st_->sent.push_back(EncodeResponse(resp));
    st_->cv.notify_all();
    return st_->deliver;
  }

 private:
  std::shared_ptr<State> st_;
};

// Completions a deferred tool kept, for the test to complete.
struct Kept {
  std::mutex mu;
  std::condition_variable cv;
  // Each deferred call's request context and completion, in the order the tool was run.
  std::vector<std::pair<RequestContext, std::shared_ptr<ToolCompletion>>> all;
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return all.size() >= n; });
  }
  // Copies the completion out under the lock, so `Complete` runs without holding `mu`.
  std::shared_ptr<ToolCompletion> At(size_t i) {
    std::lock_guard lock(mu);
    return all.at(i).second;
  }
};

// Registers the deferred tool `wait`. It only stores its completion and returns, which leaves each
// call open until the test completes it.
void RegisterWaiter(Fixture& f, Kept& kept) {
  f.registry->RegisterDeferred("wait", "", nullptr,
                               [&kept](const RequestContext& rc, const base::json::Value&,
                                       std::shared_ptr<ToolCompletion> done) {
                                 std::lock_guard lock(kept.mu);
                                 kept.all.emplace_back(rc, std::move(done));
                                 kept.cv.notify_all();
                               });
}

// Id 7 and one argument key, so the answers and the `argumentKeys` summaries can be checked.
constexpr std::string_view kWaitCall = R"({"id":7,"method":"tools/call","params":{"name":"wait","arguments":{"a":1}}})";

// Dispatches `n` calls of "wait", their answers going to `st`; false when
// one was answered at once instead of deferred.
bool DispatchWaits(Fixture& f, int n, const std::shared_ptr<FakeLater::State>& st) {
  for (int i = 0; i < n; ++i) {
    auto req = DecodeRequest(std::string(kWaitCall)).value();
    // A response returned here means the call was answered at once instead of deferred.
    if (f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18", [st] { return std::make_unique<FakeLater>(st); })) {
      return false;
    }
  }
  return true;
}

// A stop that will not wait longer records every call still running, a
// tool that blocks and one that answers later alike, as failed; each call
// that returns afterwards still answers but writes no second entry.
TEST(Deferred, CallsCutOffByTheStopAreAuditedOnce) {
  Fixture f;
  Kept kept;
  RegisterWaiter(f, kept);
  HeldTool block;
  block.Register(f);
  std::string blocked;
  std::thread t([&] {
    // This thread stays blocked inside `block` until `Release`, keeping one synchronous call in
    // flight.
    blocked = answer(f, R"({"id":1,"method":"tools/call","params":{"name":"block","arguments":{"k":2}}})");
  });
  ASSERT_TRUE(block.WaitStarted());
  auto st = std::make_shared<FakeLater::State>();
  ASSERT_TRUE(DispatchWaits(f, 1, st));
  ASSERT_TRUE(kept.WaitFor(1));
  // Finished calls are not in it.
  answer(f, R"({"id":3,"method":"tools/call","params":{"name":"echo"}})");
  // `Drain` comes first, so no new call can start while the unfinished ones are audited.
  f.parts->dispatcher.Drain();

  LogCapture log;
  // Only `block` and `wait` are unfinished, so two entries are written, after the `echo` entry.
  EXPECT_EQ(f.parts->dispatcher.AuditUnfinishedCalls(), 2);
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> cut;
  // The loop starts at one to skip the finished `echo` entry.
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].result, "failure") << entries[i].action;
    EXPECT_EQ(entries[i].why, "failed; see the service log for the reason");
    EXPECT_EQ(entries[i].after.count("argumentKeys"), 1u) << entries[i].action;
    cut.insert(entries[i].action);
  }
  EXPECT_EQ(cut, (std::set<std::string>{"block", "wait"}));
  EXPECT_TRUE(log.Has("mcp: tool call \"block\" failed: the agent stopped before this call ended; it may have "
                      "changed the host"));
  // Nothing is left to cut off.
  EXPECT_EQ(f.parts->dispatcher.AuditUnfinishedCalls(), 0);

  block.Release();
  t.join();
  // The cut-off call still answers normally once released.
  EXPECT_EQ(blocked, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"true"}]}})");
  // This is the first completion of the call, so it still counts and sends, but it writes no
  // second entry.
  EXPECT_TRUE(kept.At(0)->Complete(base::json::Value(true)));
  {
    std::lock_guard lock(st->mu);
    EXPECT_EQ(st->sent.size(), 1u);
  }
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::seconds(5)));
  EXPECT_EQ(f.trail->Entries().size(), 3u);
}

TEST(Deferred, AnswerComesFromTheCompletingThreadAfterItsAuditEntry) {
  Fixture f;
  Kept kept;
  RegisterWaiter(f, kept);
  auto st = std::make_shared<FakeLater::State>();
  int asked = 0;
  // `asked` checks that the dispatcher asks for a later answer exactly once per call.
  DeferAnswer defer = [&]() -> std::unique_ptr<LaterAnswer> {
    ++asked;
    return std::make_unique<FakeLater>(st);
  };
  auto req = DecodeRequest(std::string(kWaitCall)).value();
  // With a later answer offered, `Dispatch` returns nothing and the call stays open.
  EXPECT_FALSE(f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18", defer).has_value());
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(kept.WaitFor(1));
  // The tool waits with the answer's context and the caller admission set.
  EXPECT_EQ(kept.all[0].first.ctx, st->ctx);
  ASSERT_TRUE(kept.all[0].first.caller.has_value());
  EXPECT_EQ(kept.all[0].first.caller->remote_addr, "192.0.2.7");
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  EXPECT_FALSE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(10)));
  // No entry is written until the call completes.
  EXPECT_TRUE(f.trail->Entries().empty());

  // The call still counts while its entry is written: shutdown waits for
  // the count before it closes the trail.
  std::vector<int64_t> counted_at_write;
  // `on_write` records the count at the moment the entry is written, to show the call still counts
  // then.
  f.trail->on_write = [&] { counted_at_write.push_back(f.parts->dispatcher.CallsInFlight()); };
  bool first = false;
  std::thread completer([&] { first = kept.At(0)->Complete(base::json::Value("later")); });
  completer.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(counted_at_write, std::vector<int64_t>{1});
  // Only the first completion counts; later ones return `false` and send nothing.
  EXPECT_FALSE(kept.At(0)->Complete(base::json::Value("again")));  // only the first counts
  ASSERT_EQ(st->sent.size(), 1u);
  EXPECT_EQ(st->sent[0], R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"\"later\""}]}})");
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "wait");
  EXPECT_EQ(entries[0].result, "success");
  EXPECT_EQ(entries[0].actor.source_ip, "192.0.2.7");
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
  // With nothing in flight, even a zero wait returns `true`.
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(0)));
}

TEST(Deferred, WithoutALaterAnswerTheCallWaitsOnItsThread) {
  Fixture f;
  Kept kept;
  RegisterWaiter(f, kept);
  std::thread completer([&] {
    if (kept.WaitFor(1)) (void)kept.At(0)->Complete(base::Error::New("no events"));
  });
  // An empty `DeferAnswer`, and one that yields a null `LaterAnswer`, both make `Dispatch` wait on
  // this thread for the completion.
  for (const DeferAnswer& defer : {DeferAnswer(), DeferAnswer([] { return std::unique_ptr<LaterAnswer>(); })}) {
    auto req = DecodeRequest(std::string(kWaitCall)).value();
    auto got = f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18", defer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(
        EncodeResponse(*got),
        R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"error\":\"no events\"}"}],"isError":true}})");
    if (!completer.joinable()) continue;
    completer.join();
    // The next completer waits for the second kept call, the one the following pass dispatches.
    completer = std::thread([&] {
      if (kept.WaitFor(2)) (void)kept.At(1)->Complete(base::Error::New("no events"));
    });
  }
  completer.join();
  EXPECT_EQ(f.trail->Entries().size(), 2u);
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
}

// A tool may complete with a value it keeps written (one answer shared by
// many calls): the client reads the same bytes as from the value itself,
// whether the answer is sent later or waited for on the request's thread,
// and either kind of completion counts once.
TEST(Deferred, AWrittenValueAnswersAsTheValueItWasWrittenFrom) {
  base::json::Value value = base::json::Value::Object();
  value.Set("cursor", "e:1");
  value.Set("quote", "say \"hi\"\n");
  // `Of` writes the value to text once, so many completions can share the same bytes.
  auto written = WrittenValue::Of(value).value();
  constexpr std::string_view kAnswer =
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"cursor\":\"e:1\",\"quote\":\"say \\\"hi\\\"\\n\"}"}]}})";
  {
    Fixture f;
    Kept kept;
    RegisterWaiter(f, kept);
    auto st = std::make_shared<FakeLater::State>();
    DeferAnswer defer = [&]() -> std::unique_ptr<LaterAnswer> { return std::make_unique<FakeLater>(st); };
    auto req = DecodeRequest(std::string(kWaitCall)).value();
    EXPECT_FALSE(f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18", defer).has_value());
    ASSERT_TRUE(kept.WaitFor(1));
    // The first completion counts whichever kind it is. Every later `Complete` or
    // `CompleteWritten` returns `false` and sends nothing.
    EXPECT_TRUE(kept.At(0)->CompleteWritten(written));
    EXPECT_FALSE(kept.At(0)->Complete(base::json::Value("again")));
    EXPECT_FALSE(kept.At(0)->CompleteWritten(written));
    ASSERT_EQ(st->sent.size(), 1u);
    EXPECT_EQ(st->sent[0], kAnswer);
    EXPECT_EQ(f.trail->Entries().size(), 1u);
    EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
  }
  {
    Fixture f;
    Kept kept;
    RegisterWaiter(f, kept);
    std::thread completer([&] {
      if (kept.WaitFor(1)) (void)kept.At(0)->CompleteWritten(written);
    });
    auto req = DecodeRequest(std::string(kWaitCall)).value();
    // Without a later answer, the written value comes back on the dispatching thread with the same
    // bytes as a value sent later.
    auto got = f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18", DeferAnswer());
    completer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(EncodeResponse(*got), kAnswer);
    // A late error completion after the first one is ignored and returns `false`.
    EXPECT_FALSE(kept.At(0)->CompleteWritten(base::Error::New("late")));
  }
}

// A client that departs fires the answer's context; the tool then completes
// at once, the call is audited and its answer dropped. A completion dropped
// without an answer still ends its count. Draining refuses new calls but
// lets the waiting ones finish.
TEST(Deferred, DepartedDroppedAndDrainedCallsKeepTheCountExact) {
  Fixture f;
  f.registry->RegisterDeferred("watch", "", nullptr,
                               [](const RequestContext& rc, const base::json::Value&,
                                  std::shared_ptr<ToolCompletion> done) {
                                 // `watch` completes only when its context is cancelled,
                                 // completing with an error.
                                 rc.ctx->OnCancel([done] { (void)done->Complete(base::Error::New("client gone")); });
                               });
  Kept kept;
  RegisterWaiter(f, kept);
  auto departed = std::make_shared<FakeLater::State>();
  // This answer refuses delivery, as for a client that has gone.
  departed->deliver = false;
  auto dropped = std::make_shared<FakeLater::State>();
  auto drained = std::make_shared<FakeLater::State>();
  auto dispatch = [&](std::string_view msg, std::shared_ptr<FakeLater::State> st) {
    auto req = DecodeRequest(std::string(msg)).value();
    return f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18",
                                        [st] { return std::make_unique<FakeLater>(st); });
  };
  EXPECT_FALSE(dispatch(R"({"id":1,"method":"tools/call","params":{"name":"watch"}})", departed));
  EXPECT_FALSE(dispatch(kWaitCall, dropped));
  EXPECT_FALSE(dispatch(kWaitCall, drained));
  // `watch` stores nothing, so `kept` holds only the two `wait` completions, while three calls are
  // in flight.
  ASSERT_TRUE(kept.WaitFor(2));
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 3);

  // Cancelling runs `watch`'s callback. The call is audited as a failure, its answer is offered
  // and refused, and the count drops to two.
  departed->ctx->Cancel();
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 2);
  ASSERT_EQ(departed->sent.size(), 1u);  // offered, and dropped by the transport
  {
    std::lock_guard lock(kept.mu);
    // Dropping the test's reference to this completion ends its call without sending anything or
    // writing an entry.
    kept.all[0].second.reset();  // the tool lets go without an answer
  }
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  EXPECT_TRUE(dropped->sent.empty());

  f.parts->dispatcher.Drain();
  // After `Drain`, a new call is refused at once with -32603 even though a later answer is
  // offered.
  EXPECT_EQ(EncodeResponse(*dispatch(kWaitCall, drained)),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"server is shutting down"}})");
  // The `wait` call made before `Drain` can still complete, which brings the count to zero.
  EXPECT_TRUE(kept.At(1)->Complete(base::json::Value(1)));
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(0)));
  auto entries = f.trail->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "watch");
  EXPECT_EQ(entries[0].result, "failure");
  EXPECT_EQ(entries[1].result, "success");
}

// A completing thread hands the entry to the trail and goes on: the
// answers wait for their entries' flush, not the completer, so the calls
// one event ends share the flushes. The count ends only then.
TEST(Deferred, AnswersWaitForTheirEntryWithoutHoldingTheCompleter) {
  Fixture f;
  // `hold` lets entries be recorded while their flush waits until `Release`.
  f.trail->hold = true;
  Kept kept;
  RegisterWaiter(f, kept);
  constexpr int kCalls = 3;
  auto st = std::make_shared<FakeLater::State>();
  ASSERT_TRUE(DispatchWaits(f, kCalls, st));
  ASSERT_TRUE(kept.WaitFor(kCalls));
  // Each `Complete` returns without waiting for the flush.
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(kept.At(i)->Complete(base::json::Value(i)));
  // The entries are recorded, but nothing is sent and every call still counts until the flush.
  EXPECT_EQ(f.trail->Entries().size(), static_cast<size_t>(kCalls));
  EXPECT_TRUE(st->sent.empty());
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), kCalls);
  // Releasing the flush sends all three answers and ends their counts.
  f.trail->Release();
  EXPECT_EQ(st->sent.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
}

// A transport that makes its answers where it runs them best: it keeps the
// work handed to it until the test runs it.
class RunningLater : public FakeLater {
 public:
  RunningLater(std::shared_ptr<State> st, std::shared_ptr<std::vector<std::function<void()>>> jobs)
      : FakeLater(std::move(st)), jobs_(std::move(jobs)) {}
  // Instead of running the work, this keeps it for the test to run later.
  void Run(std::function<void()> job) override { jobs_->push_back(std::move(job)); }

 private:
  std::shared_ptr<std::vector<std::function<void()>>> jobs_;
};

// A completer only hands the call on: its answer is made, audited and sent
// where the transport runs the work (the connection's I/O thread), so the
// answers of many calls are made side by side, not in turn on the completer.
TEST(Deferred, TheAnswerIsMadeWhereTheTransportRunsIt) {
  Fixture f;
  Kept kept;
  RegisterWaiter(f, kept);
  auto st = std::make_shared<FakeLater::State>();
  auto jobs = std::make_shared<std::vector<std::function<void()>>>();
  auto req = DecodeRequest(std::string(kWaitCall)).value();
  ASSERT_FALSE(f.parts->dispatcher.Dispatch(f.Ctx(), req, "2025-06-18",
                                            [st, jobs] { return std::make_unique<RunningLater>(st, jobs); }));
  ASSERT_TRUE(kept.WaitFor(1));
  // Completing only hands the work to the transport. Nothing is audited, sent or uncounted until
  // the job runs.
  EXPECT_TRUE(kept.At(0)->Complete(base::json::Value("x")));
  EXPECT_TRUE(f.trail->Entries().empty()) << "audited on the completer";
  EXPECT_TRUE(st->sent.empty()) << "answered on the completer";
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  ASSERT_EQ(jobs->size(), 1u);
  // The job runs on a separate thread, standing in for the transport's own thread.
  std::thread(std::move((*jobs)[0])).join();
  ASSERT_EQ(st->sent.size(), 1u);
  EXPECT_EQ(st->sent[0], R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"\"x\""}]}})");
  EXPECT_EQ(f.trail->Entries().size(), 1u);
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
}

// A short tool's call with a trail holds no thread while its entry reaches
// the disk: the tool runs at once, and its answer, the bytes it would have
// had at once, goes through the transport's later answer once the entry is
// durable. Without a later answer it waits for the entry on its thread.
TEST(Deferred, AShortCallsAnswerWaitsForItsEntryWithoutHoldingItsThread) {
  Fixture f;
  // `echo` is marked short, so its call runs at once and may still be deferred while its entry is
  // flushed.
  f.registry->MarkShort("echo");
  const std::string call = R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})";
  // With no later answer, the response comes back on this thread after the entry is written.
  auto at_once = f.parts->dispatcher.Dispatch(f.Ctx(), DecodeRequest(call).value(), "2025-06-18");
  ASSERT_TRUE(at_once);
  ASSERT_EQ(f.trail->Entries().size(), 1u);

  f.trail->hold = true;
  auto st = std::make_shared<FakeLater::State>();
  // With the flush held and a later answer offered, the entry is recorded but the answer waits.
  auto later = f.parts->dispatcher.Dispatch(f.Ctx(), DecodeRequest(call).value(), "2025-06-18",
                                            [st] { return std::make_unique<FakeLater>(st); });
  EXPECT_FALSE(later) << "answered before its entry was durable";
  EXPECT_EQ(f.trail->Entries().size(), 2u);
  EXPECT_TRUE(st->sent.empty());
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 1);
  f.trail->Release();
  ASSERT_EQ(st->sent.size(), 1u);
  // The later answer has the same bytes as the one given at once.
  EXPECT_EQ(st->sent[0], EncodeResponse(*at_once));
  EXPECT_EQ(f.parts->dispatcher.CallsInFlight(), 0);
  auto entries = f.trail->Entries();
  EXPECT_EQ(entries[1].action, "echo");
  EXPECT_EQ(entries[1].result, "success");
}

// Many calls completed from many threads at once: each answered once, each
// audited, and the count back to zero.
TEST(Deferred, ManyCompletersAtOnce) {
  Fixture f;
  Kept kept;
  RegisterWaiter(f, kept);
  constexpr int kCalls = 64;
  auto st = std::make_shared<FakeLater::State>();
  ASSERT_TRUE(DispatchWaits(f, kCalls, st));
  ASSERT_TRUE(kept.WaitFor(kCalls));
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  // Eight threads each try to complete all 64 calls. Only the first completion of each call
  // returns `true`, so exactly 64 are delivered.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) delivered += kept.At(i)->Complete(base::json::Value(i)) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), kCalls);
  EXPECT_EQ(st->sent.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(f.trail->Entries().size(), static_cast<size_t>(kCalls));
  EXPECT_TRUE(f.parts->dispatcher.WaitForCalls(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarnwick::mcp
