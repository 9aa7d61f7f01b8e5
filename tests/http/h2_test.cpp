#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/test_util.h"
#include "http/wire.h"
#include "testutil/threads.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testutil::Cert;
using testutil::EachFrame;
using testutil::Frame;
using testutil::HasFrame;
using testutil::kGetHeaders;
using testutil::kPostHeaders;
using testutil::kPreface;
using testutil::ReadFramesUntil;
using testutil::RunCommand;
using testutil::TestServer;

class H2 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = RunCommand("curl -V");
    if (v.output.find("HTTP2") == std::string::npos) GTEST_SKIP() << "curl without HTTP/2";
  }
  std::string Curl(const TestServer& s, const std::string& args) {
    return "curl -sS --max-time 20 --http2 --cacert '" + cert_.cert + "' " + args + " https://" + s.addr();
  }
  Cert cert_;
};

ServerOptions With(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

TEST_F(H2, ServesRequestsWithBodiesOverAlpnH2) {
  TestServer s(With([](Request& r, ResponseWriter& w) {
                 if (r.headers.Has("X-Throw")) throw std::runtime_error("boom");
                 auto body = r.ReadBody(1 << 20);
                 if (!body.ok()) {
                   Error(w, body.error().message(), 413);
                   return;
                 }
                 // A second read returns what the first one read.
                 auto again = r.ReadBody(1 << 20);
                 if (!again.ok() || *again != *body) return Error(w, "read again", 500);
                 w.header().Set("Content-Type", "text/plain");
                 w.header().Set("Connection", "keep-alive");  // must not reach the wire on HTTP/2
                 (void)w.Write(r.proto + " " + r.method + " " + r.path + "?" + r.raw_query + " " + r.host.substr(0, 9) +
                               " " + std::to_string(body.ok() ? body->size() : 0));
               }),
               cert_.cert, cert_.key);
  std::string big = cert_.dir + "/big";
  RunCommand("head -c 700000 /dev/zero > '" + big + "'");
  auto r = RunCommand(Curl(s, "-i --data-binary @'" + big + "'") + "/up?x=1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, 12), "HTTP/2 200 \r") << r.output;
  EXPECT_EQ(r.output.find("connection"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("content-length: 38\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("HTTP/2.0 POST /up?x=1 127.0.0.1 700000"), std::string::npos) << r.output;

  auto too_big = RunCommand("head -c 1100000 /dev/zero | " + Curl(s, "-w ' %{http_code}' --data-binary @-") + "/up");
  EXPECT_NE(too_big.output.find("http: request body too large\n 413"), std::string::npos) << too_big.output;

  auto failed = RunCommand(Curl(s, "-H 'X-Throw: 1'") + "/x 2>&1");
  EXPECT_NE(failed.status, 0) << failed.output;  // the stream was reset, not answered

  auto head = RunCommand(Curl(s, "-I") + "/h");
  EXPECT_EQ(head.output.substr(0, 12), "HTTP/2 200 \r") << head.output;
}

TEST_F(H2, ClientOfferingOnlyHttp11GetsIt) {
  TestServer s(With([](Request& r, ResponseWriter& w) { (void)w.Write(r.proto); }), cert_.cert, cert_.key);
  auto r = RunCommand("curl -sS --max-time 10 --http1.1 --cacert '" + cert_.cert + "' -w ' %{http_version}' https://" +
                      s.addr());
  EXPECT_EQ(r.output, "HTTP/1.1 1.1");
  auto h2 = RunCommand(Curl(s, "-w ' %{http_version}'"));
  EXPECT_EQ(h2.output, "HTTP/2.0 2");
}

TEST_F(H2, FlushedEventsArriveWhileTheHandlerRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer s(With([&](Request&, ResponseWriter& w) {
                 w.header().Set("Content-Type", "text/event-stream");
                 (void)w.Write("data: one\n\n");
                 EXPECT_FALSE(w.Flush());
                 std::unique_lock l(mu);
                 cv.wait_for(l, 10s, [&] { return release; });
                 (void)w.Write("data: two\n\n");
               }),
               cert_.cert, cert_.key);
  FILE* f = ::popen((Curl(s, "-N") + "/events").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "data: one\n");  // before the handler is let go
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  std::string rest;
  while (fgets(line, sizeof line, f) != nullptr) rest += line;
  EXPECT_EQ(rest, "\ndata: two\n\n");
  EXPECT_EQ(::pclose(f), 0);
}

TEST_F(H2, ManyConcurrentStreamsOnOneConnection) {
  if (RunCommand("command -v nghttp").status != 0) GTEST_SKIP() << "no nghttp client";
  constexpr int kStreams = 100;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int peak = 0;
  std::atomic<int> served{0};
  TestServer s(With([&](Request&, ResponseWriter& w) {
                 {
                   // Every stream waits until all are in flight at once.
                   std::unique_lock l(mu);
                   peak = std::max(peak, ++in_flight);
                   cv.notify_all();
                   cv.wait_for(l, 10s, [&] { return peak >= kStreams; });
                 }
                 (void)w.Write(std::string(20000, 'x'));
                 served++;
               }),
               cert_.cert, cert_.key);
  auto r = RunCommand("timeout 30 nghttp -n -m " + std::to_string(kStreams) + " https://" + s.addr() + "/many 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(peak, kStreams);
  EXPECT_EQ(served.load(), kStreams);
}

TEST_F(H2, ClientLeavingFiresTheContextAndCloseCutsStreams) {
  std::promise<bool> left;
  std::atomic<int> calls{0};
  std::promise<void> second_started;
  std::promise<bool> cut;
  TestServer s(With([&](Request& r, ResponseWriter& w) {
                 w.WriteHeader(200);
                 (void)w.Flush();
                 EXPECT_FALSE(w.Hijack().ok());
                 if (calls++ == 0) {
                   left.set_value(r.context()->WaitFor(10000ms));
                 } else {
                   second_started.set_value();
                   cut.set_value(r.context()->WaitFor(10000ms));
                 }
               }),
               cert_.cert, cert_.key);
  RunCommand(Curl(s, "--max-time 1") + "/poll");
  auto f = left.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  auto client = std::async(std::launch::async, [&] { return RunCommand(Curl(s, "--max-time 20") + "/poll"); });
  auto started_f = second_started.get_future();
  ASSERT_TRUE(testutil::Ready(started_f));
  (void)s.server().Close();
  auto c = cut.get_future();
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  EXPECT_TRUE(base::Is(s.Join(), ErrServerClosed()));
  EXPECT_NE(client.get().status, 0);  // the connection was cut, not finished
}

TEST_F(H2, BadInputEndsTheConnectionAndServingGoesOn) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) { (void)w.Write(r.path); });
  o.max_header_bytes = 4096;
  TestServer s(o, cert_.cert, cert_.key);
  // A header block over the limit.
  auto big = RunCommand(Curl(s, "-H 'X-Big: " + std::string(6000, 'a') + "'") + "/big 2>&1");
  EXPECT_NE(big.status, 0) << big.output;
  // Not HTTP/2 at all after choosing h2: GOAWAY with PROTOCOL_ERROR.
  {
    testutil::TlsClient client(s.port(), "\x02h2");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.alpn(), "h2");
    client.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool eof = false;
    std::string frames = client.ReadAll(5000ms, &eof);
    uint32_t code = 0;
    EXPECT_TRUE(testutil::FindGoaway(frames, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(eof);
  }
  // A valid preface, then a frame of an impossible size for its type.
  {
    testutil::TlsClient client(s.port(), "\x02h2");
    ASSERT_TRUE(client.ok());
    client.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                 std::string("\0\0\x03\x06\0\0\0\0\0abc", 12));  // PING of 3 bytes
    bool eof = false;
    std::string frames = client.ReadAll(5000ms, &eof);
    uint32_t code = 0;
    EXPECT_TRUE(testutil::FindGoaway(frames, &code));
    EXPECT_EQ(code, 6u);  // FRAME_SIZE_ERROR
    EXPECT_TRUE(eof);
  }
  auto ok = RunCommand(Curl(s, "") + "/still");
  EXPECT_EQ(ok.output, "/still");
}

TEST_F(H2, AFloodOfStreamsEndsTheConnection) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  TestServer s(With([&](Request& r, ResponseWriter& w) {
                 {
                   std::unique_lock l(mu);
                   if (r.path == "/") ++started;
                   cv.notify_all();
                   cv.wait_for(l, 10s, [&] { return release || r.path != "/"; });
                 }
                 (void)w.Write("ok");
               }),
               cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  client.Write(kPreface + Frame(4, 0, 0, ""));
  bool eof = false;
  client.ReadAll(300ms, &eof);  // the server's SETTINGS
  // Past the advertised 250 concurrent streams, the connection ends with
  // PROTOCOL_ERROR; the streams within the limit had their handlers.
  std::string burst = Frame(4, 1, 0, "");  // SETTINGS ACK
  for (uint32_t i = 0; i < 300; ++i) burst += Frame(1, 0x5, 1 + 2 * i, kGetHeaders);
  client.Write(burst);
  std::string frames = client.ReadAll(5000ms, &eof);
  uint32_t code = 0;
  EXPECT_TRUE(testutil::FindGoaway(frames, &code));
  EXPECT_EQ(code, 1u);
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return started == 250; })) << started;
    release = true;
  }
  cv.notify_all();
  auto ok = RunCommand(Curl(s, "") + "/after");
  EXPECT_EQ(ok.output, "ok");
}

TEST_F(H2, RapidlyResetStreamsCannotPileUpHandlerThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  TestServer s(With([&](Request&, ResponseWriter&) {
                 // A handler slow to notice its stream is gone.
                 std::unique_lock l(mu);
                 ++started;
                 cv.notify_all();
                 cv.wait_for(l, 10s, [&] { return release; });
               }),
               cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  client.Write(kPreface + Frame(4, 0, 0, ""));
  bool eof = false;
  client.ReadAll(300ms, &eof);
  std::string burst = Frame(4, 1, 0, "");
  for (uint32_t i = 0; i < 600; ++i) {
    uint32_t id = 1 + 2 * i;
    burst += Frame(1, 0x5, id, kGetHeaders) + Frame(3, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  client.Write(burst);
  int refused = 0;
  std::string frames;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (refused < 100 && !eof && std::chrono::steady_clock::now() < deadline) {
    frames += client.ReadAll(300ms, &eof);
    refused = 0;
    EachFrame(frames, [&](uint32_t type, uint32_t, uint32_t, const std::string& payload) {
      if (type == 3 && payload == std::string("\0\0\0\x07", 4)) ++refused;  // REFUSED_STREAM
    });
  }
  EXPECT_EQ(refused, 100);
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return started == 500; })) << started;
    release = true;
  }
  cv.notify_all();
}

TEST_F(H2, AStreamWhoseClientDoesNotReadFailsAtTheWriteDeadline) {
  std::promise<std::string> result;
  ServerOptions o = With([&](Request& r, ResponseWriter& w) {
    std::string chunk(16384, 'x');
    base::Error err;
    for (int i = 0; i < 1000 && !err; ++i) {
      err = w.Write(chunk);
      if (!err) err = w.Flush();
    }
    result.set_value(err.message() + (r.context()->Done() ? " cancelled" : ""));
  });
  o.write_timeout = 200ms;
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // The client's window stays at 64 KiB and it never reads.
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, kGetHeaders));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout cancelled");
}

TEST_F(H2, AnAnswerTheClientNeverTakesIsResetAtTheWriteDeadline) {
  ServerOptions o = With([](Request&, ResponseWriter& w) {
    // More than the client's 64 KiB window, and no Flush: the handler
    // returns with the rest still waiting.
    (void)w.Write(std::string(50000, 'a'));
    (void)w.Write(std::string(50000, 'b'));
  });
  o.write_timeout = 200ms;
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(1, 0x5, 1, kGetHeaders));
  std::string frames;
  bool eof = false;
  bool reset = false;
  size_t data = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!reset && !eof && std::chrono::steady_clock::now() < deadline) {
    frames += client.ReadAll(100ms, &eof);
    data = 0;
    EachFrame(frames, [&](uint32_t type, uint32_t, uint32_t stream, const std::string& payload) {
      if (type == 0 && stream == 1) data += payload.size();
      if (type == 3 && stream == 1 && payload == std::string("\0\0\0\x08", 4)) reset = true;  // CANCEL
    });
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(data, 65535u);
}

TEST_F(H2, AClientThatNeverSendsItsBodyFailsTheReadAtTheBodyTimeout) {
  std::promise<std::string> read;
  ServerOptions o = With([&](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    read.set_value(body.ok() ? "read " + *body : body.error().message());
    Error(w, "no body", 408);
  });
  o.read_body_timeout = 300ms;
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // POST / with "expect: 100-continue": the handler starts at once and asks
  // for the body, which never comes.
  const std::string post = std::string("\x83\x84\x87\x01\x01x\x0f\x14\x0c", 9) + "100-continue";
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x4, 1, post));
  auto f = read.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the read waited past the body timeout";
  EXPECT_EQ(f.get(), "i/o timeout");
}

TEST_F(H2, AStreamDecidedOnItsHeadIsAnsweredWhileItsBodyStillComes) {
  std::atomic<int> calls{0};
  ServerOptions o = With([&](Request& r, ResponseWriter& w) {
    ++calls;
    auto body = r.ReadBody(1 << 20);
    Error(w, body.ok() ? "read" : "no body", 401);
  });
  o.answers_from_head = [](const Request& r) { return r.path == "/"; };
  o.takes_no_body = [](const Request& r) { return r.path == "/probe"; };
  TestServer s(o, cert_.cert, cert_.key);
  // POST / (answered from its head) and POST /probe (a path that takes no
  // body), each with a body that has begun and does not end.
  const std::string probe = "\x83\x44\x06/probe\x87\x01\x01x";
  const std::string piece(16384, 'b');
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x4, 1, kPostHeaders) +
               Frame(0, 0, 1, piece) + Frame(1, 0x4, 3, probe) + Frame(0, 0, 3, piece));
  bool eof = false;
  auto both = [](const std::string& f) {
    return HasFrame(f, 0, 1, 1, "no body\n") && HasFrame(f, 0, 3, 1, "no body\n");
  };
  std::string frames = ReadFramesUntil(client, both, &eof);
  EXPECT_TRUE(HasFrame(frames, 0, 1, 1, "no body\n")) << "no answer from the head";
  EXPECT_TRUE(HasFrame(frames, 0, 3, 1, "no body\n")) << "no answer to the path that takes no body";
  EXPECT_EQ(calls.load(), 2);
  // The connection goes on: the rest of the bodies is dropped as it comes.
  client.Write(Frame(0, 0, 1, piece) + Frame(0, 1, 3, piece) + Frame(1, 0x5, 5, kGetHeaders));
  frames = ReadFramesUntil(client, [](const std::string& f) { return HasFrame(f, 0, 5, 1, "no body\n"); }, &eof);
  EXPECT_TRUE(HasFrame(frames, 0, 5, 1, "no body\n")) << "the connection did not go on";
}

TEST_F(H2, StreamsThatNeverReachTheirHandlerAreEndedAtTheirTimeouts) {
  std::atomic<int> calls{0};
  ServerOptions o = With([&](Request&, ResponseWriter& w) {
    ++calls;
    (void)w.Write("x");
  });
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  o.read_header_timeout = 1000ms;
  o.read_body_timeout = 300ms;
  TestServer s(o, cert_.cert, cert_.key);
  {
    // A body that stops coming before the handler starts: the stream is
    // reset (CANCEL) at the body timeout.
    testutil::TlsClient client(s.port(), "\x02h2");
    ASSERT_TRUE(client.ok());
    client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x4, 1, kPostHeaders) +
                 Frame(0, 0, 1, "some"));
    bool eof = false;
    const std::string cancel("\0\0\0\x08", 4);
    std::string frames =
        ReadFramesUntil(client, [&](const std::string& f) { return HasFrame(f, 3, 1, 0, cancel); }, &eof);
    EXPECT_TRUE(HasFrame(frames, 3, 1, 0, cancel)) << "the stream waited past the body timeout";
  }
  {
    // A head that stops coming holds the connection: it ends at the
    // header timeout.
    testutil::TlsClient client(s.port(), "\x02h2");
    ASSERT_TRUE(client.ok());
    client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x0, 1, kPostHeaders));
    bool eof = false;
    std::string frames = ReadFramesUntil(client, [](const std::string&) { return false; }, &eof);
    EXPECT_TRUE(eof) << "the connection waited past the header timeout";
    uint32_t code = 99;
    EXPECT_TRUE(testutil::FindGoaway(frames, &code));
    EXPECT_EQ(code, 0u);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(H2, AClientThatExpects100ContinueIsInvitedWhenTheBodyIsRead) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body.ok() ? "read " + *body : body.error().message());
  });
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // POST / with "expect: 100-continue"; the body goes only after the
  // interim answer (a HEADERS frame that does not end the stream).
  const std::string post = kPostHeaders + std::string("\x0f\x14\x0c", 3) + "100-continue";
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x4, 1, post));
  bool eof = false;
  std::string frames = ReadFramesUntil(client, [](const std::string& f) { return HasFrame(f, 1, 1, 0); }, &eof);
  ASSERT_TRUE(HasFrame(frames, 1, 1, 0)) << "no interim answer";
  EXPECT_FALSE(HasFrame(frames, 1, 1, 1)) << "the interim answer ended the stream";
  client.Write(Frame(0, 1, 1, "body"));
  frames = ReadFramesUntil(client, [](const std::string& f) { return HasFrame(f, 0, 1, 1); }, &eof);
  EXPECT_TRUE(HasFrame(frames, 0, 1, 1, "read body"));
}

// A handler that hands the I/O thread more work while that thread works
// through what was queued before wakes it again: its answer goes out with
// nothing else happening on the connection.
TEST_F(H2, WorkQueuedWhileTheLoopWorksWakesItAgain) {
  std::mutex mu;
  std::condition_variable cv;
  bool a_writing = false, a_wrote = false, b_go = false, b_queued = false, done = false;
  auto set = [&](bool& flag) {
    std::lock_guard l(mu);
    flag = true;
    cv.notify_all();
  };
  auto await = [&](bool& flag) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return flag; });
  };
  ServerOptions o = With([&](Request& r, ResponseWriter& w) {
    const bool a = r.path == "/";
    if (a) {
      // Once the loop is idle again: the wake-up of A's write alone runs
      // it next.
      std::this_thread::sleep_for(100ms);
      set(a_writing);
    } else if (!await(b_go)) {
      return;
    }
    // Past the engine's buffer: the head and the body go to the loop.
    (void)w.Write(std::string(detail::kBufferBeforeStreaming + 1, a ? 'a' : 'b'));
    set(a ? a_wrote : b_queued);
    (void)await(done);
  });
  // The loop, having taken A's work and not yet done it, lets B queue its
  // answer.
  bool held = false;
  o.seams.h2_work_taken = [&] {
    {
      std::lock_guard l(mu);
      if (held || !a_writing) return;
      held = true;
    }
    (void)await(a_wrote);
    set(b_go);
    (void)await(b_queued);
  };
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // GET / on stream 1, GET /b on stream 3; nothing more from the client.
  const std::string get_b = "\x82\x04\x02/b\x87\x01\x01x";
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x5, 1, kGetHeaders) +
               Frame(1, 0x5, 3, get_b));
  bool eof = false;
  std::string frames = ReadFramesUntil(
      client, [](const std::string& f) { return HasFrame(f, 1, 1, 0) && HasFrame(f, 1, 3, 0); }, &eof);
  EXPECT_TRUE(HasFrame(frames, 1, 1, 0)) << "no answer on stream 1";
  EXPECT_TRUE(HasFrame(frames, 1, 3, 0)) << "the answer on stream 3 waits for a wake-up that never came";
  set(done);
}

TEST_F(H2, IdleConnectionIsClosed) {
  ServerOptions o = With([](Request&, ResponseWriter& w) { (void)w.Write("x"); });
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  o.read_header_timeout = 1000ms;
  TestServer s(o, cert_.cert, cert_.key);
  // A client that opens the connection and says nothing: the server ends
  // it with GOAWAY (NO_ERROR) once the header timeout has passed.
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  auto start = std::chrono::steady_clock::now();
  bool eof = false;
  std::string frames = client.ReadAll(5000ms, &eof);
  EXPECT_TRUE(eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  uint32_t code = 99;
  EXPECT_TRUE(testutil::FindGoaway(frames, &code));
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

using testutil::ThreadCount;

TEST_F(H2, ShortStreamsGetTheirWholeBodyAndIdleConnectionsHoldNoThread) {
  std::mutex mu;
  std::vector<std::string> classified;
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(r.path + " " + (body.ok() ? *body : body.error().message()));
  });
  o.is_short = [&](const Request& r, std::string_view body) {
    std::lock_guard lock(mu);
    classified.push_back(r.path + ":" + std::string(body));
    return r.path == "/short";
  };
  TestServer s(o, cert_.cert, cert_.key);
  auto r = RunCommand(Curl(s, "-d abc") + "/short" + " && " + Curl(s, "-d def") + "/long");
  EXPECT_EQ(r.output, "/short abc/long def") << r.output;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(classified, (std::vector<std::string>{"/short:abc", "/long:def"}));
  }

  // Open connections with no stream cost no thread.
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<testutil::TlsClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<testutil::TlsClient>(s.port(), "\x02h2"));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_EQ(clients.back()->alpn(), "h2");
    clients.back()->Write(kPreface + Frame(4, 0, 0, ""));
    bool eof = false;
    clients.back()->ReadAll(5000ms, &eof, true);  // the server's settings
  }
  EXPECT_LT(ThreadCount(), before + 16) << "threads before " << before;
}

}  // namespace
}  // namespace tarnwick::http
