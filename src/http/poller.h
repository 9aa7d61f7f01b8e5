// The readiness calls under the I/O threads' loops and the disconnect
// watcher: a set of sockets each registered under an id, a wait for the
// ready ones, and a wake-up any thread may send. One implementation per
// system, chosen by the build: poller_linux.cpp over epoll with an eventfd,
// poller_freebsd.cpp over kqueue with an EVFILT_USER event.
//
// The event bits are this layer's own. Their values are epoll's, so that on
// Linux they pass through unchanged; kqueue maps each of them:
//   kReadable    EPOLLIN       EVFILT_READ
//   kWritable    EPOLLOUT      EVFILT_WRITE
//   kPeerClosed  EPOLLRDHUP    EVFILT_READ with EV_EOF; asked without
//                              kReadable, EVFILT_READ with NOTE_LOWAT set
//                              past any buffer, so unread bytes do not wake
//   kHangUp      EPOLLHUP      EVFILT_WRITE with EV_EOF (told only)
//   kError       EPOLLERR      EV_EOF with a socket error in fflags (told only)
//   kOneShot     EPOLLONESHOT  EV_ONESHOT (asked only)
//   kExclusive   EPOLLEXCLUSIVE  (asked only) of the pollers watching one
//                socket, wake one; kqueue has no such thing and ignores it
//                (the server then accepts on one thread; see server.cpp)
//
// Threading: Wake from any thread; everything else from one thread at a
// time, except that Add and Remove may run while another thread is in Wait.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace tarnwick::http::detail {

inline constexpr uint32_t kReadable = 0x001;
inline constexpr uint32_t kWritable = 0x004;
inline constexpr uint32_t kError = 0x008;
inline constexpr uint32_t kHangUp = 0x010;
inline constexpr uint32_t kPeerClosed = 0x2000;
inline constexpr uint32_t kExclusive = 1u << 28;
inline constexpr uint32_t kOneShot = 1u << 30;

// Whether several pollers may watch one listener with kExclusive and be
// woken one at a time (epoll), or not (kqueue).
// kAddListenerFailed is the text that wraps a failure to watch a listener,
// named after the call that failed.
#if defined(__linux__)
inline constexpr bool kPollerWakesOne = true;
inline constexpr const char* kAddListenerFailed = "http: epoll_ctl";
#else
inline constexpr bool kPollerWakesOne = false;
inline constexpr const char* kAddListenerFailed = "http: kevent";
#endif

class Poller {
 public:
  // The id Wait reports for a Wake; registered ids must differ from it.
  static constexpr uint64_t kWakeId = 0;

  struct Event {
    uint64_t id;
    uint32_t events;
  };

  // Fails when the process is out of descriptors.
  static base::Result<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts watching `fd` for `events` under `id`. 0, or -1 with errno.
  int Add(int fd, uint32_t events, uint64_t id);
  // Changes the events watched on `fd` (added before).
  void Modify(int fd, uint32_t events, uint64_t id);
  // Stops watching `fd`; one not watched is let be.
  void Remove(int fd);
  // Any thread: makes a Wait (this one or the next) report kWakeId, until
  // ClearWake.
  void Wake();
  void ClearWake();
  // Waits at most `timeout_ms` (-1: without limit) for ready sockets or a
  // wake-up; fills `out` with at most `max` of them. Their number, or -1
  // with errno.
  int Wait(int timeout_ms, Event* out, int max);

 private:
  Poller() = default;
  int fd_ = -1;  // the epoll set or the kqueue
#if defined(__linux__)
  int wake_fd_ = -1;  // the eventfd
#endif
};

}  // namespace tarnwick::http::detail
