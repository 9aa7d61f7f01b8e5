/*
 * Keeps one epoll set and one thread for all watched connections. Watch registers a connection's
 * descriptor one-shot under its id and stores its stream and callback in entries_, guarded by mu_.
 * Run wakes on each readiness event, asks the stream what is waiting, and then removes the watch,
 * re-arms it or fires the callback. An eventfd registered under id 0 lets the destructor stop the
 * thread.
 */
#include "http/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarnwick::http::detail {

namespace {
// The id under which the wake-up descriptor is registered; connection ids
// start at 1.
constexpr uint64_t kWakeId = 0;
}  // namespace

base::Result<std::unique_ptr<DisconnectWatcher>> DisconnectWatcher::Start() {
  std::unique_ptr<DisconnectWatcher> w(new DisconnectWatcher());
  w->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  // On a failure here the partly built watcher is destroyed with no thread started, so its
  // destructor only closes the descriptors opened so far.
  if (w->epfd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "epoll_create1");
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(w->epfd_, EPOLL_CTL_ADD, w->wake_fd_, &ev) != 0) {
    return base::Wrapf(base::Error::FromErrno(errno), "epoll_ctl");
  }
  DisconnectWatcher* raw = w.get();
  // The thread holds a raw pointer; the destructor joins it before any member is destroyed, so the
  // pointer is valid for every use.
  w->thread_ = std::thread([raw] { raw->Run(); });
  return w;
}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void DisconnectWatcher::Watch(uint64_t id, Stream* stream, std::function<void()> on_closed) {
  std::lock_guard lock(mu_);
  entries_[id] = Entry{stream, std::move(on_closed)};
  epoll_event ev{};
  // With EPOLLONESHOT the descriptor reports once and then stays silent until re-armed, so bytes
  // left unread do not report again and again.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  // If the descriptor cannot be added, the entry is dropped and on_closed never runs.
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, stream->fd(), &ev) != 0) entries_.erase(id);
}

void DisconnectWatcher::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // An id already ended by Run or by an earlier Unwatch is ignored.
  if (it != entries_.end()) RemoveLocked(id, it->second.stream->fd());
}

void DisconnectWatcher::RemoveLocked(uint64_t id, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  entries_.erase(id);
}

void DisconnectWatcher::Run() {
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Callbacks are collected under the lock and run after it is released, so a callback may call
    // Watch or Unwatch without deadlock.
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        // The wake-up ends the thread at once, leaving the rest of this batch unhandled.
        if (id == kWakeId) return;
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // unwatched meanwhile
        Stream* stream = it->second.stream;
        switch (stream->PeekState()) {
          case Stream::Peek::kClosed:
            fire.push_back(std::move(it->second.on_closed));
            RemoveLocked(id, stream->fd());
            break;
          case Stream::Peek::kData:
            // The next request is already arriving: leave it for the
            // connection and stop watching.
            RemoveLocked(id, stream->fd());
            break;
          case Stream::Peek::kNothing: {
            // Part of a TLS record: look again when more arrives.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = id;
            ::epoll_ctl(epfd_, EPOLL_CTL_MOD, stream->fd(), &ev);
            break;
          }
        }
      }
    }
    for (auto& fn : fire) fn();
  }
}

}  // namespace tarnwick::http::detail
