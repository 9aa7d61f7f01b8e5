// The protocol server on a real listener (127.0.0.1, port 0), spoken to over
// plain sockets as a client would.
#include "mcp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "testutil/threads.h"

namespace tarnwick::mcp {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::LogCapture;

// One client connection.
class Conn {
 public:
  explicit Conn(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Conn() { close(fd_); }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `text` has arrived or the peer closes; returns all read.
  // Gives up after a few seconds, so a stream that never ends fails fast.
  std::string ReadUntil(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << text.substr(0, 40) << " within 5 s";
        break;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  std::string ReadAll() { return ReadUntil(std::string_view("\x01\x02never", 7)); }

 private:
  int fd_;
  std::string got_;
};

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n{}"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     path, testutil::kToken, extra, body.size(), body);
}

struct Live : Fixture {
  Live() {
    opts.addr = "127.0.0.1:0";
    auto bound = std::make_shared<std::promise<std::string>>();
    auto fut = bound->get_future();
    opts.on_listening = [bound](const std::string& b) { bound->set_value(b); };
    serving = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    if (fut.wait_for(5s) == std::future_status::ready) addr = fut.get();
  }
  ~Live() {
    (void)server->Shutdown();
    if (serving.valid()) (void)serving.get();
  }
  std::string addr;
  std::future<base::Error> serving;
};

TEST(Live, ServesBothTransportsAndLogsTheBoundAddress) {
  LogCapture log;
  Live l;
  ASSERT_FALSE(l.addr.empty());
  EXPECT_TRUE(log.Has(
      fmt::format("mcp: listening on {} [http] (streamable=/mcp, legacy-sse=/mcp/sse, protocol=2025-06-18)", l.addr)));
  {
    Conn c(l.addr);
    c.Send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    std::string r = c.ReadAll();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Mcp-Session-Id: sess-"), std::string::npos) << r;
    EXPECT_NE(r.find("Mcp-Protocol-Version: 2025-06-18\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Vary: Origin\r\n"), std::string::npos) << r;
  }
  {
    Conn c(l.addr);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string r = c.ReadAll();
    EXPECT_EQ(r.substr(r.size() - 15), R"({"status":"ok"})");
    // The Date header comes from the server's clock, the fixture's.
    EXPECT_NE(r.find("\r\nDate: Fri, 15 Jan 2027 08:00:00 GMT\r\n"), std::string::npos) << r;
  }
  {
    // Legacy stream, then a message copied onto it.
    Conn stream(l.addr);
    stream.Send(fmt::format("GET /mcp/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", testutil::kToken));
    std::string head = stream.ReadUntil("sessionId=");
    std::string got = stream.ReadUntil("\n\n");
    size_t at = got.find("sessionId=");
    ASSERT_NE(at, std::string::npos) << got;
    std::string sid = got.substr(at + 10, 37);
    Conn c(l.addr);
    c.Send(post("/mcp/message?sessionId=" + sid,
                R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"));
    EXPECT_NE(c.ReadAll().find(R"({"jsonrpc":"2.0","id":5,"result":)"), std::string::npos);
    std::string copy = stream.ReadUntil("\"id\":5");
    EXPECT_NE(copy.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5"), std::string::npos) << copy;
  }
}

TEST(Live, BadInputGetsCleanAnswers) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  struct Case {
    std::string raw;
    std::string status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {post("/mcp", std::string(1048577, 'x')), "HTTP/1.1 413"},
      {post("/mcp", "{\"id\":" + std::string(50000, '[')), "HTTP/1.1 200"},
      {post("/mcp", "\xff\xfe{}"), "HTTP/1.1 200"},
      {"BREW /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(testutil::kToken) +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET /mcp/../healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 401"},
      {"HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"PUT /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(testutil::kToken) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET /unknown HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 401"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    Conn conn(l.addr);
    conn.Send(c.raw);
    std::string r = conn.ReadAll();
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.raw.substr(0, 40) << " -> " << r.substr(0, 80);
  }
  // Still serving.
  Conn c(l.addr);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200", 0), 0u);
}

TEST(Live, RefusalsAreAnsweredFromTheHeadBeforeAnyBody) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  const std::string token = "Authorization: Bearer " + std::string(testutil::kToken) + "\r\n";
  struct Case {
    std::string head;
    std::string status;
  } cases[] = {
      {"POST /mcp HTTP/1.1\r\n", "HTTP/1.1 401 "},
      {"POST /mcp HTTP/1.1\r\nAuthorization: Bearer wrong\r\n", "HTTP/1.1 401 "},
      {"POST /mcp HTTP/1.1\r\nExpect: 100-continue\r\n", "HTTP/1.1 401 "},
      {"POST /mcp HTTP/1.1\r\n" + token + "Origin: https://elsewhere.example\r\n", "HTTP/1.1 403 "},
      {"POST /mcp/message HTTP/1.1\r\n" + token + "Origin: https://elsewhere.example\r\n", "HTTP/1.1 403 "},
      {"OPTIONS /mcp HTTP/1.1\r\nOrigin: https://elsewhere.example\r\n", "HTTP/1.1 403 "},
      {"OPTIONS /mcp HTTP/1.1\r\n", "HTTP/1.1 204 "},
  };
  for (const Case& c : cases) {
    // The body is declared and never sent: only an answer from the head
    // comes before the client gives up.
    Conn conn(l.addr);
    conn.Send(c.head + "Host: x\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
    std::string r = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.head << " -> " << r.substr(0, 80);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << c.head << " -> " << r;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << c.head << " -> " << r;
  }
}

// The session id of an initialize answer.
std::string SessionOf(const std::string& answer) {
  size_t at = answer.find("Mcp-Session-Id: ");
  return at == std::string::npos ? "" : answer.substr(at + 16, 37);
}

// The tool "later": each call waits, holding no thread, until the test
// completes it; the completions are kept in the order the calls came.
class LaterTool {
 public:
  // With `fail_when_cancelled`, a call whose client leaves, or that shutdown
  // ends, fails "no longer wanted".
  LaterTool(Registry& registry, bool fail_when_cancelled) {
    registry.RegisterDeferred("later", "", nullptr,
                              [state = state_, fail_when_cancelled](const RequestContext& rc, const json::Value&,
                                                                    std::shared_ptr<ToolCompletion> done) {
                                if (fail_when_cancelled) {
                                  // Also fires once the answer went out: harmless then.
                                  rc.ctx->OnCancel(
                                      [done] { (void)done->Complete(base::Error::New("no longer wanted")); });
                                }
                                std::lock_guard lock(state->mu);
                                state->all.push_back(std::move(done));
                                state->cv.notify_all();
                              });
  }
  // Whether `n` calls have come, waiting up to 5 s.
  bool Came(size_t n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 5s, [&] { return state_->all.size() >= n; });
  }
  // The completion of the i-th call still kept.
  std::shared_ptr<ToolCompletion> At(size_t i) {
    std::lock_guard lock(state_->mu);
    return state_->all.at(i);
  }
  // Every completion kept, leaving none.
  std::vector<std::shared_ptr<ToolCompletion>> Take() {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->all, {});
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ToolCompletion>> all;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A tool that answers later holds no thread of the server's: its call is
// answered when another thread completes it, with the same bytes as a tool
// that answers at once; a client that leaves ends its wait; and shutdown
// ends every wait still open, each call audited and counted out.
TEST(Live, ToolsThatAnswerLater) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  LaterTool later(*l.registry, /*fail_when_cancelled=*/true);
  // Each completed call leaves its audit entry before it is counted out.
  auto audited = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (l.trail->Entries().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  std::string sid;
  {
    Conn c(l.addr);
    c.Send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    sid = SessionOf(c.ReadAll());
  }
  ASSERT_EQ(sid.size(), 37u);
  const std::string session = "Mcp-Session-Id: " + sid + "\r\n";
  const std::string call = R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"later"}})";

  Conn answered(l.addr);
  answered.Send(post("/mcp", call, session));
  ASSERT_TRUE(later.Came(1));
  EXPECT_EQ(l.server->CallsInFlight(), 1);
  std::thread([w = later.At(0)] { EXPECT_TRUE(w->Complete(base::json::Value("a<b"))); }).join();
  std::string got = answered.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Mcp-Protocol-Version: 2025-06-18\r\n"), std::string::npos) << got;
  const std::string want =
      R"({"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"\"a\\u003cb\""}]}})" "\n";
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), want) << got;
  EXPECT_TRUE(l.server->WaitForCalls(5s));

  {
    Conn departing(l.addr);
    departing.Send(post("/mcp", call, session));
    ASSERT_TRUE(later.Came(2));
  }
  ASSERT_TRUE(audited(2));
  EXPECT_TRUE(l.server->WaitForCalls(5s));

  Conn left_waiting(l.addr);
  left_waiting.Send(post("/mcp", call, session));
  ASSERT_TRUE(later.Came(3));
  EXPECT_EQ(l.server->CallsInFlight(), 1);
  EXPECT_FALSE(l.server->Shutdown());
  ASSERT_TRUE(audited(3));
  EXPECT_TRUE(l.server->WaitForCalls(5s));
  auto entries = l.trail->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].result, "success");
  EXPECT_EQ(entries[1].result, "failure");
  EXPECT_EQ(entries[2].result, "failure");
}

// Many calls of a tool that answers later wait on either transport
// without a thread each; completed, each is answered in its body, and on
// the older transport also on its session's stream.
TEST(Live, WaitingCallsHoldNoThreadOnEitherTransport) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  LaterTool later(*l.registry, /*fail_when_cancelled=*/false);
  std::string sid;
  {
    Conn c(l.addr);
    c.Send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    sid = SessionOf(c.ReadAll());
  }
  ASSERT_EQ(sid.size(), 37u);
  Conn stream(l.addr);
  stream.Send(fmt::format("GET /mcp/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", testutil::kToken));
  std::string endpoint = stream.ReadUntil("\n\n");
  size_t at = endpoint.find("sessionId=");
  ASSERT_NE(at, std::string::npos) << endpoint;
  const std::string legacy = endpoint.substr(at + 10, 37);

  struct Case {
    std::string path;
    std::string extra;
  } cases[] = {
      {"/mcp", "Mcp-Session-Id: " + sid + "\r\n"},
      {"/mcp/message?sessionId=" + legacy, ""},
  };
  constexpr size_t kCalls = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = testutil::ThreadCount();
    std::vector<std::unique_ptr<Conn>> conns;
    for (size_t i = 0; i < kCalls; ++i) {
      conns.push_back(std::make_unique<Conn>(l.addr));
      conns.back()->Send(post(
          c.path, fmt::format(R"({{"jsonrpc":"2.0","id":"w{}","method":"tools/call","params":{{"name":"later"}}}})", i),
          c.extra));
      // One at a time: a handler that returns frees its thread for the
      // next, so only one that keeps it adds one.
      ASSERT_TRUE(later.Came(i + 1)) << i;
    }
    EXPECT_LT(testutil::ThreadCount(), before + kCalls / 4) << "threads before " << before;
    EXPECT_EQ(l.server->CallsInFlight(), static_cast<int64_t>(kCalls));
    std::vector<std::shared_ptr<ToolCompletion>> all = later.Take();
    std::thread([&all] {
      for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(all[i]->Complete(base::json::Value(static_cast<int64_t>(i))));
    }).join();
    for (size_t i = 0; i < kCalls; ++i) {
      std::string got = conns[i]->ReadAll();
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("\r\n\r\n" +
                         fmt::format(
                             R"({{"jsonrpc":"2.0","id":"w{}","result":{{"content":[{{"type":"text","text":"{}"}}]}}}})"
                             "\n",
                             i, i)),
                std::string::npos)
          << got;
    }
    EXPECT_TRUE(l.server->WaitForCalls(5s));
  }
  // The older transport's answers went onto its stream too (as many as
  // its queue took while the stream sent them).
  std::string events = stream.ReadUntil(R"("id":"w0")");
  EXPECT_NE(events.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"w0\",\"result\""), std::string::npos)
      << events;
}

// Whether a new connection to `addr` is refused within a few seconds.
bool RefusedSoon(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    if (rc != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The tool "slow": each call runs until Release (a call left waiting 10 s
// fails the test) and answers "done".
class HeldTool {
 public:
  explicit HeldTool(Registry& registry) {
    registry.Register("slow", "", nullptr, [state = state_](const json::Value&) -> base::Result<json::Value> {
      state->started.set_value();
      if (state->released.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "slow tool never released";
      return base::json::Value("done");
    });
  }
  // Whether a call began within 10 s.
  bool Started() { return state_->started.get_future().wait_for(10s) == std::future_status::ready; }
  void Release() { state_->release.set_value(); }

 private:
  struct State {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Live, DrainAnswersTheCallInProgressAndClosesTheRest) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  HeldTool slow(*l.registry);

  Conn idle(l.addr);
  idle.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("{\"status\":\"ok\"}");
  Conn stream(l.addr);
  stream.Send(fmt::format("GET /mcp/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", testutil::kToken));
  stream.ReadUntil("sessionId=");
  Conn call(l.addr);
  call.Send(post("/mcp/message", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"));
  ASSERT_TRUE(slow.Started());

  l.server->Drain();
  // The listener, the idle connection and the event stream go at once,
  // while the call still runs.
  EXPECT_TRUE(RefusedSoon(l.addr));
  idle.ReadAll();
  stream.ReadAll();
  EXPECT_EQ(l.serving.wait_for(50ms), std::future_status::timeout);
  slow.Release();
  std::string answer = call.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"(\"done\")"), std::string::npos) << answer;
  ASSERT_EQ(l.serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(l.serving.get(), http::ErrServerClosed()));
  EXPECT_TRUE(l.server->WaitForCalls(5s));
  EXPECT_EQ(l.trail->Entries().size(), 1u);
}

// A client of the older transport reads its answers on its event stream
// only, so a drain leaves a session's stream open while a call that names
// the session runs: the stream carries the answer of a call still running
// and of a wait the drain ended, then closes.
TEST(Live, DrainKeepsALegacyStreamOpenUntilItsCallsAreAnswered) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  HeldTool slow(*l.registry);
  auto waiting = std::make_shared<std::promise<void>>();
  l.registry->RegisterDeferred("later", "", nullptr,
                               [waiting](const RequestContext& rc, const json::Value&,
                                         std::shared_ptr<ToolCompletion> done) {
                                 rc.ctx->OnCancel([done] { (void)done->Complete(json::Value("ended")); });
                                 waiting->set_value();
                               });

  Conn stream(l.addr);
  stream.Send(fmt::format("GET /mcp/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", testutil::kToken));
  std::string endpoint = stream.ReadUntil("\n\n");
  size_t at = endpoint.find("sessionId=");
  ASSERT_NE(at, std::string::npos) << endpoint;
  const std::string path = "/mcp/message?sessionId=" + endpoint.substr(at + 10, 37);
  Conn running(l.addr);
  running.Send(post(path, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"));
  ASSERT_TRUE(slow.Started());
  Conn deferred(l.addr);
  deferred.Send(post(path, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"later"}})"));
  ASSERT_EQ(waiting->get_future().wait_for(5s), std::future_status::ready);

  l.server->Drain();
  EXPECT_NE(stream.ReadUntil(R"("id":2,)").find(R"(\"ended\")"), std::string::npos);
  EXPECT_EQ(l.serving.wait_for(50ms), std::future_status::timeout);
  slow.Release();
  std::string events = stream.ReadAll();
  EXPECT_NE(events.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\""), std::string::npos)
      << events;
  EXPECT_NE(events.find(R"(\"done\")"), std::string::npos) << events;
  // Then the stream ends, and with it the server.
  ASSERT_EQ(l.serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(l.serving.get(), http::ErrServerClosed()));
  EXPECT_NE(running.ReadAll().find(R"(\"done\")"), std::string::npos);
}

TEST(Live, ShutdownEndsStreamsAndLetsToolCallsFinish) {
  Live l;
  ASSERT_FALSE(l.addr.empty());
  HeldTool slow(*l.registry);

  Conn stream(l.addr);
  stream.Send(fmt::format("GET /mcp/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", testutil::kToken));
  stream.ReadUntil("sessionId=");
  Conn call(l.addr);
  call.Send(post("/mcp/message", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"));
  ASSERT_TRUE(slow.Started());
  EXPECT_EQ(l.server->CallsInFlight(), 1);

  EXPECT_FALSE(l.server->Shutdown());
  EXPECT_TRUE(base::Is(l.serving.get(), http::ErrServerClosed()));
  stream.ReadAll();  // returns: the stream was closed
  EXPECT_FALSE(l.server->WaitForCalls(50ms));
  slow.Release();
  EXPECT_TRUE(l.server->WaitForCalls(10s));
  auto entries = l.trail->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "slow");
  EXPECT_EQ(entries[0].result, "success");
}

}  // namespace
}  // namespace tarnwick::mcp
