// The front door: the TCP listener, the accept loop, one thread per
// connection (TLS handshake, then HTTP/2 when ALPN chose it, else
// HTTP/1.1), and shutdown. Connection threads are detached and hold the
// shared server state; the Server's destructor waits for every one whose
// connection was not taken over.
#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "http/h1.h"
#include "http/h2.h"
#include "http/server_state.h"
#include "http/stream.h"

namespace tarnwick::http {

using detail::ServerState;

namespace {

// The address of a socket address as an IP value, and its port.
base::IPAddr AddrOf(const sockaddr_storage& ss, uint16_t* port) {
  *port = 0;
  return base::IPFromSockaddr(reinterpret_cast<const sockaddr*>(&ss), port).value_or(base::IPAddr());
}

// "ip:port"; IPv6 in brackets, an IPv4-mapped address as plain IPv4.
std::string FormatAddr(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  uint16_t port;
  base::IPAddr ip = AddrOf(ss, &port);
  return base::JoinHostPort(ip.String(), std::to_string(port));
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return false;
  uint16_t port;
  return AddrOf(ss, &port).IsLoopback();
}

// After an answer on a connection that will not be reused, what the client
// still sends is read and dropped for at most this long and this much (see
// Stream::Linger): enough for a client that writes a whole oversized body
// before it reads the refusal, bounded so a client cannot keep it up.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 64 << 20;

// Serves one connection; false when it was taken over (then `stream` is
// empty).
bool ServeConnection(const std::shared_ptr<ServerState>& state, std::unique_ptr<detail::Stream>& stream,
                     uint64_t id) {
  detail::Stream* raw = stream.get();
  detail::KillFn kill = [raw]() -> std::shared_ptr<base::Context> {
    raw->Shutdown();
    return nullptr;
  };
  if (!state->Register(id, kill)) return true;
  // The handshake shares the header deadline: a client that stalls in it
  // is no different from one that stalls in its headers.
  if (stream->Handshake(detail::DeadlineAfter(state->opts.read_header_timeout))) return true;
  if (stream->alpn() == "h2") {
    detail::ServeH2(state, *stream, id);
    return true;
  }
  if (detail::ServeH1(state, stream, id)) return false;
  // Close may cut the lingering short: it is registered again.
  if (state->Register(id, kill)) stream->Linger(detail::DeadlineAfter(kLingerTime), kLingerBytes);
  return true;
}

void RunConnection(std::shared_ptr<ServerState> state, int fd, std::string remote,
                   std::shared_ptr<detail::TlsConfig> tls, uint64_t id) {
  std::unique_ptr<detail::Stream> stream;
  bool made = false;
  try {
    stream = tls ? detail::NewTlsStream(fd, std::move(remote), tls) : detail::NewPlainStream(fd, std::move(remote));
    made = true;
    (void)ServeConnection(state, stream, id);
  } catch (const std::exception& e) {
    // One connection's fault ends that connection, never the process.
    base::Logf("http: connection from {} failed: {}", stream ? stream->remote_addr() : "a client", e.what());
  } catch (...) {
    base::Logf("http: connection from {} failed", stream ? stream->remote_addr() : "a client");
  }
  if (!made) ::close(fd);
  // A connection taken over has left `stream` for its new owner.
  bool released = made && !stream;
  if (released) {
    OPENSSL_thread_stop();
    return;
  }
  state->Unregister(id);
  stream.reset();
  // OpenSSL's per-thread state goes before the thread says it is done: a
  // process that ends right after would otherwise see it as a leak.
  OPENSSL_thread_stop();
  state->ThreadDone();
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> state;
  int listen_fd = -1;
  int wake_fd = -1;
  bool serving = false;
  uint64_t next_id = 1;
  sockaddr_storage bound{};

  base::Error Serve(std::shared_ptr<detail::TlsConfig> tls);
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<ServerState>(std::move(options));
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  (void)Close();
  auto& st = *impl_->state;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.live == 0 && !impl_->serving; });
  lock.unlock();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

base::Error Server::Listen(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split.ok()) return split.error();
  std::string host = split->host;
  std::string port = split->port;
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) {
    return base::Errorf("listen tcp {}: invalid address", address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gai != 0) return base::Errorf("listen tcp {}: {}", address, gai_strerror(gai));
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  // All interfaces: one dual-stack IPv6 socket when the host has IPv6.
  // A named host: its IPv4 address first, as "localhost" users expect.
  std::stable_sort(candidates.begin(), candidates.end(), [&](addrinfo* a, addrinfo* b) {
    int want = host.empty() ? AF_INET6 : AF_INET;
    return (a->ai_family == want) > (b->ai_family == want);
  });
  base::Error last = base::Errorf("listen tcp {}: no address", address);
  int fd = -1;
  for (addrinfo* ai : candidates) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::Wrapf(base::Error::FromErrno(errno), "listen tcp {}: socket", address);
      continue;
    }
    int one = 1;
    int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::Wrapf(base::Error::FromErrno(errno), "listen tcp {}: bind", address);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      last = base::Wrapf(base::Error::FromErrno(errno), "listen tcp {}: listen", address);
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last;
  socklen_t len = sizeof impl_->bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&impl_->bound), &len);
  std::lock_guard lock(impl_->state->mu);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return {};
}

std::string Server::BoundAddress() const { return FormatAddr(impl_->bound); }

bool Server::BoundToLoopback() const { return IsLoopback(impl_->bound); }

base::Error Server::Serve() { return impl_->Serve(nullptr); }

base::Error Server::ServeTLS(const std::string& cert_file, const std::string& key_file) {
  auto config = detail::TlsConfig::Load(cert_file, key_file);
  if (!config.ok()) {
    std::lock_guard lock(impl_->state->mu);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    return config.error();
  }
  return impl_->Serve(*config);
}

base::Error Server::Impl::Serve(std::shared_ptr<detail::TlsConfig> tls) {
  auto& st = *state;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) {
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
      return ErrServerClosed();
    }
    if (listen_fd < 0) return base::Error::New("http: Serve called before Listen");
    if (serving) return base::Error::New("http: Serve is already running");
    if (wake_fd < 0) return base::Error::New("http: cannot create the wake-up descriptor");
    if (!st.watcher) {
      auto watcher = detail::DisconnectWatcher::Start();
      if (!watcher.ok()) return watcher.error();
      st.watcher = std::move(*watcher);
    }
    serving = true;
  }
  base::Error result = ErrServerClosed();
  // Back-off after running out of descriptors or memory, so the loop does
  // not spin while connections drain.
  std::chrono::milliseconds backoff{0};
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int wait_ms = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno != EINTR) {
      result = base::Wrapf(base::Error::FromErrno(errno), "http: poll");
      break;
    }
    {
      std::lock_guard lock(st.mu);
      if (st.closed) break;
    }
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        continue;
      }
      result = base::Wrapf(base::Error::FromErrno(e), "http: accept");
      break;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id;
    {
      std::lock_guard lock(st.mu);
      if (st.closed) {
        ::close(fd);
        break;
      }
      id = next_id++;
      ++st.live;
    }
    try {
      std::thread(RunConnection, state, fd, FormatAddr(peer), tls, id).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving.
      ::close(fd);
      st.ThreadDone();
    }
  }
  std::lock_guard lock(st.mu);
  ::close(listen_fd);
  listen_fd = -1;
  serving = false;
  st.cv.notify_all();
  return result;
}

base::Error Server::Close() {
  auto& st = *impl_->state;
  std::vector<std::shared_ptr<base::Context>> fire;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    if (!impl_->serving && impl_->listen_fd >= 0) {
      ::close(impl_->listen_fd);
      impl_->listen_fd = -1;
    }
    for (auto& [id, kill] : st.conns) {
      if (auto ctx = kill()) fire.push_back(std::move(ctx));
    }
  }
  uint64_t one = 1;
  if (impl_->wake_fd >= 0) (void)!::write(impl_->wake_fd, &one, sizeof one);
  for (auto& ctx : fire) ctx->Cancel();
  return {};
}

}  // namespace tarnwick::http
