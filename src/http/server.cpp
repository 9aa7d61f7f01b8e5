// The front door: the TCP listener, the I/O threads (one loop per core,
// each accepting and serving its share of the connections; see h1.h for a
// connection's life), and shutdown. Connections and the threads they are
// handed to hold the shared server state; the Server's destructor waits
// for every connection that was not taken over.
#include "http/server.h"
#include "http/thread_cache.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/cpuset.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/net.h"
#include "base/time.h"
#include "http/h1.h"
#include "http/h2.h"
#include "http/event_loop.h"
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

// Connections accepted per readiness of the listener, so accepting does not
// starve the connections the same I/O thread already serves.
constexpr int kAcceptsPerEvent = 64;
// Waits after running out of descriptors (or memory) before accepting
// again, doubling from the first to the last while it lasts.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// Connections stay below the descriptor ceiling (base/descriptors.h), so
// that the agent's own work always finds descriptors however many clients
// come.
using base::DescriptorCeiling;

// The listener in one I/O thread's loop. Where the poller wakes one loop
// per connection (epoll's kExclusive), every loop has one, so accepts
// spread over the threads. kqueue would wake every loop watching the
// listener for each connection; there the first loop alone accepts for
// all. Either way the loop that accepts a connection need not be the one
// that serves it: that is the loop serving the fewest connections
// (SpreadOver; the accepting one when it is among them). The loop that
// happens to be idle when a client connects would otherwise take nearly
// every one of a client that opens many in a row, and the answers that one
// event gives to a thousand waiting calls would then queue on that one
// thread while the others sit idle. One listener keeps the descriptor reserve, its
// back-off and draining as they are, and the agent's clients keep their
// connections, so one accepting thread is no bottleneck; a listener per
// thread (SO_REUSEPORT_LB) would hash connections to a loop whatever its
// load or back-off.
class Acceptor final : public detail::EventLoop::Handler, public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(std::shared_ptr<ServerState> state, std::shared_ptr<detail::EventLoop> loop, int listen_fd,
           std::shared_ptr<detail::TlsConfig> tls, std::atomic<uint64_t>* next_id,
           std::function<void(base::Error)> fail)
      : state_(std::move(state)),
        loop_(std::move(loop)),
        fd_(listen_fd),
        tls_(std::move(tls)),
        next_id_(next_id),
        fail_(std::move(fail)) {}

  ~Acceptor() override {
    if (held_ >= 0) ::close(held_);
  }

  bool Start() { return loop_->Adopt(shared_from_this(), fd_, detail::kReadable | detail::kExclusive); }

  // Before the loops run: connections go to whichever of `loops` serves
  // the fewest, not all to this acceptor's own loop.
  void SpreadOver(std::vector<std::shared_ptr<detail::EventLoop>> loops) { spread_ = std::move(loops); }

  void OnEvent(uint32_t) override {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return BackOff();
        return fail_(base::Wrapf(base::Error::FromErrno(e), "http: accept"));
      }
      if (fd >= DescriptorCeiling()) {
        // The connection took a reserved descriptor (every one below the
        // ceiling is in use). It waits, unserved, until it can move below
        // the ceiling; nothing more is accepted meanwhile.
        held_ = fd;
        held_peer_ = peer;
        return BackOff();
      }
      backoff_ = std::chrono::milliseconds(0);
      Accepted(fd, peer);
    }
  }

  // Draining: accepts no more (a connection held for a descriptor is
  // closed unserved); `stopped` runs once this loop has let the listener go.
  void StopAccepting(const std::function<void()>& stopped) {
    (void)loop_->Release(this, fd_);
    if (held_ >= 0) {
      ::close(held_);
      held_ = -1;
    }
    stopped();
  }

  // The back-off is over: listen again, once a held connection has a
  // descriptor below the ceiling.
  void OnDeadline() override {
    if (held_ >= 0) {
      int low = ::fcntl(held_, F_DUPFD_CLOEXEC, 0);
      if (low < 0 || low >= DescriptorCeiling()) {
        if (low >= 0) ::close(low);
        return Wait();
      }
      ::close(held_);
      held_ = -1;
      Accepted(low, held_peer_);
    }
    if (!Start()) Wait();
  }

 private:
  void Accepted(int fd, const sockaddr_storage& peer) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) {
        ::close(fd);
        return;
      }
      ++state_->live;
    }
    uint64_t id = next_id_->fetch_add(1);
    std::unique_ptr<detail::Stream> stream;
    try {
      stream = tls_ ? detail::NewTlsStream(fd, FormatAddr(peer), tls_, state_->opts.steady)
                   : detail::NewPlainStream(fd, FormatAddr(peer), state_->opts.steady);
    } catch (const std::exception&) {
      ::close(fd);
      state_->ConnDone();
      return;
    }
    const std::shared_ptr<detail::EventLoop>& target = LeastServing();
    // Counted at once, before the connection reaches its loop: the next
    // accept, here or on another loop, already sees it there.
    detail::EventLoop::Share share(target);
    if (target == loop_) return detail::StartConnection(state_, loop_, std::move(stream), id, std::move(share));
    auto handoff = std::make_shared<Handoff>(state_, std::move(stream), std::move(share));
    (void)target->Post([handoff, target, id] {
      detail::StartConnection(handoff->state, target, std::move(handoff->stream), id, std::move(handoff->share));
    });
  }

  // The loop a new connection goes to: the one serving the fewest, this
  // acceptor's own on a tie (no hand-off then).
  const std::shared_ptr<detail::EventLoop>& LeastServing() const {
    const std::shared_ptr<detail::EventLoop>* least = &loop_;
    size_t fewest = loop_->connections();
    for (const auto& loop : spread_) {
      size_t n = loop->connections();
      if (n < fewest) {
        fewest = n;
        least = &loop;
      }
    }
    return *least;
  }

  // A connection on its way to another loop: closed and counted as ended
  // if that loop drops it unstarted (it stopped meanwhile).
  struct Handoff {
    Handoff(std::shared_ptr<ServerState> s, std::unique_ptr<detail::Stream> st, detail::EventLoop::Share sh)
        : state(std::move(s)), stream(std::move(st)), share(std::move(sh)) {}
    ~Handoff() {
      if (!stream) return;
      stream.reset();
      state->ConnDone();
    }
    std::shared_ptr<ServerState> state;
    std::unique_ptr<detail::Stream> stream;
    detail::EventLoop::Share share;
  };

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<detail::EventLoop> loop_;
  int fd_;
  std::shared_ptr<detail::TlsConfig> tls_;
  std::atomic<uint64_t>* next_id_;
  std::vector<std::shared_ptr<detail::EventLoop>> spread_;
  // At the descriptor limit (or out of memory): stop accepting for a while
  // and keep serving the connections there are; they free descriptors as
  // they end. The listener leaves the loop meanwhile, or, ready as long as
  // clients wait, it would wake the loop without end.
  void BackOff() {
    (void)loop_->Release(this, fd_);
    Wait();
  }
  void Wait() {
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
    loop_->SetDeadline(this, state_->After(backoff_));
  }

  std::function<void(base::Error)> fail_;
  std::chrono::milliseconds backoff_{0};
  // A connection accepted onto a reserved descriptor, waiting to move
  // below the ceiling, and its peer.
  int held_ = -1;
  sockaddr_storage held_peer_{};
};

// One I/O thread per CPU the process may run on (a pinned process counts
// only its own).
size_t IoThreadCount() {
#if defined(__FreeBSD__)
  cpuset_t set;
  CPU_ZERO(&set);
  if (::cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Raises the soft limit on open descriptors to the hard limit, once: every
// connection costs one, and the default soft limit (often 1024) is far
// below what the service is meant to hold.
void RaiseDescriptorLimit() {
  static const bool raised = [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return false;
    lim.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }();
  (void)raised;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> state;
  int listen_fd = -1;
  bool serving = false;
  std::atomic<uint64_t> next_id{1};
  sockaddr_storage bound{};
  // The certificate and key of LoadTLS; null serves plain HTTP.
  std::shared_ptr<detail::TlsConfig> tls;
  // The I/O threads' loops while serving, and their acceptors (guarded by
  // state->mu).
  std::vector<std::shared_ptr<detail::EventLoop>> loops;
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  // Acceptors still holding the listener while draining (state->mu).
  size_t accepting = 0;

  base::Error Serve(std::shared_ptr<detail::TlsConfig> tls);
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<ServerState>(std::move(options));
}

Server::~Server() {
  (void)Close();
  auto& st = *impl_->state;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.live == 0 && !impl_->serving; });
}

base::Error Server::Listen(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split.ok()) return split.error();
  std::string host = split->host;
  std::string port = split->port;
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) {
    return base::Errorf("listen tcp {}: invalid address", address);
  }
  // getaddrinfo would take 65537 as port 1: only what a port can hold.
  if (!base::ParsePort(port)) return base::Errorf("listen tcp {}: invalid port", address);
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

base::Error Server::LoadTLS(const std::string& cert_file, const std::string& key_file, std::string_view cert_name,
                            std::string_view key_name) {
  auto config = detail::TlsConfig::Load(cert_file, key_file, {std::string(cert_name), std::string(key_name)});
  if (!config.ok()) return config.error();
  impl_->tls = std::move(*config);
  return {};
}

base::Error Server::Serve() { return impl_->Serve(impl_->tls); }

base::Error Server::ServeTLS(const std::string& cert_file, const std::string& key_file) {
  if (auto err = LoadTLS(cert_file, key_file)) {
    std::lock_guard lock(impl_->state->mu);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    return err;
  }
  return Serve();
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
    if (!st.opts.steady) return base::Error::New("http: no steady clock given");
    if (!st.opts.now) return base::Error::New("http: no wall clock given");
    if (!st.watcher) {
      auto watcher = detail::DisconnectWatcher::Start(st.opts.steady);
      if (!watcher.ok()) return watcher.error();
      st.watcher = std::move(*watcher);
    }
    serving = true;
  }
  RaiseDescriptorLimit();
  // Buffers of connections (heads up to 1 MiB, bodies, answers) come and
  // go with their clients: each large one in a mapping of its own, so that
  // memory goes back when the connections go.
  base::TuneAllocator();
  base::Error result = ErrServerClosed();
  std::mutex result_mu;
  size_t threads = IoThreadCount();
  std::vector<std::shared_ptr<detail::EventLoop>> made;
  std::vector<std::shared_ptr<Acceptor>> made_acceptors;
  auto stop_all = [&made] {
    for (auto& loop : made) loop->Stop();
  };
  auto fail = [&](base::Error err) {
    {
      std::lock_guard lock(result_mu);
      if (base::Is(result, ErrServerClosed())) result = std::move(err);
    }
    stop_all();
  };
  for (size_t i = 0; i < threads; ++i) {
    auto loop = detail::EventLoop::New(st.opts.steady);
    if (!loop.ok()) {
      result = loop.error();
      break;
    }
    made.push_back(*loop);
    if (!detail::kPollerWakesOne && i > 0) continue;  // the first loop accepts for all
    made_acceptors.push_back(std::make_shared<Acceptor>(state, *loop, listen_fd, tls, &next_id, fail));
    if (!made_acceptors.back()->Start()) {
      result = base::Wrapf(base::Error::FromErrno(errno), "{}", detail::kAddListenerFailed);
      break;
    }
  }
  bool go = made.size() == threads;
  if (go) {
    for (auto& acceptor : made_acceptors) acceptor->SpreadOver(made);
  }
  {
    std::lock_guard lock(st.mu);
    if (st.closed) go = false;
    if (go) {
      loops = made;
      acceptors = made_acceptors;
    }
  }
  std::vector<std::thread> running;
  if (go) {
    for (size_t i = 1; i < made.size(); ++i) {
      try {
        running.emplace_back([loop = made[i]] { loop->Run(); });
      } catch (const std::system_error& e) {
        fail(base::Errorf("http: cannot start an I/O thread: {}", e.what()));
        break;
      }
    }
    made[0]->Run();
  }
  stop_all();
  for (auto& t : running) t.join();
  // Loops that never ran still hold their acceptors (and nothing else).
  for (auto& loop : made) loop->Run();
  std::lock_guard lock(st.mu);
  loops.clear();
  acceptors.clear();
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  serving = false;
  st.cv.notify_all();
  return result;
}

void Server::Drain() {
  auto& st = *impl_->state;
  Impl& impl = *impl_;
  std::lock_guard lock(st.mu);
  if (st.closed) return;
  st.closed = true;
  if (!impl.serving) {
    if (impl.listen_fd >= 0) ::close(impl.listen_fd);
    impl.listen_fd = -1;
    return;
  }
  // The listener closes once no loop watches it any more: closing it
  // before would free its number for reuse while a loop still knows it.
  impl.accepting = impl.acceptors.size();
  auto stopped = [&impl, &st] {
    std::lock_guard stopped_lock(st.mu);
    if (--impl.accepting == 0 && impl.listen_fd >= 0) {
      ::close(impl.listen_fd);
      impl.listen_fd = -1;
    }
  };
  for (size_t i = 0; i < impl.acceptors.size(); ++i) {
    // A loop that refuses is stopping, and the listener closes with Serve.
    (void)impl.loops[i]->Post([acceptor = impl.acceptors[i], stopped] { acceptor->StopAccepting(stopped); });
  }
  st.drained = [&impl] {
    for (auto& loop : impl.loops) loop->Stop();
  };
  for (auto& [id, drain] : st.drains) drain();
  if (st.live == 0) st.drained();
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
    for (auto& loop : impl_->loops) loop->Stop();
  }
  for (auto& ctx : fire) ctx->Cancel();
  return {};
}

bool StopHandlerThreads(std::chrono::milliseconds limit) {
  if (detail::SharedThreads().Stop(limit)) return true;
  base::Logf("http: WARNING handler threads still ran {} after the stop", base::FormatDuration(limit));
  return false;
}

}  // namespace tarnwick::http
