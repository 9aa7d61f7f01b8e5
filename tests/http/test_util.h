// Helpers for the HTTP engine's tests: a server on 127.0.0.1:0 serving on a
// thread of its own, a raw TCP client that speaks bytes, and a runner for
// command-line clients (curl, nghttp).
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <memory>
#include <string>
#include <thread>

#include "base/time.h"
#include "http/server.h"

namespace tarnwick::testutil {}

namespace tarnwick::http::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

// A raw client writing to a connection the server has already ended must get
// EPIPE, not a signal that kills the whole test binary.
inline const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Options that serve every request with `h`, the rest left as they come.
inline ServerOptions With(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// A server listening on a free loopback port, serving until destroyed.
class TestServer {
 public:
  // Deadlines and the Date header run on the system's clocks unless the
  // test hands in its own.
  explicit TestServer(ServerOptions opts, std::string cert = "", std::string key = "") {
    if (!opts.steady) opts.steady = base::SystemTime().steady;
    if (!opts.now) opts.now = base::SystemTime().wall;
    server_ = std::make_unique<Server>(std::move(opts));
    auto err = server_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this, cert, key] {
      serve_err_ = cert.empty() ? server_->Serve() : server_->ServeTLS(cert, key);
    });
  }
  ~TestServer() {
    (void)server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *server_; }
  std::string addr() const { return server_->BoundAddress(); }
  int port() const { return std::stoi(addr().substr(addr().rfind(':') + 1)); }
  // Waits for Serve to return and gives its error.
  base::Error Join() {
    thread_.join();
    return serve_err_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Error serve_err_;
};

// Every blocking send and receive on a test's socket gives up after this,
// so a fault fails the test instead of hanging it.
inline constexpr timeval kSocketTimeout{5, 0};

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads what arrives within `timeout` of silence; stops early at end of
// stream (sets *eof) or once `until` appears in the data.
inline std::string ReadFor(int fd, std::chrono::milliseconds timeout, bool* eof = nullptr,
                           std::string_view until = {}) {
  std::string out;
  if (eof) *eof = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (eof) *eof = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) return out;
  }
}

// Reads one whole answer (by Content-Length, chunks, or end of stream);
// the answer to a HEAD request (`head`) ends with its headers.
inline std::string ReadResponse(int fd, bool* eof = nullptr, bool head = false) {
  std::string out;
  bool closed = false;
  auto more = [&] {
    std::string got = ReadFor(fd, std::chrono::milliseconds(5000), &closed, "\n");
    out += got;
    return !got.empty();
  };
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (!more()) break;
  }
  size_t end = out.find("\r\n\r\n");
  if (end != std::string::npos && !head) {
    std::string fields = out.substr(0, end);
    size_t body_start = end + 4;
    size_t cl = fields.find("\r\nContent-Length: ");
    if (cl != std::string::npos) {
      size_t len = std::stoul(fields.substr(cl + 18));
      while (out.size() < body_start + len && more()) {
      }
    } else if (fields.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (out.find("\r\n0\r\n\r\n", body_start - 2) == std::string::npos && more()) {
      }
    } else if (fields.find(" 204 ") == std::string::npos && fields.find(" 304 ") == std::string::npos &&
               fields.find(" 100 ") == std::string::npos) {
      while (!closed && more()) {
      }
    }
  }
  if (eof) *eof = closed;
  return out;
}

// Whether the peer has closed: reads until end of stream or `timeout`.
inline bool WaitClosed(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  bool eof = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    ReadFor(fd, std::chrono::milliseconds(200), &eof);
  }
  return eof;
}

// Whether `f` is ready within `d`: tests assert it before taking a value,
// so a fault fails the test instead of hanging it.
template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
  return f.wait_for(d) == std::future_status::ready;
}

// Output of a shell command and its exit status.
struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r{-1, ""};
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  r.status = ::pclose(f);
  return r;
}

// A fresh directory for one test.
inline std::string TempDir() {
  const char* base = std::getenv("TARNWICK_TEST_TMP");
  std::string root = base ? base : "/tmp";
  RunCommand("mkdir -p '" + root + "'");
  std::string tmpl = root + "/http-XXXXXX";
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::string(dir) : root;
}

// A self-signed certificate for 127.0.0.1 and its key, made for one test.
struct Cert {
  std::string dir = TempDir();
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  Cert() {
    auto r = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                        "/CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        key + "' -out '" + cert + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  ~Cert() { RunCommand("rm -rf '" + dir + "'"); }
};

// A TLS client on a blocking socket, for speaking raw bytes after the
// handshake (HTTP/2 frames included).
class TlsClient {
 public:
  // Connects to 127.0.0.1:`port` offering the ALPN list `alpn` (wire form).
  TlsClient(int port, std::string_view alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    fd_ = Dial(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), p ? n : 0);
  }
  void Write(std::string_view data) { SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }
  // Sends close_notify, keeping the connection open to read the answer.
  void CloseNotify() { SSL_shutdown(ssl_); }
  // Reads until the server closes (sets *eof) or `timeout` of silence; with
  // `first` set, returns after the first bytes.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* eof, bool first = false) {
    std::string out;
    *eof = false;
    while (!(first && !out.empty())) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        *eof = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// Whether `frames` (raw HTTP/2 frames from the server) hold a GOAWAY, and
// its error code.
inline bool FindGoaway(const std::string& frames, uint32_t* code) {
  size_t i = 0;
  while (i + 9 <= frames.size()) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(frames[k])); };
    uint32_t len = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    if (b(i + 3) == 7 && i + 9 + 8 <= frames.size()) {
      size_t p = i + 9 + 4;
      *code = (b(p) << 24) | (b(p + 1) << 16) | (b(p + 2) << 8) | b(p + 3);
      return true;
    }
    i += 9 + len;
  }
  return false;
}

// Raw HTTP/2 frames for tests that play a misbehaving client.
inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  uint32_t len = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HPACK: GET, /, https (static table), then ":authority: x".
inline const std::string kGetHeaders = "\x82\x84\x87\x01\x01x";
// HPACK: POST, /, https, ":authority: x".
inline const std::string kPostHeaders = "\x83\x84\x87\x01\x01x";

// Walks a buffer of frames: type, flags, stream, payload.
template <typename Fn>
void EachFrame(const std::string& frames, Fn fn) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(frames[k])); };
  while (i + 9 <= frames.size()) {
    uint32_t len = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    if (i + 9 + len > frames.size()) break;
    uint32_t stream = ((b(i + 5) & 0x7f) << 24) | (b(i + 6) << 16) | (b(i + 7) << 8) | b(i + 8);
    fn(b(i + 3), b(i + 4), stream, frames.substr(i + 9, len));
    i += 9 + len;
  }
}

// Whether `frames` hold a frame of `type` on `stream` with all of `flags`
// and, unless empty, this payload.
inline bool HasFrame(const std::string& frames, uint32_t type, uint32_t stream, uint32_t flags,
                     std::string_view payload = {}) {
  bool found = false;
  EachFrame(frames, [&](uint32_t t, uint32_t f, uint32_t s, const std::string& p) {
    if (t == type && s == stream && (f & flags) == flags && (payload.empty() || p == payload)) found = true;
  });
  return found;
}

// Whether stream `stream` has ended (a DATA frame with END_STREAM) with
// exactly `body` in its DATA frames, however the server framed it.
inline bool EndedWithBody(const std::string& frames, uint32_t stream, std::string_view body) {
  std::string got;
  bool ended = false;
  EachFrame(frames, [&](uint32_t t, uint32_t f, uint32_t s, const std::string& p) {
    if (t != 0 || s != stream) return;
    got += p;
    ended = ended || (f & 1) != 0;
  });
  return ended && got == body;
}

// Reads frames until `want` holds for them, the server closes or 5 s pass.
template <typename Pred>
std::string ReadFramesUntil(TlsClient& client, Pred want, bool* eof) {
  std::string frames;
  *eof = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!want(frames) && !*eof && std::chrono::steady_clock::now() < deadline) {
    frames += client.ReadAll(std::chrono::milliseconds(100), eof);
  }
  return frames;
}

}  // namespace tarnwick::http::testutil
