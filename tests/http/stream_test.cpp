#include "http/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "http/test_util.h"

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

// How a TLS client ends its side of the connection.
enum class ClientEnd { kCloseNotify, kWithoutCloseNotify, kClose };

// A TLS client on one end of a socket pair: handshakes, sends `hello`, then
// ends as told. Runs on its own thread with a blocking socket.
void Client(int fd, ClientEnd end) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, "hello", 5);
    switch (end) {
      case ClientEnd::kCloseNotify:
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        break;
      case ClientEnd::kWithoutCloseNotify:
        ::shutdown(fd, SHUT_WR);
        break;
      case ClientEnd::kClose:
        break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (end == ClientEnd::kClose) ::close(fd);
}

// Whichever way the peer ends (with close_notify, a bare half-close or a
// close of the socket), the server's stream reads what was sent and then
// the end of the stream, never an error: OpenSSL 3 is told to take a
// missing close_notify as the end, and 1.1.1 reports it as one.
TEST(TlsStream, APeerThatEndsWithOrWithoutCloseNotifyIsTheEndOfTheStream) {
  testutil::Cert cert;
  auto config = TlsConfig::Load(cert.cert, cert.key);
  ASSERT_TRUE(config.ok()) << config.error().message();
  for (ClientEnd end : {ClientEnd::kCloseNotify, ClientEnd::kWithoutCloseNotify, ClientEnd::kClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    base::SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    std::unique_ptr<Stream> stream = NewTlsStream(fds[0], "peer", *config, clock);
    const int client_fd = fds[1];
    auto client = std::async(std::launch::async, [client_fd, end] { Client(client_fd, end); });

    const auto until = std::chrono::steady_clock::now() + 5s;
    Stream::Handshaking step = Stream::Handshaking::kWantRead;
    while (step != Stream::Handshaking::kDone && step != Stream::Handshaking::kFailed &&
           std::chrono::steady_clock::now() < until) {
      step = stream->HandshakeStep();
      pollfd p{fds[0], static_cast<short>(step == Stream::Handshaking::kWantWrite ? POLLOUT : POLLIN), 0};
      if (step != Stream::Handshaking::kDone) ::poll(&p, 1, 100);
    }
    ASSERT_EQ(step, Stream::Handshaking::kDone);

    std::string got;
    base::Result<size_t> n = size_t{1};
    char buf[64];
    while (n.ok() && *n > 0 && std::chrono::steady_clock::now() < until) {
      n = stream->Read(buf, sizeof buf, DeadlineAfter(clock, 5s));
      if (n.ok()) got.append(buf, *n);
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(got, "hello");
    ASSERT_EQ(client.wait_for(5s), std::future_status::ready);
    if (end != ClientEnd::kClose) ::close(client_fd);
  }
}

}  // namespace
}  // namespace tarnwick::http::detail
