// Holds many idle keep-alive connections open to an HTTP server: each
// connects (with TLS when asked), sends one GET of the path and reads its
// answer, then stays open and silent. Prints "ready N" once all are up (N
// the number that got an answer) and holds them until stdin closes.
//
//   idle_conns HOST:PORT PATH COUNT [tls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each step of a connection waits at most this long.
constexpr int kStepMillis = 10000;

bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kStepMillis) == 1;
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

bool Connect(const sockaddr_in& addr, SSL_CTX* ctx, Conn* c) {
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0 || ::connect(c->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (ctx == nullptr) return true;
  c->ssl = SSL_new(ctx);
  SSL_set_fd(c->ssl, c->fd);
  return SSL_connect(c->ssl) == 1;
}

bool Send(Conn& c, const std::string& data) {
  if (c.ssl != nullptr)
    return SSL_write(c.ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  return ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads until the end of the answer's head and body (by Content-Length).
bool ReadAnswer(Conn& c) {
  std::string in;
  char buf[4096];
  while (true) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= end + 4 + want) return true;
    }
    if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && !WaitFor(c.fd, POLLIN)) return false;
    int n = c.ssl != nullptr ? SSL_read(c.ssl, buf, sizeof buf) : static_cast<int>(::recv(c.fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_conns HOST:PORT PATH COUNT [tls]\n");
    return 2;
  }
  std::string hostport = argv[1];
  size_t colon = hostport.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  if (colon == std::string::npos || ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "idle_conns: bad address %s\n", argv[1]);
    return 2;
  }
  int count = std::atoi(argv[3]);
  bool tls = argc > 4 && std::strcmp(argv[4], "tls") == 0;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    // Plain HTTP/1.1 over TLS; the certificate is the benchmark's own.
    const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  }
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<Conn> conns(static_cast<size_t>(count));
  int answered = 0;
  for (auto& c : conns) {
    if (!Connect(addr, ctx, &c) || !Send(c, request) || !ReadAnswer(c)) {
      std::fprintf(stderr, "idle_conns: connection %d failed: %s\n", answered, std::strerror(errno));
      break;
    }
    ++answered;
  }
  std::printf("ready %d\n", answered);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return answered == count ? 0 : 1;
}
