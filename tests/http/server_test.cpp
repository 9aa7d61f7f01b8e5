/*
 * Drives the HTTP/1.1 server end to end over real sockets. Each test starts a TestServer with a
 * handler passed through With or ServerOptions, writes raw request bytes with SendAll, and reads
 * raw answers with ReadResponse, ReadFor or WaitClosed. The cases cover body framing and limits,
 * 100-continue, header timeouts under an injected clock, refusal of malformed requests, keep-alive
 * and pipelining, the shape of answers, context cancellation when a client leaves or the server
 * closes, hijacking, and parsing of listen addresses. Latch and std::promise hand moments between
 * the test thread and handler threads.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "http/test_util.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testutil::Dial;
using testutil::ReadFor;
using testutil::ReadResponse;
using testutil::SendAll;
using testutil::TestServer;
using testutil::WaitClosed;
using testutil::With;

// Echoes the body read with a 1 MiB limit, or the error's text with 413.
// It reads twice: the second read must return what the first one read.
void EchoHandler(Request& r, ResponseWriter& w) {
  // This 1 MiB limit is what ExpectContinueNotSentForABodyOverTheLimit exceeds by one byte when it
  // declares 1048577.
  auto body = r.ReadBody(1 << 20);
  if (!body.ok()) {
    // Only ErrBodyTooLarge maps to 413. Any other read failure, such as a malformed chunk, is
    // answered with 400.
    Error(w, body.error().message(), base::Is(body.error(), ErrBodyTooLarge()) ? 413 : 400);
    return;
  }
  auto again = r.ReadBody(1 << 20);
  // The first read has already drained the body from the connection, so the second must return the
  // kept bytes. A mismatch answers 500, which the callers' checks for 200 would catch.
  if (!again.ok() || *again != *body) return Error(w, "read again", 500);
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(r.method + " " + r.target + " " + *body);
}

// A one-shot latch for handing a moment between test and handler.
class Latch {
 public:
  // The flag is set under the lock before the notify, so a Wait that starts afterwards returns at
  // once instead of missing the signal.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the latch is still closed after d. Callers assert on this, so a handler that
  // never arrives fails the test instead of hanging it.
  bool Wait(std::chrono::milliseconds d = 5000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset: once opened, every later Wait succeeds.
  bool open_ = false;
};

TEST(Http1, BodiesByLengthAndChunks) {
  TestServer s(With(EchoHandler));
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // The chunked case carries an extension (;e=1) that must be ignored: 3 plus 2 data bytes give
  // "hello". For "no body", want ends in a space because the echoed body is empty.
  const Case cases[] = {
      {"content-length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "POST /a hello"},
      {"chunked",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n2;e=1\r\nlo\r\n0\r\n\r\n",
       "POST /b hello"},
      {"no body", "GET /c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /c?x=1 "},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port());
    SendAll(fd, c.request);
    std::string resp = ReadResponse(fd);
    EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(resp.find("\r\nContent-Length: " + std::to_string(c.want.size()) + "\r\n"), std::string::npos)
        << c.name << resp;
    // The body is the last want.size() bytes of the answer. For example, "POST /a hello" is 13
    // bytes, which matches the expected Content-Length: 13.
    EXPECT_EQ(resp.substr(resp.size() - c.want.size()), c.want) << c.name;
    ::close(fd);
  }
}

TEST(Http1, BodyOverLimitIsRefusedAndClosesConnection) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    // With a limit of 10, Content-Length 11 is over by one byte. The chunked body crosses the
    // limit only with its second 6-byte chunk, at 12 bytes.
    auto body = r.ReadBody(10);
    Error(w, body.ok() ? "fine" : body.error().message(), body.ok() ? 200 : 413);
  });
  TestServer s(o);
  for (std::string req : {
           std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890"),
           std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n"),
       }) {
    int fd = Dial(s.port());
    SendAll(fd, req);
    bool eof = false;
    std::string resp = ReadResponse(fd, &eof);
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413") << resp;
    EXPECT_NE(resp.find("http: request body too large\n"), std::string::npos);
    EXPECT_NE(resp.find("Connection: close"), std::string::npos);
    // Either ReadResponse seeing EOF or a close observed afterwards is accepted: after a refused
    // body, the connection must not stay open.
    EXPECT_TRUE(eof || WaitClosed(fd));
    ::close(fd);
  }
}

TEST(Http1, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer s(With(EchoHandler));
  int fd = Dial(s.port());
  SendAll(fd, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim reply must arrive before any body byte is sent. Reading up to the first blank line
  // must yield exactly the 100 Continue response and nothing more.
  std::string interim = ReadFor(fd, 5000ms, nullptr, "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "data");
  std::string resp = ReadResponse(fd);
  EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(resp.find("POST /e data"), std::string::npos);
  ::close(fd);
}

TEST(Http1, ExpectContinueNotSentWhenRefusedUnread) {
  // The handler never reads the body, so no invitation is sent; the 4 declared bytes never come,
  // and the server answers and closes.
  TestServer s(With([](Request&, ResponseWriter& w) { Error(w, "no", 401); }));
  int fd = Dial(s.port());
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  bool eof = false;
  std::string resp = ReadResponse(fd, &eof);
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 401") << resp;
  EXPECT_EQ(resp.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(eof || WaitClosed(fd));
  ::close(fd);
}

TEST(Http1, ExpectContinueNotSentOnceTheAnswerBegan) {
  // The handler sends its answer's head, then reads the body: the client
  // has its final answer already and must not get an interim one after it.
  TestServer s(With([](Request& r, ResponseWriter& w) {
    // Flushing after WriteHeader puts the final status on the wire before ReadBody runs, and
    // ReadBody must then not send 100 Continue.
    w.WriteHeader(200);
    (void)w.Flush();
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body.ok() ? "read " + *body : body.error().message());
  }));
  int fd = Dial(s.port());
  SendAll(fd, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string head = ReadFor(fd, 5000ms, nullptr, "\r\n\r\n");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
  SendAll(fd, "data");
  std::string rest = ReadFor(fd, 5000ms, nullptr, "read data");
  EXPECT_NE(rest.find("read data"), std::string::npos) << rest;
  EXPECT_EQ((head + rest).find("100 Continue"), std::string::npos) << head + rest;
  ::close(fd);
}

TEST(Http1, ExpectContinueNotSentForABodyOverTheLimit) {
  TestServer s(With(EchoHandler));
  // The declared length alone is over the handler's limit: refused with no
  // invitation, and without waiting for a byte of the body.
  int fd = Dial(s.port());
  // 1048577 is one byte over EchoHandler's 1 << 20 limit, so the declared length alone decides the
  // refusal.
  SendAll(fd, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n");
  bool eof = false;
  std::string resp = ReadResponse(fd, &eof);
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413") << resp;
  EXPECT_EQ(resp.find("100 Continue"), std::string::npos) << resp;
  EXPECT_NE(resp.find("http: request body too large\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  EXPECT_TRUE(eof || WaitClosed(fd));
  ::close(fd);
}

TEST(Http1, HeaderTimeoutClosesSlowAndIdleConnections) {
  ServerOptions o = With(EchoHandler);
  // The same 150 ms limit covers a head that never ends and a kept-alive connection that sits idle
  // after its answer. WaitClosed allows 3 s of slack.
  o.read_header_timeout = 150ms;
  TestServer s(o);
  // Headers that never finish.
  int slow = Dial(s.port());
  SendAll(slow, "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(WaitClosed(slow, 3000ms));
  ::close(slow);
  // A kept-alive connection left idle after its first request.
  int idle = Dial(s.port());
  SendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(idle).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(WaitClosed(idle, 3000ms));
  ::close(idle);
}

TEST(Http1, HeaderTimeoutCoversASecondHeadThatStops) {
  ServerOptions o = With(EchoHandler);
  o.read_header_timeout = 200ms;
  o.is_short = [](const Request& r, std::string_view) { return r.path == "/short"; };
  TestServer s(o);
  // A whole request and the start of the next in one write, then silence:
  // the second head has the header limit from its first byte, whether the
  // first request ran on the I/O thread or on a thread of its own.
  for (const char* path : {"/short", "/long"}) {
    int fd = Dial(s.port());
    // The second head stops after "Host:". is_short returns true only for /short, so the first
    // request runs on the I/O thread in one pass and on its own thread in the other.
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost:");
    EXPECT_EQ(ReadResponse(fd).substr(0, 15), "HTTP/1.1 200 OK") << path;
    EXPECT_TRUE(WaitClosed(fd, 3000ms)) << path;
    ::close(fd);
  }
}

TEST(Http1, DeadlinesFallDueByTheClockHandedIn) {
  // Held still, the clock lets no header limit pass however long the wait;
  // moved past the limit, it ends the connection.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> moved_ms{0};
  ServerOptions o = With(EchoHandler);
  o.read_header_timeout = 100ms;
  // The server reads time only through this clock, which stays at start until the test moves
  // moved_ms forward.
  o.steady = [&] { return start + std::chrono::milliseconds(moved_ms.load()); };
  TestServer s(o);
  int fd = Dial(s.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  bool eof = false;
  // 500 ms of real time is five times the 100 ms limit, but with the clock held still no deadline
  // passes and no EOF comes.
  ReadFor(fd, 500ms, &eof);
  EXPECT_FALSE(eof);
  // Moving the clock by exactly the 100 ms limit makes the header deadline due, and the connection
  // must then close.
  moved_ms = 100;
  EXPECT_TRUE(WaitClosed(fd, 3000ms));
  ::close(fd);
}

TEST(Http1, BadRequestsGetAnAnswerAndAClosedConnection) {
  ServerOptions o = With(EchoHandler);
  // With a 4096-byte limit, the 8000-byte X-Big value in the last cases is answered with 431.
  o.max_header_bytes = 4096;
  TestServer s(o);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // Malformed syntax gets 400, a transfer coding other than chunked gets 501, and a well-formed
  // but unsupported version gets 505. A bare LF still gives 400 with version 2.0, and "HTTP/1.x"
  // is malformed rather than unsupported.
  const Case cases[] = {
      {"garbage", "\x01\x02garbage\r\n\r\n", "400"},
      {"bad method token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "400"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"relative target", "GET mcp HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"gzip body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "505"},
      {"bare LF request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", "400"},
      {"bare LF header line", "GET / HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n", "400"},
      {"bare LF request line, old version", "GET / HTTP/2.0\nHost: x\r\n\r\n", "400"},
      {"malformed version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", "400"},
      {"oversize headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "431"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "400"},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port());
    SendAll(fd, c.request);
    bool eof = false;
    std::string resp = ReadResponse(fd, &eof);
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << resp;
    EXPECT_TRUE(eof || WaitClosed(fd)) << c.name;
    ::close(fd);
  }
}

TEST(Http1, OversizeHeadersOverTheDefaultMebibyteGet431) {
  TestServer s(With(EchoHandler));
  int fd = Dial(s.port());
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\n";
  // 40 fields of about 30010 bytes each come to roughly 1.2 MB, past the default header limit that
  // applies because max_header_bytes is not set.
  for (int i = 0; i < 40; ++i) big += "X-H" + std::to_string(i) + ": " + std::string(30000, 'v') + "\r\n";
  big += "\r\n";
  // Sent from its own thread because the server may answer and stop reading partway through. The
  // shutdown that follows releases a sender blocked on a full socket before join.
  std::thread sender([&] { SendAll(fd, big); });
  bool eof = false;
  std::string resp = ReadResponse(fd, &eof);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 431") << resp.substr(0, 100);
  ::close(fd);
}

TEST(Http1, KeepAliveServesRequestsInTurn) {
  TestServer s(With(EchoHandler));
  int fd = Dial(s.port());
  // Two requests in one write (pipelined), a third after the answers.
  SendAll(fd,
          "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\naGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = ReadResponse(fd);
  EXPECT_NE(first.find("POST /1 a"), std::string::npos) << first;
  // Both answers may arrive in a single read. The second is read separately only if the first read
  // lacks "GET /2".
  std::string second = first.find("GET /2") != std::string::npos ? first : ReadResponse(fd);
  EXPECT_NE(second.find("GET /2 "), std::string::npos) << second;
  // Connection: close on the third request must be echoed in the answer, and the server then ends
  // the connection.
  SendAll(fd, "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool eof = false;
  std::string third = ReadResponse(fd, &eof);
  EXPECT_NE(third.find("Connection: close"), std::string::npos);
  EXPECT_NE(third.find("GET /3 "), std::string::npos);
  EXPECT_TRUE(eof || WaitClosed(fd));
  ::close(fd);
}

TEST(Http1, Http10AnswersWithoutChunksAndCloses) {
  TestServer s(With([](Request& r, ResponseWriter& w) {
    (void)w.Write(r.proto);
    if (r.path == "/stream") (void)w.Flush();
    (void)w.Write(" end");
  }));
  struct Case {
    std::string request;
    bool closes;
    std::string marker;
  };
  // HTTP/1.0 has no chunked coding. An answer whose length is known when the handler returns gets
  // Content-Length (12 for "HTTP/1.0 end"), and a flushed stream is ended by closing. Keep-alive
  // must be asked for explicitly.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", true, "Content-Length: 12\r\n"},
      {"GET /stream HTTP/1.0\r\n\r\n", true, "Connection: close\r\n"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "Connection: keep-alive\r\n"},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port());
    SendAll(fd, c.request);
    bool eof = false;
    std::string resp = ReadResponse(fd, &eof);
    EXPECT_NE(resp.find(c.marker), std::string::npos) << c.request << resp;
    EXPECT_EQ(resp.find("Transfer-Encoding"), std::string::npos) << resp;
    EXPECT_NE(resp.find("\r\n\r\nHTTP/1.0 end"), std::string::npos) << resp;
    // 300 ms separates a close from a connection that stays open. closes is true only when
    // keep-alive was not requested.
    EXPECT_EQ(eof || WaitClosed(fd, 300ms), c.closes) << c.request;
    ::close(fd);
  }
}

TEST(Http1, UnreadSmallBodyIsSkippedForTheNextRequest) {
  TestServer s(With([](Request& r, ResponseWriter& w) { (void)w.Write(r.path); }));
  int fd = Dial(s.port());
  // The handler never reads /1's 3-byte body "abc". The server must skip it so that "GET /2"
  // parses as the next request.
  SendAll(fd, "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadResponse(fd);
  if (got.find("/2") == std::string::npos) got += ReadResponse(fd);
  EXPECT_NE(got.find("\r\n\r\n/1"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n/2"), std::string::npos) << got;
  ::close(fd);
}

TEST(Http1, AnswerShapes) {
  ServerOptions o = With([](Request& r, ResponseWriter& w) {
    if (r.path == "/accepted") {
      w.WriteHeader(202);
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      // 204 forbids a body, so Write fails with this message.
      EXPECT_EQ(w.Write("x").message(), "http: request method or response status code does not allow body");
    } else if (r.path == "/big") {
      (void)w.Write(std::string(10000, 'b'));
    } else if (r.path == "/error") {
      Error(w, "no such console", 404);
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "3");
      (void)w.Write("abc");
      // A Write past the declared Content-Length of 3 fails.
      EXPECT_FALSE(w.Write("d").ok());
    } else {
      w.header().Set("Content-Type", "application/json");
      // The CR and LF in the value become spaces: the expected line "X-Evil: a  Injected: yes" has
      // two spaces, and no separate Injected header appears.
      w.header().Set("X-Evil", "a\r\nInjected: yes");
      (void)w.Write("{\"status\":\"ok\"}");
    }
  });
  // A fixed wall clock makes the Date header exactly predictable.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1784000000)); };
  TestServer s(o);
  struct Case {
    std::string request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string body;
  };
  // HEAD gets GET's Content-Length 15 but no body. A 202 with nothing written gets Content-Length
  // 0. 10000 bytes from one Write are expected chunked. Error adds text/plain, nosniff and a
  // newline, so 15 characters give 16 bytes.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "Content-Length: 15\r\n",
        "Date: Tue, 14 Jul 2026 03:33:20 GMT\r\n",
        "X-Evil: a  Injected: yes\r\n"},
       {"Transfer-Encoding", "\r\nInjected"},
       "{\"status\":\"ok\"}"},
      {"HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 15\r\n"}, {}, ""},
      {"POST /accepted HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 202 Accepted\r\n", "Content-Length: 0\r\n"},
       {"Content-Type"}, ""},
      {"DELETE /nocontent HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Type", "Content-Length", "Transfer-Encoding"}, ""},
      {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", {"Transfer-Encoding: chunked\r\n"}, {"Content-Length"}, ""},
      {"GET /error HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
        "X-Content-Type-Options: nosniff\r\n", "Content-Length: 16\r\n"},
       {},
       "no such console\n"},
      {"GET /declared HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 3\r\n"}, {}, "abc"},
  };
  // A single connection serves every case, so each answer must be framed exactly for the next one
  // to parse.
  int fd = Dial(s.port());
  for (const auto& c : cases) {
    SendAll(fd, c.request);
    // The third argument is true only for the HEAD request, whose answer declares 15 bytes but
    // carries none.
    std::string resp = ReadResponse(fd, nullptr, c.request.rfind("HEAD", 0) == 0);
    // head keeps the CRLF that ends the last header line and drops the blank line.
    std::string head = resp.substr(0, resp.find("\r\n\r\n") + 2);
    for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << c.request << head;
    for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << c.request << head;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), c.body);
    }
  }
  ::close(fd);
}

TEST(Http1, AHandlerThatThrowsLeavesNoAnswerAndServingGoesOn) {
  TestServer s(With([](Request& r, ResponseWriter& w) {
    (void)w.Write("partial");
    if (r.path == "/throw") throw std::runtime_error("boom");
  }));
  int fd = Dial(s.port());
  SendAll(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  bool eof = false;
  // The throw follows Write("partial"). Nothing reaches the client: the read returns empty and
  // ends in EOF.
  EXPECT_EQ(ReadFor(fd, 5000ms, &eof), "");
  EXPECT_TRUE(eof);
  ::close(fd);
  // A fresh connection shows the server survived. /fine shows that "partial" does get sent when
  // the handler returns normally.
  fd = Dial(s.port());
  SendAll(fd, "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadResponse(fd).find("\r\n\r\npartial"), std::string::npos);
  ::close(fd);
}

TEST(Http1, FlushSendsBeforeTheHandlerReturns) {
  Latch release;
  TestServer s(With([&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(": ping\n\n");
    // Flush returns an empty error on success. The head and the first chunk must reach the client
    // while the handler is still blocked on release.
    EXPECT_FALSE(w.Flush());
    release.Wait();
    (void)w.Write("data: end\n\n");
  }));
  int fd = Dial(s.port());
  SendAll(fd, "GET /sse HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string early = ReadFor(fd, 5000ms, nullptr, ": ping\n\n\r\n");
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
  // 8 is the chunk size in hex: ": ping\n\n" is 8 bytes.
  EXPECT_NE(early.find("8\r\n: ping\n\n\r\n"), std::string::npos) << early;
  release.Open();
  std::string rest = ReadFor(fd, 5000ms, nullptr, "0\r\n\r\n");
  // After release, the last data chunk is followed directly by the zero-length chunk that ends the
  // answer.
  EXPECT_NE(rest.find("data: end\n\n\r\n0\r\n\r\n"), std::string::npos) << rest;
  ::close(fd);
}

TEST(Http1, AClientThatDoesNotReadFailsTheWriteAtItsDeadline) {
  std::promise<std::string> result;
  ServerOptions o = With([&](Request& r, ResponseWriter& w) {
    std::string chunk(65536, 'x');
    base::Error err;
    // Up to 100000 chunks of 64 KiB, far more than socket buffers hold, so a client that never
    // reads leaves a write blocked until the 200 ms write_timeout.
    for (int i = 0; i < 100000 && !err; ++i) {
      err = w.Write(chunk);
      if (!err) err = w.Flush();
    }
    // " cancelled" is added only if the write timeout also marked the request's context Done.
    result.set_value(err.message() + (r.context()->Done() ? " cancelled" : ""));
  });
  o.write_timeout = 200ms;
  TestServer s(o);
  int fd = Dial(s.port());
  SendAll(fd, "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout cancelled");
  EXPECT_TRUE(WaitClosed(fd, 20000ms));
  ::close(fd);
}

TEST(Http1, ClientLeavingFiresTheContext) {
  std::promise<bool> fired;
  TestServer s(With([&](Request& r, ResponseWriter& w) {
    (void)r.ReadBody(100);
    w.WriteHeader(200);
    (void)w.Flush();
    // WaitFor returns true if the context is done within 10 s. The client closes after reading
    // only the answer's head.
    fired.set_value(r.context()->WaitFor(10000ms));
  }));
  int fd = Dial(s.port());
  SendAll(fd, "POST /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  ReadFor(fd, 5000ms, nullptr, "\r\n\r\n");
  ::close(fd);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// The watcher looks at a connection only once its handler has run a while;
// a keep-alive connection goes in and out of its watch with every request.
TEST(Http1, ClientLeavingIsSeenOnEveryRequestOfAConnection) {
  std::promise<bool> fired;
  std::atomic<int> calls{0};
  TestServer s(With([&](Request& r, ResponseWriter& w) {
    // n numbers calls in order. The first waits 200 ms, long enough to be watched; the second
    // answers at once; the third waits for the client to leave.
    int n = calls++;
    if (n == 0) {
      // Long enough to be watched, then answered.
      EXPECT_FALSE(r.context()->WaitFor(200ms));
      (void)w.Write("first");
    } else if (n == 1) {
      (void)w.Write("quick");
    } else {
      w.WriteHeader(200);
      (void)w.Flush();
      fired.set_value(r.context()->WaitFor(10000ms));
    }
  }));
  int fd = Dial(s.port());
  for (const char* path : {"/first", "/quick"}) {
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadResponse(fd);
    // path + 1 skips the leading slash, so the body must contain "first" or "quick".
    EXPECT_NE(got.find(path + 1), std::string::npos) << got;
  }
  SendAll(fd, "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadFor(fd, 5000ms, nullptr, "\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // past the watcher's period: the socket is in its set
  ::close(fd);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Http1, PipelinedRequestDoesNotFireTheContext) {
  std::atomic<int> calls{0};
  TestServer s(With([&](Request& r, ResponseWriter& w) {
    if (calls++ == 0) {
      // A second request arriving while this one waits must not look like the client leaving, so
      // WaitFor must time out after 300 ms.
      EXPECT_FALSE(r.context()->WaitFor(300ms));
    }
    (void)w.Write(r.path);
  }));
  int fd = Dial(s.port());
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the first handler is waiting when the next request lands
  SendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadResponse(fd);
  if (got.find("/b") == std::string::npos) got += ReadResponse(fd);
  EXPECT_NE(got.find("\r\n\r\n/a"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n/b"), std::string::npos) << got;
  ::close(fd);
}

TEST(Http1, RawPathIsHandedOverUntouched) {
  std::promise<std::pair<std::string, std::string>> seen;
  TestServer s(With([&](Request& r, ResponseWriter&) { seen.set_value({r.path, r.raw_query}); }));
  int fd = Dial(s.port());
  // The double slash, the dot segments and %2F must reach the handler as sent. The query is split
  // at '?' and left undecoded.
  SendAll(fd, "GET //a/../b/%2F./c?x=%2F HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadResponse(fd);
  auto seen_f = seen.get_future();
  ASSERT_TRUE(testutil::Ready(seen_f));
  auto [path, query] = seen_f.get();
  EXPECT_EQ(path, "//a/../b/%2F./c");
  EXPECT_EQ(query, "x=%2F");
  ::close(fd);
}

TEST(Http1, HijackKeepsBufferedBytesAndSurvivesClose) {
  std::promise<std::unique_ptr<HijackedConn>> taken;
  TestServer s(With([&](Request&, ResponseWriter& w) {
    // The first Hijack takes the connection, and any later one must fail.
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_FALSE(w.Hijack().ok());
    taken.set_value(std::move(*conn));
  }));
  int fd = Dial(s.port());
  // "early-bytes" travels in the same write as the head. Once read into the server's buffer, it
  // must come out of the hijacked connection's Read.
  SendAll(fd, "GET /console/t HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nearly-bytes");
  auto taken_f = taken.get_future();
  ASSERT_TRUE(testutil::Ready(taken_f));
  auto conn = taken_f.get();
  char buf[64];
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "early-bytes");
  (void)s.server().Close();
  EXPECT_EQ(s.Join().message(), ErrServerClosed().message());
  EXPECT_FALSE(conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\nafter-close"));
  EXPECT_NE(ReadFor(fd, 5000ms, nullptr, "after-close").find("after-close"), std::string::npos);
  SendAll(fd, "more");
  n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "more");
  // Closing the hijacked connection closes its socket, so the client sees EOF.
  conn->Close();
  EXPECT_TRUE(WaitClosed(fd));
  ::close(fd);
}

TEST(Http1, HijackAfterTheAnswerBeganFails) {
  std::promise<bool> ok;
  TestServer s(With([&](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    // Once a status has been written, Hijack must fail even though nothing was flushed.
    ok.set_value(w.Hijack().ok());
  }));
  int fd = Dial(s.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto ok_f = ok.get_future();
  ASSERT_TRUE(testutil::Ready(ok_f));
  EXPECT_FALSE(ok_f.get());
  ::close(fd);
}

TEST(Http1, CloseCutsRequestsInProgress) {
  Latch started;
  std::promise<bool> fired;
  TestServer s(With([&](Request& r, ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Flush();
    started.Open();
    fired.set_value(r.context()->WaitFor(10000ms));
  }));
  int fd = Dial(s.port());
  int idle = Dial(s.port());
  SendAll(fd, "GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  // Close reports no error while a handler runs. It must cancel that handler's context, close both
  // the busy and the idle connection, and stop listening, so a new Dial returns -1.
  EXPECT_FALSE(s.server().Close());
  auto fired_f = fired.get_future();
  ASSERT_TRUE(testutil::Ready(fired_f));
  EXPECT_TRUE(fired_f.get());
  EXPECT_TRUE(base::Is(s.Join(), ErrServerClosed()));
  EXPECT_TRUE(WaitClosed(fd));
  EXPECT_TRUE(WaitClosed(idle));
  EXPECT_EQ(Dial(s.port()), -1);
  EXPECT_FALSE(s.server().Close());  // again: nothing left to do
  ::close(fd);
  ::close(idle);
}

TEST(Http1, ListenAddresses) {
  Server server(With(EchoHandler));
  EXPECT_EQ(server.Listen("127.0.0.1").message(), "address 127.0.0.1: missing port in address");
  // A port past 16 bits is refused, never cut down to another one.
  for (const char* addr : {"127.0.0.1:65536", "127.0.0.1:65537", "127.0.0.1:99999", "127.0.0.1:http"}) {
    Server wide(With(EchoHandler));
    // A name such as "http" is refused as an invalid port just like numbers over 65535.
    EXPECT_EQ(wide.Listen(addr).message(), std::string("listen tcp ") + addr + ": invalid port");
  }
  // Port 0 binds any free port, and BoundAddress reports the one chosen.
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  EXPECT_TRUE(server.BoundToLoopback());
  EXPECT_EQ(server.BoundAddress().rfind("127.0.0.1:", 0), 0u);
  Server other(With(EchoHandler));
  auto err = other.Listen(server.BoundAddress());
  // Binding the address already in use fails with EADDRINUSE, wrapped with the address and the
  // bind step.
  EXPECT_TRUE(base::IsErrno(err, EADDRINUSE)) << err.message();
  EXPECT_EQ(err.message(), "listen tcp " + server.BoundAddress() + ": bind: address already in use");
  Server v6(With(EchoHandler));
  // The IPv6 checks run only where [::1] can be bound.
  if (!v6.Listen("[::1]:0")) {
    EXPECT_TRUE(v6.BoundToLoopback());
    EXPECT_EQ(v6.BoundAddress().rfind("[::1]:", 0), 0u);
  }
  Server closed(With(EchoHandler));
  ASSERT_FALSE(closed.Listen("127.0.0.1:0"));
  (void)closed.Close();
  // Serve on a server closed before serving returns ErrServerClosed.
  EXPECT_TRUE(base::Is(closed.Serve(), ErrServerClosed()));
}

}  // namespace
}  // namespace tarnwick::http
