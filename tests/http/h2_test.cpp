#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/h2_conn.h"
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
using testutil::With;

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
  {
    // A body that stops coming before the handler starts: the stream is
    // reset (CANCEL) at the body timeout, long before the header timeout.
    ServerOptions body_first = o;
    body_first.read_header_timeout = 8000ms;
    body_first.read_body_timeout = 300ms;
    TestServer s(body_first, cert_.cert, cert_.key);
    testutil::TlsClient client(s.port(), "\x02h2");
    ASSERT_TRUE(client.ok());
    const auto start = std::chrono::steady_clock::now();
    client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x4, 1, kPostHeaders) +
                 Frame(0, 0, 1, "some"));
    bool eof = false;
    const std::string cancel("\0\0\0\x08", 4);
    std::string frames =
        ReadFramesUntil(client, [&](const std::string& f) { return HasFrame(f, 3, 1, 0, cancel); }, &eof);
    EXPECT_TRUE(HasFrame(frames, 3, 1, 0, cancel)) << "the stream waited past the body timeout";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "cancelled at the header timeout, not the body's";
  }
  {
    // A head that stops coming holds the connection: it ends at the
    // header timeout.
    ServerOptions head_first = o;
    // Long enough for a TLS handshake on a loaded machine under the sanitizers.
    head_first.read_header_timeout = 1000ms;
    TestServer s(head_first, cert_.cert, cert_.key);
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

// A handler that runs longer than the header and body timeouts is not cut
// by them: those bound only the wait for a handler to start.
TEST_F(H2, AHandlerRunsPastTheHeaderAndBodyTimeouts) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    std::this_thread::sleep_for(1500ms);
    (void)w.Write("done " + (body.ok() ? *body : body.error().message()));
  });
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  o.read_header_timeout = 600ms;
  o.read_body_timeout = 600ms;
  TestServer s(o, cert_.cert, cert_.key);
  testutil::TlsClient client(s.port(), "\x02h2");
  ASSERT_TRUE(client.ok());
  // GET (its handler starts with the head) and POST (its handler starts
  // with its whole body).
  client.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, "") + Frame(1, 0x5, 1, kGetHeaders) +
               Frame(1, 0x4, 3, kPostHeaders) + Frame(0, 0x1, 3, "abc"));
  bool eof = false;
  auto both = [](const std::string& f) {
    return testutil::EndedWithBody(f, 1, "done ") && testutil::EndedWithBody(f, 3, "done abc");
  };
  std::string frames = ReadFramesUntil(client, both, &eof);
  EXPECT_TRUE(testutil::EndedWithBody(frames, 1, "done ")) << "the GET's handler was cut";
  EXPECT_TRUE(testutil::EndedWithBody(frames, 3, "done abc")) << "the POST's handler was cut";
  EXPECT_FALSE(HasFrame(frames, 3, 1, 0)) << "the GET was reset while its handler ran";
  EXPECT_FALSE(HasFrame(frames, 3, 3, 0)) << "the POST was reset while its handler ran";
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
  EXPECT_TRUE(testutil::EndedWithBody(frames, 1, "read body"));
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

namespace tarnwick::http {
namespace {

// An HTTP/2 client that sends request bodies only as far as the server's
// windows allow, as a well-behaved client does, and tells what the server
// granted: the windows and the frames it sent.
class FlowClient {
 public:
  explicit FlowClient(int port) : c_(port, "\x02h2") {
    if (c_.ok()) c_.Write(kPreface + Frame(4, 0, 0, "") + Frame(4, 1, 0, ""));
  }
  bool ok() const { return c_.ok(); }
  void Open(uint32_t id, const std::string& block) {
    stream_window_[id] = initial_;
    c_.Write(Frame(1, 0x4, id, block));
  }
  // Sends up to `n` more body bytes on `id` as the windows allow, reading
  // the server's frames meanwhile; stops once the windows stay shut for
  // `patience` (or the stream was reset). Returns the bytes sent.
  size_t Send(uint32_t id, size_t n, std::chrono::milliseconds patience = 300ms) {
    size_t sent = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (sent < n && !Reset(id)) {
      int64_t room = std::min(conn_window_, stream_window_[id]);
      if (room <= 0) {
        if (std::chrono::steady_clock::now() - quiet_since > patience) break;
        Read(20ms);
        continue;
      }
      size_t k = std::min<size_t>({n - sent, static_cast<size_t>(room), 16384});
      c_.Write(Frame(0, 0, id, std::string(k, 'b')));
      conn_window_ -= static_cast<int64_t>(k);
      stream_window_[id] -= static_cast<int64_t>(k);
      sent += k;
      quiet_since = std::chrono::steady_clock::now();
      Read(0ms);
    }
    return sent;
  }
  void End(uint32_t id) { c_.Write(Frame(0, 0x1, id, "")); }
  // Reads what comes within `d`, applying the server's settings and
  // window updates.
  void Read(std::chrono::milliseconds d) {
    bool eof = false;
    std::string got = c_.ReadAll(d, &eof, true);
    pending_ += got;
    size_t used = 0;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(pending_[k])); };
    while (used + 9 <= pending_.size()) {
      uint32_t len = (b(used) << 16) | (b(used + 1) << 8) | b(used + 2);
      if (used + 9 + len > pending_.size()) break;
      uint32_t type = b(used + 3);
      uint32_t flags = b(used + 4);
      uint32_t stream = ((b(used + 5) & 0x7f) << 24) | (b(used + 6) << 16) | (b(used + 7) << 8) | b(used + 8);
      size_t p = used + 9;
      if (type == 8 && len == 4) {
        int64_t inc = ((b(p) & 0x7f) << 24) | (b(p + 1) << 16) | (b(p + 2) << 8) | b(p + 3);
        if (stream == 0) {
          conn_window_ += inc;
          conn_granted_ += inc;
        } else {
          stream_window_[stream] += inc;
        }
      } else if (type == 4 && (flags & 1) == 0) {
        for (size_t q = p; q + 6 <= p + len; q += 6) {
          if (((b(q) << 8) | b(q + 1)) != 4) continue;
          int64_t v = (static_cast<int64_t>(b(q + 2)) << 24) | (b(q + 3) << 16) | (b(q + 4) << 8) | b(q + 5);
          for (auto& [id, w] : stream_window_) w += v - initial_;
          initial_ = v;
        }
      }
      used += 9 + len;
    }
    frames_ += pending_.substr(0, used);
    pending_.erase(0, used);
  }
  bool Reset(uint32_t id) const { return HasFrame(frames_, 3, id, 0); }
  // Everything the connection's window was opened by after it began.
  int64_t conn_granted() const { return conn_granted_; }
  const std::string& frames() const { return frames_; }

 private:
  testutil::TlsClient c_;
  int64_t conn_window_ = 65535;
  int64_t conn_granted_ = 0;
  int64_t initial_ = 65535;
  std::map<uint32_t, int64_t> stream_window_;
  std::string pending_;
  std::string frames_;
};

// HPACK: POST, ":path: /slow" (literal, indexed name), https, ":authority: x".
const std::string kSlowPost = "\x83\x44\x05/slow\x87\x01\x01x";

// Bodies held back on many streams hold at most one connection window: the
// server opens the connection's window only as handlers read, and then it
// opens again.
TEST_F(H2, StalledBodiesOnManyStreamsHoldOneConnectionWindow) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write("read " + std::to_string(body.ok() ? body->size() : 0));
  });
  TestServer s(o, cert_.cert, cert_.key);
  FlowClient c(s.port());
  ASSERT_TRUE(c.ok());
  c.Read(500ms);  // the server's settings and its first window
  const size_t window = static_cast<size_t>(detail::h2::kConnectionWindow);
  constexpr uint32_t kStreams = 24;
  constexpr size_t kEach = 96 * 1024;  // below the stream window: no handler starts
  std::vector<size_t> sent;
  size_t held = 0;
  for (uint32_t i = 0; i < kStreams; ++i) {
    c.Open(1 + 2 * i, kSlowPost);
    sent.push_back(c.Send(1 + 2 * i, kEach, 50ms));
    held += sent.back();
  }
  c.Read(300ms);
  EXPECT_EQ(c.Send(1 + 2 * (kStreams - 1), kEach - sent.back(), 300ms), 0u) << "the window opened again";
  EXPECT_LE(held, window) << "the connection took more than its window";
  EXPECT_GE(held + 65536, window) << "the connection took less than its window";
  // The bodies end: their handlers read them, and the window opens again.
  for (uint32_t i = 0; i < kStreams; ++i) c.End(1 + 2 * i);
  auto answered = [&] {
    for (uint32_t i = 0; i < kStreams; ++i) {
      if (!testutil::EndedWithBody(c.frames(), 1 + 2 * i, "read " + std::to_string(sent[i]))) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answered() && std::chrono::steady_clock::now() < deadline) c.Read(50ms);
  ASSERT_TRUE(answered()) << "not every stream was answered with the body it sent";
  const uint32_t next = 1 + 2 * kStreams;
  c.Open(next, kSlowPost);
  EXPECT_EQ(c.Send(next, window, 3000ms), window) << "the window did not open as the handlers read";
  c.End(next);
  const auto later = std::chrono::steady_clock::now() + 10s;
  while (!HasFrame(c.frames(), 0, next, 1) && std::chrono::steady_clock::now() < later) c.Read(50ms);
  EXPECT_TRUE(testutil::EndedWithBody(c.frames(), next, "read " + std::to_string(window)));
}

// A stream answered from its head drops its body as it comes, so its
// windows stay open; once the client has sent a long stretch after the
// answer, it is told to stop with a reset (NO_ERROR).
TEST_F(H2, ABodyAfterAnAnswerFromTheHeadIsDroppedThenStopped) {
  ServerOptions o = With([](Request&, ResponseWriter& w) { Error(w, "no", 401); });
  o.answers_from_head = [](const Request& r) { return r.path == "/"; };
  TestServer s(o, cert_.cert, cert_.key);
  FlowClient c(s.port());
  ASSERT_TRUE(c.ok());
  c.Read(500ms);
  c.Open(1, kPostHeaders);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!HasFrame(c.frames(), 0, 1, 1, "no\n") && std::chrono::steady_clock::now() < deadline) c.Read(50ms);
  ASSERT_TRUE(HasFrame(c.frames(), 0, 1, 1, "no\n")) << "no answer from the head";
  // Far more than the stream's window: only bytes that are dropped let it
  // all go.
  const size_t limit = 4 * detail::h2::kMaxDiscard;
  size_t sent = c.Send(1, limit, 1000ms);
  EXPECT_TRUE(c.Reset(1)) << "no reset after " << sent << " bytes";
  EXPECT_GT(sent, detail::h2::kMaxDiscard) << "the body's bytes were kept, not dropped";
  EXPECT_LT(sent, limit) << "never told to stop";
  const std::string no_error("\0\0\0\0", 4);
  EXPECT_TRUE(HasFrame(c.frames(), 3, 1, 0, no_error));
}

}  // namespace
}  // namespace tarnwick::http
