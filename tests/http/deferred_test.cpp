// Answers a handler defers and another thread completes later.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/test_util.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testutil::Dial;
using testutil::ReadFor;
using testutil::ReadResponse;
using testutil::RunCommand;
using testutil::SendAll;
using testutil::TestServer;

// The completions handlers left behind, by request path.
class Waiters {
 public:
  void Add(const std::string& path, std::shared_ptr<Completion> c) {
    std::lock_guard lock(mu_);
    all_.emplace_back(path, std::move(c));
    cv_.notify_all();
  }
  // Waits (bounded) until `n` are there.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return all_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::shared_ptr<Completion>>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(all_, {});
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::shared_ptr<Completion>>> all_;
};

// Defers every answer; paths under /inline are completed by the handler
// itself before it returns (the answer is there before the connection
// waits for it), and under /late the handler defers only once its request's
// context fired (bounded). Requests under /short run on the I/O thread.
ServerOptions Deferring(Waiters& waiters, std::atomic<int>* calls = nullptr) {
  ServerOptions o;
  o.handler = [&waiters, calls](Request& r, ResponseWriter& w) {
    if (calls) ++*calls;
    if (r.path.starts_with("/late")) {
      EXPECT_TRUE(r.context()->WaitFor(5000ms)) << "the client's end went unnoticed";
    }
    w.header().Set("X-Before", "kept");
    auto c = w.Defer();
    if (!c) return Error(w, "cannot defer", 500);
    EXPECT_FALSE(w.Defer()) << "a second Defer";
    EXPECT_TRUE(w.Write("lost")) << "a write after Defer";
    if (r.path.find("/inline") != std::string::npos) {
      EXPECT_TRUE(c->Complete(200, {}, r.path));
      return;
    }
    waiters.Add(r.path, std::move(c));
  };
  o.is_short = [](const Request& r, std::string_view) { return r.path.starts_with("/short"); };
  return o;
}

// Defers every answer, under /held only once `go` is ready (bounded): that
// handler still runs when the test lets it go.
ServerOptions DeferringOnceLetGo(Waiters& waiters, std::shared_future<void> go, Waiters* held = nullptr) {
  ServerOptions o;
  o.handler = [&waiters, go, held](Request& r, ResponseWriter& w) {
    if (r.path.starts_with("/held")) {
      // Its handler runs: from now on the request is in progress.
      if (held) held->Add(r.path, nullptr);
      EXPECT_EQ(go.wait_for(5s), std::future_status::ready);
    }
    auto c = w.Defer();
    if (!c) return Error(w, "cannot defer", 500);
    waiters.Add(r.path, std::move(c));
  };
  return o;
}

// Completes each waiting answer once its wait ends (bounded), with its path.
void AnswerWhenTheWaitEnds(Waiters& waiters) {
  for (auto& [path, c] : waiters.Take()) {
    EXPECT_TRUE(c->context()->WaitFor(5000ms)) << path << ": the wait did not end";
    EXPECT_TRUE(c->Complete(200, {}, path)) << path;
  }
}

std::string Get(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string Body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(Deferred, ManyThreadsCompleteAtOnceAndKeepAliveGoesOn) {
  Waiters waiters;
  TestServer s(Deferring(waiters));
  constexpr int kConns = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    fds.push_back(Dial(s.port()));
    ASSERT_GE(fds.back(), 0);
    // Half run on the I/O thread, half on a thread of their own.
    SendAll(fds.back(), Get((i % 2 ? "/short/" : "/long/") + std::to_string(i)));
  }
  ASSERT_TRUE(waiters.WaitFor(kConns)) << waiters.size();
  auto all = waiters.Take();
  std::vector<std::thread> completers;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 8; ++t) {
    completers.emplace_back([&, t] {
      for (size_t i = t; i < all.size(); i += 8) {
        Headers h;
        h.Set("X-Answer", "1");
        accepted += all[i].second->Complete(201, h, all[i].first);
        EXPECT_FALSE(all[i].second->Complete(200, {}, "twice"));
      }
    });
  }
  for (auto& t : completers) t.join();
  EXPECT_EQ(accepted, kConns);
  // Each read waits up to 5 s for an answer: the first connection that
  // goes without one ends the test, rather than 200 more waits.
  for (int i = 0; i < kConns && !HasFailure(); ++i) {
    std::string path = (i % 2 ? "/short/" : "/long/") + std::to_string(i);
    std::string answer = ReadResponse(fds[i]);
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 201 ") << answer;
    EXPECT_NE(answer.find("\r\nX-Before: kept\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nX-Answer: 1\r\n"), std::string::npos) << answer;
    EXPECT_EQ(Body(answer), path);
    if (HasFailure()) break;
    // The connection goes on: the next answer is there before the
    // connection waits for it.
    SendAll(fds[i], Get(path + "/inline"));
    EXPECT_EQ(Body(ReadResponse(fds[i])), path + "/inline");
  }
  for (int fd : fds) ::close(fd);
}

// Work a completer hands to a completion runs on the I/O thread that owns
// its connection, where its handler ran, not on the completer: many
// answers are made side by side. It runs once even when the client left.
TEST(Deferred, WorkHandedToACompletionRunsOnItsConnectionsThread) {
  Waiters waiters;
  std::mutex mu;
  std::map<std::string, std::thread::id> handled, ran;
  ServerOptions o;
  o.handler = [&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      handled[r.path] = std::this_thread::get_id();
    }
    auto c = w.Defer();
    if (!c) return Error(w, "cannot defer", 500);
    waiters.Add(r.path, std::move(c));
  };
  o.is_short = [](const Request&, std::string_view) { return true; };
  TestServer s(o);
  constexpr int kConns = 16;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    fds.push_back(Dial(s.port()));
    ASSERT_GE(fds.back(), 0);
    SendAll(fds.back(), Get("/short/" + std::to_string(i)));
  }
  ASSERT_TRUE(waiters.WaitFor(kConns)) << waiters.size();
  // One client leaves before its work runs.
  ::close(fds[0]);
  auto all = waiters.Take();
  std::atomic<int> runs{0};
  const auto completer = std::this_thread::get_id();
  for (auto& [path, c] : all) {
    c->Run([&, path = path, c = c] {
      ++runs;
      {
        std::lock_guard lock(mu);
        ran[path] = std::this_thread::get_id();
      }
      (void)c->Complete(200, {}, path);
    });
  }
  for (int i = 1; i < kConns; ++i) EXPECT_EQ(Body(ReadResponse(fds[i])), "/short/" + std::to_string(i));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runs.load() < kConns && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), kConns);
  std::lock_guard lock(mu);
  for (const auto& [path, id] : ran) {
    EXPECT_NE(id, completer) << path << " ran on the completer";
    if (path != "/short/0") {
      EXPECT_EQ(id, handled[path]) << path << " ran off its connection's thread";
    }
  }
  for (int i = 1; i < kConns; ++i) ::close(fds[i]);
}

TEST(Deferred, PipelinedRequestsWaitBehindADeferredAnswer) {
  for (std::string first : {"/short/a", "/long/a"}) {
    SCOPED_TRACE(first);
    Waiters waiters;
    std::atomic<int> calls{0};
    TestServer s(Deferring(waiters, &calls));
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    // The next requests come with the first, and while it waits.
    SendAll(fd, Get(first) + Get("/short/inline-b"));
    ASSERT_TRUE(waiters.WaitFor(1));
    SendAll(fd, Get("/inline-c", "HEAD"));
    EXPECT_EQ(ReadFor(fd, 200ms), "");
    EXPECT_EQ(calls, 1);
    auto all = waiters.Take();
    ASSERT_TRUE(all[0].second->Complete(200, {}, "first"));
    // Three answers in order, the last one (to HEAD) without its body.
    std::string answers = ReadFor(fd, 500ms);
    std::vector<std::string> parts;
    for (size_t at = 0, next; at < answers.size(); at = next) {
      next = answers.find("HTTP/1.1 ", at + 1);
      if (next == std::string::npos) next = answers.size();
      parts.push_back(answers.substr(at, next - at));
    }
    ASSERT_EQ(parts.size(), 3u) << answers;
    EXPECT_EQ(Body(parts[0]), "first") << answers;
    EXPECT_EQ(Body(parts[1]), "/short/inline-b") << answers;
    EXPECT_NE(parts[2].find("Content-Length: 9\r\n"), std::string::npos) << answers;
    EXPECT_EQ(Body(parts[2]), "") << answers;
    ::close(fd);
  }
}

TEST(Deferred, ADepartedClientCancelsItsCompletionHarmlessly) {
  for (std::string path : {"/short/gone", "/long/gone"}) {
    SCOPED_TRACE(path);
    Waiters waiters;
    TestServer s(Deferring(waiters));
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, Get(path));
    ASSERT_TRUE(waiters.WaitFor(1));
    auto c = waiters.Take()[0].second;
    EXPECT_FALSE(c->context()->Done());
    // Reset: a plain close looks like a half-close until a write (see
    // below).
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    // The completer learns that nobody waits any more.
    EXPECT_TRUE(c->context()->WaitFor(5000ms));
    EXPECT_FALSE(c->Complete(200, {}, "too late"));
    // Serving goes on.
    int again = Dial(s.port());
    SendAll(again, Get("/inline"));
    EXPECT_EQ(Body(ReadResponse(again)), "/inline");
    ::close(again);
  }
}

// A client that ends its sending side while it waits (a TCP half-close;
// over TLS, close_notify with the connection kept open) ends the wait at
// once, and the answer given then is still written before the connection
// closes.
TEST(Deferred, AHalfClosedClientEndsTheWaitAndStillGetsItsAnswer) {
  testutil::Cert cert;
  for (bool tls : {false, true}) {
    for (std::string path : {"/short/half", "/long/half"}) {
      SCOPED_TRACE(path + (tls ? " over TLS" : ""));
      Waiters waiters;
      TestServer s(Deferring(waiters), tls ? cert.cert : "", tls ? cert.key : "");
      int fd = -1;
      std::unique_ptr<testutil::TlsClient> tls_client;
      if (tls) {
        tls_client = std::make_unique<testutil::TlsClient>(s.port(), "\x08http/1.1");
        ASSERT_TRUE(tls_client->ok());
        tls_client->Write(Get(path));
      } else {
        fd = Dial(s.port());
        ASSERT_GE(fd, 0);
        SendAll(fd, Get(path));
      }
      ASSERT_TRUE(waiters.WaitFor(1));
      auto c = waiters.Take()[0].second;
      EXPECT_FALSE(c->context()->Done());
      if (tls) {
        tls_client->CloseNotify();
      } else {
        ::shutdown(fd, SHUT_WR);
      }
      ASSERT_TRUE(c->context()->WaitFor(5000ms)) << "the end of the client's sending went unnoticed";
      EXPECT_TRUE(c->Complete(200, {}, "at once"));
      bool eof = false;
      std::string answer = tls ? tls_client->ReadAll(5000ms, &eof) : ReadFor(fd, 5000ms, &eof);
      EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ") << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      EXPECT_EQ(Body(answer), "at once");
      EXPECT_TRUE(eof);
      if (fd >= 0) ::close(fd);
    }
  }
}

// The same client, when it ends its sending side while the handler still
// runs on its thread, long enough for the disconnect watcher to see it, and
// the handler defers only then: the wait is over at once, and the answer
// given is written before the connection closes.
TEST(Deferred, AClientThatHalfClosesBeforeTheHandlerDefersStillGetsItsAnswer) {
  Waiters waiters;
  TestServer s(Deferring(waiters));
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, Get("/late/half"));
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(waiters.WaitFor(1));
  auto c = waiters.Take()[0].second;
  EXPECT_TRUE(c->context()->WaitFor(5000ms)) << "the wait did not end";
  EXPECT_TRUE(c->Complete(200, {}, "at once"));
  bool eof = false;
  std::string answer = ReadFor(fd, 5000ms, &eof);
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ") << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(Body(answer), "at once");
  EXPECT_TRUE(eof);
  ::close(fd);
}

// Draining ends the wait of every deferred answer, whether the handler
// deferred before the drain or defers after it began, and the answer then
// given is written before the connection closes.
TEST(Deferred, DrainEndsEveryWaitAndTheAnswerGivenThenIsWritten) {
  Waiters waiters;
  Waiters held_running;
  std::promise<void> go;
  TestServer s(DeferringOnceLetGo(waiters, go.get_future().share(), &held_running));
  int parked = Dial(s.port());
  int held = Dial(s.port());
  ASSERT_GE(parked, 0);
  ASSERT_GE(held, 0);
  SendAll(parked, Get("/parked"));
  SendAll(held, Get("/held"));
  // Both requests are in progress when the drain begins: one deferred, one
  // in its handler (a request not yet read is an idle connection, which
  // the drain closes at once).
  ASSERT_TRUE(waiters.WaitFor(1));
  ASSERT_TRUE(held_running.WaitFor(1));
  s.server().Drain();
  go.set_value();
  ASSERT_TRUE(waiters.WaitFor(2));
  AnswerWhenTheWaitEnds(waiters);
  for (auto [fd, path] : {std::pair{parked, "/parked"}, std::pair{held, "/held"}}) {
    bool eof = false;
    std::string answer = ReadFor(fd, 5000ms, &eof);
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ") << path << ": " << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(Body(answer), path);
    EXPECT_TRUE(eof) << path;
    ::close(fd);
  }
  auto served = std::async(std::launch::async, [&] { return s.Join(); });
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(served.get(), ErrServerClosed()));
}

TEST(Deferred, ShutdownEndsEveryWaitPromptly) {
  Waiters waiters;
  auto s = std::make_unique<TestServer>(Deferring(waiters));
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    fds.push_back(Dial(s->port()));
    SendAll(fds.back(), Get((i % 2 ? "/short/" : "/long/") + std::to_string(i)));
  }
  ASSERT_TRUE(waiters.WaitFor(fds.size()));
  auto all = waiters.Take();
  auto started = std::chrono::steady_clock::now();
  // The server's destructor waits for every connection: it must not wait
  // for the completions, which are still held here.
  auto closed = std::async(std::launch::async, [&] { s.reset(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (auto& [path, c] : all) {
    EXPECT_TRUE(c->context()->Done()) << path;
    EXPECT_FALSE(c->Complete(200, {}, "after shutdown")) << path;
  }
  for (int fd : fds) {
    EXPECT_TRUE(testutil::WaitClosed(fd));
    ::close(fd);
  }
}

TEST(Deferred, AnAnswerCompletedAfterTheClientLeftIsDroppedEvenBeforeTheWait) {
  // The handler defers, then holds on until its client has left: the
  // completion comes while the connection has not begun to wait for it,
  // and must still be refused.
  std::promise<std::pair<bool, bool>> seen;
  std::promise<void> deferred;
  ServerOptions o;
  o.handler = [&](Request& r, ResponseWriter& w) {
    auto c = w.Defer();
    deferred.set_value();
    bool left = c && r.context()->WaitFor(5000ms);
    seen.set_value({left, c && c->Complete(200, {}, "nobody reads this")});
  };
  TestServer s(o);
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, Get("/long/leaves"));
  // After the handler deferred: a client that ends its sending side
  // before is answered (see the half-close tests).
  auto f_deferred = deferred.get_future();
  ASSERT_TRUE(testutil::Ready(f_deferred));
  ::close(fd);
  auto f = seen.get_future();
  ASSERT_TRUE(testutil::Ready(f));
  auto [left, completed] = f.get();
  EXPECT_TRUE(left) << "the client's departure was not seen";
  EXPECT_FALSE(completed) << "an answer nobody will read was taken";
}

TEST(Deferred, NoDeferOnceTheAnswerBegan) {
  ServerOptions o;
  o.handler = [](Request&, ResponseWriter& w) {
    w.WriteHeader(202);
    EXPECT_FALSE(w.Defer());
    (void)w.Write("plain");
  };
  TestServer s(o);
  int fd = Dial(s.port());
  SendAll(fd, Get("/x"));
  std::string a = ReadResponse(fd);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 202") << a;
  EXPECT_EQ(Body(a), "plain");
  ::close(fd);
}

class DeferredH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = RunCommand("curl -V");
    if (v.output.find("HTTP2") == std::string::npos) GTEST_SKIP() << "curl without HTTP/2";
  }
  std::string Curl(const std::string& args) {
    return "curl -sS --max-time 20 --http2 --cacert '" + cert_.cert + "' " + args;
  }
  testutil::Cert cert_;
};

TEST_F(DeferredH2, StreamsOfOneConnectionAreCompletedFromManyThreads) {
  Waiters waiters;
  TestServer s(Deferring(waiters), cert_.cert, cert_.key);
  constexpr int kStreams = 100;
  std::string urls;
  for (int i = 0; i < kStreams; ++i) {
    urls += " https://" + s.addr() + (i % 2 ? "/short/" : "/long/") + std::to_string(i);
  }
  // One connection, every stream at once; each answer on a line.
  auto client = std::async(std::launch::async, [&] {
    return RunCommand(Curl("--parallel --parallel-max 100 -w '%{http_code} %header{x-before}\\n'") + urls);
  });
  ASSERT_TRUE(waiters.WaitFor(kStreams, 20s)) << waiters.size();
  auto all = waiters.Take();
  std::vector<std::thread> completers;
  for (int t = 0; t < 8; ++t) {
    completers.emplace_back([&, t] {
      for (size_t i = t; i < all.size(); i += 8) EXPECT_TRUE(all[i].second->Complete(200, {}, all[i].first + "="));
    });
  }
  for (auto& t : completers) t.join();
  ASSERT_TRUE(testutil::Ready(client, 20s));
  auto r = client.get();
  EXPECT_EQ(r.status, 0) << r.output;
  // Bodies and status lines of parallel transfers interleave.
  for (int i = 0; i < kStreams; ++i) {
    std::string path = (i % 2 ? "/short/" : "/long/") + std::to_string(i);
    EXPECT_NE(r.output.find(path + "="), std::string::npos) << path << r.output;
  }
  size_t answered = 0;
  for (size_t at = 0; (at = r.output.find("200 kept\n", at)) != std::string::npos; ++at) ++answered;
  EXPECT_EQ(answered, kStreams) << r.output;
}

TEST_F(DeferredH2, AResetStreamCancelsItsCompletionAndTheConnectionGoesOn) {
  Waiters waiters;
  TestServer s(Deferring(waiters), cert_.cert, cert_.key);
  // The client gives up on the first stream; the second is answered on the
  // same connection.
  auto client = std::async(std::launch::async, [&] {
    return RunCommand(Curl("--max-time 1") + " https://" + s.addr() + "/long/gone");
  });
  ASSERT_TRUE(waiters.WaitFor(1));
  auto gone = waiters.Take()[0].second;
  EXPECT_TRUE(gone->context()->WaitFor(5000ms));
  EXPECT_FALSE(gone->Complete(200, {}, "too late"));
  ASSERT_TRUE(testutil::Ready(client));
  auto r = RunCommand(Curl("") + " https://" + s.addr() + "/inline");
  EXPECT_EQ(r.output, "/inline");
}

TEST_F(DeferredH2, AResetOfItsStreamAloneCancelsItsCompletion) {
  Waiters waiters;
  TestServer s(Deferring(waiters), cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // GET /long/gone, then a reset of that stream (CANCEL) with the
  // connection kept: the completion learns of it.
  const std::string gone = std::string("\x82\x04\x0a/long/gone\x87\x01\x01x");
  client.Write(testutil::kPreface + testutil::Frame(4, 0, 0, "") + testutil::Frame(4, 1, 0, "") +
               testutil::Frame(1, 0x5, 1, gone));
  ASSERT_TRUE(waiters.WaitFor(1));
  auto c = waiters.Take()[0].second;
  client.Write(testutil::Frame(3, 0, 1, std::string("\0\0\0\x08", 4)));
  EXPECT_TRUE(c->context()->WaitFor(5000ms)) << "the reset did not reach the completion";
  EXPECT_FALSE(c->Complete(200, {}, "too late"));
  // The connection goes on.
  const std::string inline_path = std::string("\x82\x04\x07/inline\x87\x01\x01x");
  client.Write(testutil::Frame(1, 0x5, 3, inline_path));
  bool eof = false;
  std::string frames = testutil::ReadFramesUntil(
      client, [](const std::string& f) { return testutil::HasFrame(f, 0, 3, 1, "/inline"); }, &eof);
  EXPECT_TRUE(testutil::HasFrame(frames, 0, 3, 1, "/inline"));
}

// As over HTTP/1.1: after GOAWAY, each waiting stream's wait ends, whether
// its handler deferred before the drain or after, and its answer is sent.
TEST_F(DeferredH2, DrainEndsEveryWaitAndTheAnswersGivenThenAreSent) {
  Waiters waiters;
  std::promise<void> go;
  Waiters held_running;
  TestServer s(DeferringOnceLetGo(waiters, go.get_future().share(), &held_running), cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  client.Write(testutil::kPreface + testutil::Frame(4, 0, 0, "") + testutil::Frame(4, 1, 0, "") +
               testutil::Frame(1, 0x5, 1, std::string("\x82\x04\x07/parked\x87\x01\x01x")) +
               testutil::Frame(1, 0x5, 3, std::string("\x82\x04\x05/held\x87\x01\x01x")));
  ASSERT_TRUE(waiters.WaitFor(1));
  ASSERT_TRUE(held_running.WaitFor(1));
  s.server().Drain();
  go.set_value();
  ASSERT_TRUE(waiters.WaitFor(2));
  AnswerWhenTheWaitEnds(waiters);
  bool eof = false;
  std::string frames = testutil::ReadFramesUntil(client, [](const std::string&) { return false; }, &eof);
  EXPECT_TRUE(testutil::HasFrame(frames, 7, 0, 0)) << "no GOAWAY";
  EXPECT_TRUE(testutil::HasFrame(frames, 0, 1, 1, "/parked"));
  EXPECT_TRUE(testutil::HasFrame(frames, 0, 3, 1, "/held"));
  EXPECT_TRUE(eof) << "the connection did not end";
}

TEST_F(DeferredH2, ShutdownEndsWaitingStreamsPromptly) {
  Waiters waiters;
  auto s = std::make_unique<TestServer>(Deferring(waiters), cert_.cert, cert_.key);
  std::string urls;
  for (int i = 0; i < 20; ++i) urls += " https://" + s->addr() + "/long/" + std::to_string(i);
  auto client = std::async(std::launch::async, [&] { return RunCommand(Curl("--parallel") + urls); });
  ASSERT_TRUE(waiters.WaitFor(20, 20s)) << waiters.size();
  auto all = waiters.Take();
  auto closed = std::async(std::launch::async, [&] { s.reset(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  for (auto& [path, c] : all) {
    EXPECT_TRUE(c->context()->Done()) << path;
    EXPECT_FALSE(c->Complete(200, {}, "after shutdown")) << path;
  }
  ASSERT_TRUE(testutil::Ready(client, 20s));
  EXPECT_NE(client.get().status, 0);  // cut, not answered
}

}  // namespace
}  // namespace tarnwick::http
