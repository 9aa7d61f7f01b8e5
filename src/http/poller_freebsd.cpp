// The poller over kqueue, its wake-up an EVFILT_USER event under kWakeId.
// A socket's events are two filters, EVFILT_READ and EVFILT_WRITE, each
// added or deleted as the events asked for change; the mapping of the bits
// is in poller.h. Changes are sent with EV_RECEIPT, so that every one is
// applied and none takes a pending event out of the queue; deleting a
// filter that is not there (ENOENT) is no failure.
#include <sys/types.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "http/poller.h"

namespace tarnwick::http::detail {
namespace {

// The two filter changes that make `fd` watched for `events` (deleting the
// filters not asked for).
int Changes(int fd, uint32_t events, uint64_t id, struct kevent (&out)[2]) {
  const u_short once = (events & kOneShot) ? EV_ONESHOT : 0;
  void* udata = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  if (events & kReadable) {
    EV_SET(&out[0], fd, EVFILT_READ, EV_ADD | EV_ENABLE | EV_RECEIPT | once, 0, 0, udata);
  } else if (events & kPeerClosed) {
    // The peer's end of stream only: a low-water mark no buffer reaches.
    EV_SET(&out[0], fd, EVFILT_READ, EV_ADD | EV_ENABLE | EV_RECEIPT | once, NOTE_LOWAT, INT_MAX, udata);
  } else {
    EV_SET(&out[0], fd, EVFILT_READ, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
  }
  if (events & kWritable) {
    EV_SET(&out[1], fd, EVFILT_WRITE, EV_ADD | EV_ENABLE | EV_RECEIPT | once, 0, 0, udata);
  } else {
    EV_SET(&out[1], fd, EVFILT_WRITE, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
  }
  return 2;
}

// Applies `n` changes; 0, or -1 with errno of the first that failed other
// than a delete of a filter not there.
int Apply(int kq, struct kevent* changes, int n) {
  struct kevent results[2];
  int got = ::kevent(kq, changes, n, results, n, nullptr);
  if (got < 0) return -1;
  for (int i = 0; i < got; ++i) {
    if ((results[i].flags & EV_ERROR) && results[i].data != 0 && results[i].data != ENOENT) {
      errno = static_cast<int>(results[i].data);
      return -1;
    }
  }
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<Poller>> Poller::New() {
  std::unique_ptr<Poller> p(new Poller());
  p->fd_ = ::kqueuex(KQUEUE_CLOEXEC);
  if (p->fd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "kqueue");
  struct kevent wake;
  EV_SET(&wake, 0, EVFILT_USER, EV_ADD | EV_CLEAR | EV_RECEIPT, 0, 0, nullptr);
  if (Apply(p->fd_, &wake, 1) != 0) return base::Wrapf(base::Error::FromErrno(errno), "kevent");
  return p;
}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

int Poller::Add(int fd, uint32_t events, uint64_t id) {
  struct kevent changes[2];
  return Apply(fd_, changes, Changes(fd, events, id, changes));
}

void Poller::Modify(int fd, uint32_t events, uint64_t id) { (void)Add(fd, events, id); }

void Poller::Remove(int fd) {
  struct kevent changes[2];
  (void)Apply(fd_, changes, Changes(fd, 0, 0, changes));
}

void Poller::Wake() {
  struct kevent wake;
  EV_SET(&wake, 0, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  (void)::kevent(fd_, &wake, 1, nullptr, 0, nullptr);
}

// EV_CLEAR resets the wake-up as Wait reports it.
void Poller::ClearWake() {}

int Poller::Wait(int timeout_ms, Event* out, int max) {
  constexpr int kBatch = 256;
  struct kevent events[kBatch];
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  int n = ::kevent(fd_, nullptr, 0, events, max < kBatch ? max : kBatch, timeout_ms < 0 ? nullptr : &limit);
  for (int i = 0; i < n; ++i) {
    const struct kevent& ev = events[i];
    uint32_t bits = 0;
    if (ev.filter == EVFILT_READ) {
      bits = kReadable;
      if (ev.flags & EV_EOF) bits |= kPeerClosed | (ev.fflags != 0 ? kError : 0);
    } else if (ev.filter == EVFILT_WRITE) {
      bits = kWritable;
      if (ev.flags & EV_EOF) bits |= kHangUp | (ev.fflags != 0 ? kError : 0);
    }
    out[i] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ev.udata)), bits};
  }
  return n;
}

}  // namespace tarnwick::http::detail
