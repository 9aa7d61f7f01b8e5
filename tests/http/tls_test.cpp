/*
 * Starts a TLS test server from a generated certificate and drives it with curl, raw sockets and a
 * TLS client. The tests cover HTTP/1.1 over TLS, a plain-HTTP request on the TLS port answered
 * with 400 and a close, a handler's context ending when the client leaves, a taken-over connection
 * used from two threads, a stalled handshake closed at the header deadline, and certificate or key
 * files that cannot be loaded. Most tests share Describe's handler, which echoes the request back
 * so that one string comparison checks several fields at once.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/time.h"
#include "http/test_util.h"

namespace tarnwick::http {
namespace {

using testutil::RunCommand;
using testutil::Cert;
using testutil::TestServer;

// The reply is protocol, TLS flag, method, path and body length, in that order; a body that fails
// to read counts as 0 bytes, so an expected string such as "HTTP/1.1 tls=1 POST /x 5" spells out
// every field.
ServerOptions Describe() {
  ServerOptions o;
  o.handler = [](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(r.proto + " tls=" + (r.tls ? "1" : "0") + " " + r.method + " " + r.path + " " +
                  std::to_string(body.ok() ? body->size() : 0));
  };
  return o;
}

TEST(Tls, ServesHttp11AndPlainClientsGetHttp11) {
  Cert c;
  TestServer s(Describe(), c.cert, c.key);
  std::string url = "https://" + s.addr() + "/x";
  auto r =
      RunCommand("curl -sS --max-time 10 --cacert '" + c.cert + "' --http1.1 -d hello -w ' %{http_version}' " + url);
  EXPECT_EQ(r.status, 0) << r.output;
  // Sending -d hello makes the request a POST with a 5-byte body, and -w appends " 1.1", the HTTP
  // version curl used, after the reply.
  EXPECT_EQ(r.output, "HTTP/1.1 tls=1 POST /x 5 1.1");
  // Plain HTTP on the TLS port is told that the port speaks HTTPS, and the
  // connection closes.
  auto plain = RunCommand("curl -sS --max-time 5 -w ' %{http_code}' http://" + s.addr() + "/x 2>&1");
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "400 Bad Request: this port speaks HTTPS: send the request over TLS (https://) 400");
  // A raw socket sees the whole answer: the status line must open it, Connection: close must be
  // among its headers, and the read must end at EOF within 5 s.
  int fd = testutil::Dial(s.port());
  testutil::SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  bool eof = false;
  std::string answer = testutil::ReadFor(fd, std::chrono::milliseconds(5000), &eof);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(eof) << "the connection stayed open";
  // A TLS request after the plain-text one still works, so refusing that connection left the
  // listener serving.
  auto again = RunCommand("curl -sS --max-time 10 --cacert '" + c.cert + "' --http1.1 -w ' %{http_version}' " + url);
  EXPECT_EQ(again.output, "HTTP/1.1 tls=1 GET /x 0 1.1");
}

TEST(Tls, ClientLeavingALongPollFiresTheContext) {
  Cert c;
  std::promise<bool> fired;
  ServerOptions o;
  o.handler = [&](Request& r, ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Flush();
    // curl's 1 s --max-time makes the client leave long before the 10 s wait ends, so a true
    // result means the context fired on the departure.
    fired.set_value(r.context()->WaitFor(std::chrono::milliseconds(10000)));
  };
  TestServer s(o, c.cert, c.key);
  RunCommand("curl -s --max-time 1 --cacert '" + c.cert + "' --http1.1 https://" + s.addr() + "/poll");
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Tls, TakenOverConnectionReadsAndWritesFromTwoThreads) {
  Cert c;
  std::promise<std::unique_ptr<HijackedConn>> taken;
  ServerOptions o;
  o.handler = [&](Request&, ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok());
    taken.set_value(std::move(*conn));
  };
  TestServer s(o, c.cert, c.key);
  // The second argument is a length-prefixed protocol name: a byte of 8, then the 8 characters of
  // "http/1.1".
  testutil::TlsClient client(s.port(), "\x08http/1.1");
  ASSERT_TRUE(client.ok());
  // The bytes after the headers arrive in the same write as the request, so the hijacked
  // connection's first Read must hand back what the server had already buffered.
  client.Write("GET /console/t HTTP/1.1\r\nHost: x\r\n\r\nearly");
  auto taken_f = taken.get_future();
  ASSERT_TRUE(testutil::Ready(taken_f));
  auto conn = taken_f.get();
  char buf[64];
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "early");
  // One thread blocks reading while another writes, as the console does.
  std::promise<std::string> read;
  std::thread reader([&] {
    auto got = conn->Read(buf, sizeof buf);
    read.set_value(got.ok() ? std::string(buf, *got) : got.error().message());
  });
  // Write returns an error value that converts to false on success, as the later check on a write
  // to a departed peer relies on.
  EXPECT_FALSE(conn->Write("from-server"));
  bool eof = false;
  std::string got;
  while (got.size() < 11 && !eof) got += client.ReadAll(std::chrono::milliseconds(5000), &eof, true);
  EXPECT_EQ(got, "from-server");
  client.Write("from-client");
  auto read_f = read.get_future();
  EXPECT_TRUE(testutil::Ready(read_f));
  // If the reader is still blocked, closing the connection lets join return instead of hanging;
  // the expectation above has already recorded the failure.
  if (!testutil::Ready(read_f, std::chrono::milliseconds(0))) conn->Close();  // frees the reader
  EXPECT_EQ(read_f.get(), "from-client");
  reader.join();
  conn->Close();
  client.ReadAll(std::chrono::milliseconds(5000), &eof);
  EXPECT_TRUE(eof);
  // Writing to a connection the peer has left is an error, not a signal.
  EXPECT_TRUE(conn->Write(std::string(1 << 20, 'x')));
}

TEST(Tls, StalledHandshakeIsClosedAtTheHeaderDeadline) {
  Cert c;
  ServerOptions o = Describe();
  // The 150 ms deadline also bounds the handshake, so a client that never finishes its ClientHello
  // is dropped well inside WaitClosed's 3 s.
  o.read_header_timeout = std::chrono::milliseconds(150);
  TestServer s(o, c.cert, c.key);
  int fd = testutil::Dial(s.port());
  testutil::SendAll(fd, "\x16\x03\x01");  // the start of a ClientHello, and no more
  EXPECT_TRUE(testutil::WaitClosed(fd, std::chrono::milliseconds(3000)));
  ::close(fd);
}

TEST(Tls, UnloadableCertificateEndsServingAtOnce) {
  Cert c;
  std::string garbage = c.dir + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string cert;
    std::string key;
    std::string want_prefix;
  };
  const Case cases[] = {
      {c.dir + "/missing.pem", c.key, "open " + c.dir + "/missing.pem: no such file or directory"},
      {c.cert, c.dir + "/missing.pem", "open " + c.dir + "/missing.pem: no such file or directory"},
      {garbage, c.key, "tls: load certificate " + garbage + ": "},
      {c.cert, garbage, "tls: load key " + garbage + ": "},
  };
  // Each case must make ServeTLS fail at once. Only the prefix of the message is compared, because
  // the parse detail after "load certificate" or "load key" can vary.
  for (const auto& k : cases) {
    ServerOptions o = Describe();
    o.steady = base::SystemTime().steady;
    o.now = base::SystemTime().wall;
    // This Server is built directly with the system clocks and listens on an ephemeral port; a
    // false result from Listen means it succeeded.
    Server server(std::move(o));
    ASSERT_FALSE(server.Listen("127.0.0.1:0"));
    auto err = server.ServeTLS(k.cert, k.key);
    EXPECT_EQ(err.message().substr(0, k.want_prefix.size()), k.want_prefix) << err.message();
  }
}

}  // namespace
}  // namespace tarnwick::http
