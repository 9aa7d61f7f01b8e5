/*
 * Resolves a name to address texts with c-ares, driving the channel by hand with poll on the
 * calling thread until the callback has run or the deadline has passed. LookupHost initialises the
 * library once per process, opens a fresh channel for each call and starts ares_getaddrinfo with a
 * Lookup as the callback's state. OnAddrInfo fills that Lookup. After the loop the channel is
 * destroyed, and the recorded status becomes a timeout, a no-such-host error, another resolver
 * error or the address list.
 */
#include "agent/resolver.h"

#include <ares.h>
#include <poll.h>

#include <mutex>

#include <fmt/format.h>

#include "base/net.h"

namespace tarnwick::agent {

namespace {

// State shared by OnAddrInfo and the polling loop, both on the caller's thread; done turns true
// once c-ares calls back, including when the channel is destroyed.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// On failure it frees any result and leaves addrs empty. Nodes whose sockaddr IPFromSockaddr
// cannot read are skipped, so a success may give fewer texts than nodes, or none.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (auto ip = base::IPFromSockaddr(n->ai_addr)) lookup->addrs.push_back(ip->String());
  }
  ares_freeaddrinfo(result);
}

}  // namespace

base::Result<std::vector<std::string>> LookupHost(const base::SteadyClock& steady, Deadline deadline,
                                                  const std::string& name) {
  // init_status is static, so a failed library init is remembered and every later lookup fails the
  // same way without trying again.
  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) {
    return base::Errorf("lookup {}: resolver: {}", name, ares_strerror(init_status));
  }
  // A deadline already past fails before any channel is opened.
  if (steady() >= deadline) {
    return base::Errorf("lookup {}: i/o timeout", name);
  }

  ares_channel channel = nullptr;
  int rc = ares_init(&channel);
  if (rc != ARES_SUCCESS) return base::Errorf("lookup {}: resolver: {}", name, ares_strerror(rc));

  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike. If the callback has already run, the loop
  // below is skipped.
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAddrInfo, &lookup);

  while (!lookup.done) {
    auto now = steady();
    if (now >= deadline) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[nfds++] = pollfd{socks[i], events, 0};
    }
    // Example: with 2500 ms left, max_tv is {2, 500000}. ares_timeout returns the sooner of that
    // and c-ares's own next timeout. The +1 keeps poll from waking just before that timeout when
    // the microseconds are cut down to milliseconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    timeval max_tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    timeval tv{};
    timeval* tvp = ares_timeout(channel, &max_tv, &tv);
    int wait_ms = static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) + 1;
    int n = poll(fds, nfds, wait_ms);
    // EINTR goes round again; any other poll error leaves the loop, and the unfinished lookup
    // reports an i/o timeout.
    if (n < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < nfds; ++i) {
      // POLLERR and POLLHUP are passed on as readable, so c-ares reads the socket and sees the
      // error or the close.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
    if (n == 0) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts, retries
  }
  // Read before ares_destroy, whose callback sets done, so an unfinished lookup is still told
  // apart from a finished one.
  bool finished = lookup.done;
  ares_destroy(channel);  // runs the callback with ARES_EDESTRUCTION when unfinished

  if (!finished) return base::Errorf("lookup {}: i/o timeout", name);
  // Only these two statuses wrap ErrNoSuchHost; every other failure keeps c-ares's own text.
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENONAME) {
    return base::Error::Wrap(fmt::format("lookup {}: no such host", name), ErrNoSuchHost());
  }
  if (lookup.status != ARES_SUCCESS) {
    return base::Errorf("lookup {}: {}", name, ares_strerror(lookup.status));
  }
  return lookup.addrs;
}

}  // namespace tarnwick::agent
