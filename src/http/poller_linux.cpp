// The poller over epoll, its wake-up an eventfd registered under kWakeId.
// The event bits are epoll's own values and pass through as they are.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "http/poller.h"

namespace tarnwick::http::detail {

// These checks let Add, Modify and Wait pass the bits to and from epoll unconverted; any mismatch
// fails the build.
static_assert(kReadable == EPOLLIN && kWritable == EPOLLOUT && kError == EPOLLERR && kHangUp == EPOLLHUP);
static_assert(kPeerClosed == EPOLLRDHUP && kExclusive == EPOLLEXCLUSIVE && kOneShot == EPOLLONESHOT);

base::Result<std::unique_ptr<Poller>> Poller::New() {
  std::unique_ptr<Poller> p(new Poller());
  p->fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (p->fd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "epoll_create1");
  // EFD_NONBLOCK makes ClearWake's read fail at once with EAGAIN instead of blocking when no wake
  // is pending.
  p->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_fd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "eventfd");
  // Registered under kWakeId, a wake comes out of Wait as an ordinary event with that id.
  if (p->Add(p->wake_fd_, EPOLLIN, kWakeId) != 0) return base::Wrapf(base::Error::FromErrno(errno), "epoll_ctl");
  return p;
}

Poller::~Poller() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ >= 0) ::close(fd_);
}

int Poller::Add(int fd, uint32_t events, uint64_t id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev);
}

void Poller::Modify(int fd, uint32_t events, uint64_t id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::Remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Wake() {
  // Each write adds 1 to the eventfd counter, so several Wakes before a ClearWake show as one
  // readiness.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Poller::ClearWake() {
  // One read returns the whole counter and resets it to zero, clearing every Wake so far.
  uint64_t count;
  (void)!::read(wake_fd_, &count, sizeof count);
}

int Poller::Wait(int timeout_ms, Event* out, int max) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // At most kBatch events per call whatever `max` is; each id comes back from data.u64 as it was
  // given to Add or Modify.
  int n = ::epoll_wait(fd_, events, max < kBatch ? max : kBatch, timeout_ms);
  for (int i = 0; i < n; ++i) out[i] = {events[i].data.u64, events[i].events};
  return n;
}

}  // namespace tarnwick::http::detail
