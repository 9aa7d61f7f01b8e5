#include "http/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/file.h"

namespace tarnwick::http::detail {

const base::Error& ErrTimeout() {
  static const base::Error err = base::Error::New("i/o timeout");
  return err;
}

namespace {

// Asks the kernel to keep a write's tail for what follows it (here: the end
// of the sending side, see Stream::WritingLast). Where there is no such
// flag each write goes as it comes.
#if defined(MSG_MORE)
constexpr int kMoreFollows = MSG_MORE;
#else
constexpr int kMoreFollows = 0;
#endif

// The text of the oldest queued OpenSSL error (the queue is cleared), or
// `fallback` when the queue is empty.
std::string SslErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL, so a departed TLS client
// is an error value like a plain one, whichever thread writes.
int NoSignalWrite(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t r = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

const BIO_METHOD* NoSignalSocketMethod() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return base;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

}  // namespace

Stream::Stream(int fd, std::string remote_addr, base::SteadyClock clock)
    : fd_(fd), remote_addr_(std::move(remote_addr)), clock_(std::move(clock)) {}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

void Stream::Shutdown() {
  if (!shut_down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool Stream::BeginLinger() {
  if (shut_down()) return false;
  SendCloseNotify();
  return ::shutdown(fd_, SHUT_WR) == 0;
}

bool Stream::DrainNow(size_t* dropped) {
  char scratch[16 * 1024];
  while (true) {
    ssize_t r = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r > 0) {
      *dropped += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

base::Result<size_t> Stream::ReadWhenReady(char* buf, size_t n, Deadline deadline) {
  if (auto err = Wait(POLLIN, deadline)) return err;
  return Read(buf, n, deadline);
}

base::Error Stream::Wait(short events, Deadline deadline) const {
  while (true) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
      if (left.count() <= 0) return ErrTimeout();
      // Round up so the wait never ends just before the deadline.
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) {
      if (p.revents & POLLNVAL) return base::Error::FromErrno(EBADF);
      return {};
    }
    if (r < 0 && errno != EINTR) return base::Error::FromErrno(errno);
  }
}

namespace {

class PlainStream final : public Stream {
 public:
  using Stream::Stream;

  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    while (true) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::FromErrno(errno);
      if (auto err = Wait(POLLIN, deadline)) return err;
    }
  }

  base::Error Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::FromErrno(errno);
      if (auto err = Wait(POLLOUT, deadline)) return err;
    }
    return {};
  }

  base::Result<size_t> WriteSome(std::string_view data) override {
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (writing_last_ ? kMoreFollows : 0);
    while (true) {
      ssize_t r = ::send(fd_, data.data(), data.size(), flags);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return base::Error::FromErrno(errno);
    }
  }
};

class TlsStream final : public Stream {
 public:
  TlsStream(int fd, std::string remote_addr, std::shared_ptr<TlsConfig> config, base::SteadyClock clock)
      : Stream(fd, std::move(remote_addr), std::move(clock)),
        config_(std::move(config)),
        ssl_(SSL_new(config_->ctx())) {}

  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  Handshaking HandshakeStep() override {
    if (ssl_ == nullptr) return Handshaking::kFailed;
    if (!bio_set_) {
      BIO* bio = BIO_new(NoSignalSocketMethod());
      if (bio == nullptr) return Handshaking::kFailed;
      BIO_set_fd(bio, fd_, BIO_NOCLOSE);
      SSL_set_bio(ssl_, bio, bio);
      bio_set_ = true;
    }
    std::lock_guard lock(mu_);
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return Handshaking::kDone;
    int err = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return Handshaking::kWantRead;
    if (err == SSL_ERROR_WANT_WRITE) return Handshaking::kWantWrite;
    return Handshaking::kFailed;
  }

  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    int len = static_cast<int>(std::min<size_t>(n, INT_MAX));
    while (true) {
      int r;
      int err;
      std::string text;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, len);
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SSL) text = SslErrorText("protocol error");
      }
      if (r > 0) return static_cast<size_t>(r);
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          return size_t{0};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          if (auto e = WaitForWant(err, deadline)) return e;
          break;
        case SSL_ERROR_SYSCALL:
          // A reset or a shut-down socket: the peer is gone.
          return size_t{0};
        default:
          return base::Error::New("tls: read: " + text);
      }
    }
  }

  base::Error Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
      int r;
      int err;
      int saved_errno = 0;
      std::string text;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(), len);
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        saved_errno = errno;
        if (err == SSL_ERROR_SSL) text = SslErrorText("protocol error");
      }
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          if (auto e = WaitForWant(err, deadline)) return e;
          break;
        case SSL_ERROR_SYSCALL:
          return base::Error::FromErrno(saved_errno != 0 ? saved_errno : EPIPE);
        default:
          return base::Error::New("tls: write: " + text);
      }
    }
    return {};
  }

  base::Result<size_t> WriteSome(std::string_view data) override {
    if (data.empty()) return size_t{0};
    int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    std::lock_guard lock(mu_);
    ERR_clear_error();
    int r = SSL_write(ssl_, data.data(), len);
    if (r > 0) return static_cast<size_t>(r);
    int err = SSL_get_error(ssl_, r);
    int saved_errno = errno;
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return size_t{0};
      case SSL_ERROR_SYSCALL:
        return base::Error::FromErrno(saved_errno != 0 ? saved_errno : EPIPE);
      default:
        return base::Error::New("tls: write: " + SslErrorText("protocol error"));
    }
  }

  void SendCloseNotify() override {
    std::lock_guard lock(mu_);
    ERR_clear_error();
    // One call sends our close_notify; the client's is not waited for.
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  base::Result<size_t> ReadWhenReady(char* buf, size_t n, Deadline deadline) override {
    bool pending;
    {
      std::lock_guard lock(mu_);
      pending = SSL_has_pending(ssl_) == 1;
    }
    // Bytes the TLS layer already holds are not on the socket any more.
    if (pending) return Read(buf, n, deadline);
    return Stream::ReadWhenReady(buf, n, deadline);
  }

  std::string alpn() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), data == nullptr ? 0 : len);
  }

  bool tls() const override { return true; }

 private:
  // Waits for what the TLS layer wants next: either call can need the
  // socket readable or writable (a handshake message, a key update).
  base::Error WaitForWant(int ssl_error, Deadline deadline) const {
    return Wait(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
  }

  std::shared_ptr<TlsConfig> config_;
  SSL* ssl_;
  bool bio_set_ = false;
  std::mutex mu_;
};

// Server preference: h2 when the client offers it, else HTTP/1.1; a client
// offering neither goes on without ALPN (and is served HTTP/1.1).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof kProtos - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A peer that closes without close_notify is an end of stream, as a plain
// close is: OpenSSL 3 calls it a protocol error unless told otherwise, while
// 1.1.1 (FreeBSD 13's base system) has no such option and reports it as
// SSL_ERROR_SYSCALL with errno 0, which Read takes as the end already.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
constexpr uint64_t kEofAsEnd = SSL_OP_IGNORE_UNEXPECTED_EOF;
#else
constexpr unsigned long kEofAsEnd = 0;
#endif

// The reason a file cannot be read, in the file system's words, before the
// TLS library gets a chance to word it less plainly.
base::Error CheckReadable(const std::string& path) {
  base::Result<base::UniqueFd> fd = base::OpenRegular(path, O_RDONLY);
  return fd ? base::Error() : fd.error();
}

// OpenSSL's passphrase callback: an encrypted key never prompts on the
// terminal (the service has none to ask, and would wait with its port
// open); the request is refused and noted, so the error can say why.
int RefusePassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

std::unique_ptr<Stream> NewPlainStream(int fd, std::string remote_addr, base::SteadyClock clock) {
  return std::make_unique<PlainStream>(fd, std::move(remote_addr), std::move(clock));
}

base::Result<std::shared_ptr<TlsConfig>> TlsConfig::Load(const std::string& cert_file, const std::string& key_file,
                                                         const TlsFileNames& names) {
  // The error behind the name of what it concerns, so the operator knows
  // which setting to fix.
  auto named = [](std::string_view name, base::Error err) {
    return name.empty() ? err : base::Wrapf(err, "{}", name);
  };
  if (cert_file.find('\0') != std::string::npos) {
    return named(names.cert, base::Error::New("tls: file name holds a NUL byte"));
  }
  if (key_file.find('\0') != std::string::npos) {
    return named(names.key, base::Error::New("tls: file name holds a NUL byte"));
  }
  if (auto err = CheckReadable(cert_file)) return named(names.cert, err);
  if (auto err = CheckReadable(key_file)) return named(names.key, err);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error::New("tls: " + SslErrorText("cannot create a context"));
  std::shared_ptr<TlsConfig> config(new TlsConfig(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | kEofAsEnd | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  bool passphrase_asked = false;
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &passphrase_asked);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return named(names.cert,
                 base::Error::New("tls: load certificate " + cert_file + ": " + SslErrorText("no certificate")));
  }
  int key_loaded = SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (key_loaded != 1 && passphrase_asked) {
    ERR_clear_error();
    return named(names.key, base::Error::New("tls: load key " + key_file +
                                             ": the key is encrypted (protected by a passphrase), which is not "
                                             "supported; give the key file unencrypted, readable only by the agent"));
  }
  if (key_loaded != 1) {
    return named(names.key, base::Error::New("tls: load key " + key_file + ": " + SslErrorText("no private key")));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    std::string both = names.cert.empty() || names.key.empty() ? "" : names.cert + ", " + names.key;
    return named(both,
                 base::Error::New("tls: private key does not match public key: " + SslErrorText("mismatch")));
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  return config;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

std::unique_ptr<Stream> NewTlsStream(int fd, std::string remote_addr, std::shared_ptr<TlsConfig> config,
                                     base::SteadyClock clock) {
  return std::make_unique<TlsStream>(fd, std::move(remote_addr), std::move(config), std::move(clock));
}

}  // namespace tarnwick::http::detail
