// What clients that push the engine's limits get: one connection's fault
// ends that connection only, a HEAD of a stream ends with its head, a
// client that leaves is seen however it left, and the answer to a refused
// body reaches a client that sends the whole body before reading.
#include "http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "http/test_util.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testutil::Cert;
using testutil::Dial;
using testutil::ReadFor;
using testutil::ReadResponse;
using testutil::SendAll;
using testutil::TestServer;
using testutil::TlsClient;
using testutil::With;

void Hello(Request&, ResponseWriter& w) { (void)w.Write("hello"); }

struct FieldCase {
  const char* name;
  size_t size;
  bool long_name;  // else a long value
  int want;
};

// A request with one header field whose name or value has `size` bytes.
std::string LongFieldRequest(const FieldCase& c) {
  std::string field = c.long_name ? "X-" + std::string(c.size - 2, 'n') + ": v" : "X-Long: " + std::string(c.size, 'v');
  return "GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n";
}

const FieldCase kFieldCases[] = {
    {"value 65533", 65533, false, 200},   {"value 65534", 65534, false, 431},
    {"value 70000", 70000, false, 431},   {"value at the limit", (1 << 20) - 64, false, 431},
    {"name 65533", 65533, true, 200},     {"name 65534", 65534, true, 431},
    {"name 70000", 70000, true, 431},     {"name at the limit", (1 << 20) - 64, true, 431},
};

TEST(HostileClient, LongHeaderFieldsGet431AndServingGoesOn) {
  TestServer s(With(Hello));
  for (const auto& c : kFieldCases) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    std::string req = LongFieldRequest(c);
    std::thread sender([&] { SendAll(fd, req); });
    bool eof = false;
    std::string resp = ReadResponse(fd, &eof);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << c.name << ": " << resp.substr(0, 80);
    // The process is alive and serving.
    fd = Dial(s.port());
    ASSERT_GE(fd, 0) << c.name;
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadResponse(fd).find("\r\n\r\nhello"), std::string::npos) << c.name;
    ::close(fd);
  }
}

TEST(HostileClient, LongHeaderFieldsOverTlsGet431AndServingGoesOn) {
  Cert cert;
  TestServer s(With(Hello), cert.cert, cert.key);
  for (const auto& c : kFieldCases) {
    {
      TlsClient client(s.port(), "\x08http/1.1");
      ASSERT_TRUE(client.ok()) << c.name;
      client.Write(LongFieldRequest(c));
      bool eof = false;
      std::string resp = client.ReadAll(5000ms, &eof, true);
      EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << c.name << ": " << resp.substr(0, 80);
    }
    TlsClient again(s.port(), "\x08http/1.1");
    ASSERT_TRUE(again.ok()) << c.name;
    again.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool eof = false;
    EXPECT_NE(again.ReadAll(5000ms, &eof).find("\r\n\r\nhello"), std::string::npos) << c.name;
  }
}

// An event stream as the protocol server writes one: the head, then a
// ping per period until a write fails or the client leaves.
struct Streamer {
  std::promise<void> ended;
  std::atomic<int> pings{0};
  void Serve(Request& r, ResponseWriter& w) {
    if (r.path == "/next") {
      (void)w.Write("next");
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!w.Flush()) {
      while (!r.context()->WaitFor(20ms)) {
        if (w.Write(": ping\n\n") || w.Flush()) break;
        ++pings;
      }
    }
    ended.set_value();
  }
};

TEST(HostileClient, HeadOfAStreamEndsWithItsHeadAndTheConnectionGoesOn) {
  Streamer st;
  TestServer s(With([&](Request& r, ResponseWriter& w) { st.Serve(r, w); }));
  int fd = Dial(s.port());
  // The next request comes in the same packet, and the client then leaves
  // before reading: the stream must end all the same.
  SendAll(fd, "HEAD /sse HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto ended = st.ended.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(st.pings.load(), 0);
  std::string got = ReadFor(fd, 5000ms, nullptr, "next");
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
  EXPECT_EQ(got.find(": ping"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nnext"), std::string::npos) << got;
  ::close(fd);
}

TEST(HostileClient, ClientLeavingAfterPipelinedBytesFiresTheContext) {
  for (bool tls : {false, true}) {
    Cert cert;
    std::promise<bool> fired;
    TestServer s(With([&](Request& r, ResponseWriter& w) {
                   if (r.path != "/poll") return;
                   w.WriteHeader(200);
                   (void)w.Flush();
                   fired.set_value(r.context()->WaitFor(10000ms));
                 }),
                 tls ? cert.cert : "", tls ? cert.key : "");
    const std::string two = "GET /poll HTTP/1.1\r\nHost: x\r\n\r\nGET /more HTTP/1.1\r\nHost: x\r\n\r\n";
    if (tls) {
      TlsClient client(s.port(), "\x08http/1.1");
      ASSERT_TRUE(client.ok());
      client.Write(two);
      bool eof = false;
      client.ReadAll(5000ms, &eof, true);
    } else {
      int fd = Dial(s.port());
      SendAll(fd, two);
      ReadFor(fd, 5000ms, nullptr, "\r\n\r\n");
      ::close(fd);
    }
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << (tls ? "tls" : "plain");
    EXPECT_TRUE(f.get()) << (tls ? "tls" : "plain");
  }
}

// Refuses a body over 1 MiB the way the protocol server does.
void Refuser(Request& r, ResponseWriter& w) {
  auto body = r.ReadBody(1 << 20);
  if (!body.ok()) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(413);
    (void)w.Write("{\"error\":\"request body too large\"}\n");
    return;
  }
  (void)w.Write("ok");
}

TEST(HostileClient, TheAnswerToAnOversizedBodyReachesAClientThatSendsItAll) {
  TestServer s(With(Refuser));
  struct Case {
    size_t size;
    bool chunked;
    int times;
  };
  const Case cases[] = {{(1 << 20) + 1, false, 20}, {(1 << 20) + 1, true, 10}, {50u << 20, false, 2}};
  const std::string piece(64 * 1024, 'x');
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      int fd = Dial(s.port());
      ASSERT_GE(fd, 0);
      std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\n";
      head +=
          c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
      SendAll(fd, head);
      // The whole body in pieces, then the answer is read, as a client
      // does that only reads once it has sent its request: no write may
      // fail on a reset, and the answer must be there.
      size_t sent = 0;
      while (sent < c.size) {
        size_t n = std::min(piece.size(), c.size - sent);
        std::string out = c.chunked ? fmt::format("{:x}\r\n{}\r\n", n, piece.substr(0, n)) : piece.substr(0, n);
        ssize_t r = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (r != static_cast<ssize_t>(out.size())) break;
        sent += n;
      }
      EXPECT_EQ(sent, c.size) << "try " << i << ": " << std::strerror(errno);
      if (c.chunked) SendAll(fd, "0\r\n\r\n");
      std::string resp = ReadResponse(fd);
      EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413") << c.size << " try " << i << ": " << resp;
      EXPECT_NE(resp.find("\r\n\r\n{\"error\":\"request body too large\"}\n"), std::string::npos)
          << c.size << " try " << i << ": " << resp;
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace tarnwick::http
