// kqueue(2) and kevent(2) with the jail event filter, in FreeBSD's shapes.
// Only FB_EVFILT_JAIL and FB_EVFILT_USER (below) are offered; any other
// filter is refused with EINVAL.
//
// Jail notes, per registration (ident = jail id, 0 = the host):
//   FB_NOTE_JAIL_CHILD   a child jail was created; data = its jail id.
//   FB_NOTE_JAIL_SET     the jail's parameters were changed.
//   FB_NOTE_JAIL_ATTACH  a process entered the jail; data = its process id.
//   FB_NOTE_JAIL_REMOVE  the jail was removed.
// FB_EV_CLEAR is always on: the requested notes of one ident accumulate
// (bitwise or) until the next delivery and are then reset. A second CHILD
// or ATTACH before the first was delivered adds FB_NOTE_JAIL_MULTI and data
// is then 0. The jail's removal ends the registration: its last event has
// FB_EV_EOF and FB_EV_ONESHOT (dropped silently when no requested note is
// pending). A change that fails is reported as an event with FB_EV_ERROR and
// data = errno when the event list has room, else the call fails with that
// errno (ENOENT: no such jail, or a dying one; EINVAL: a kernel without
// the jail filter, as FreeBSD 13 and 14).
//
// One more filter is offered, FB_EVFILT_USER, for waking a waiting kevent
// from another thread: a registration (FB_EV_ADD, with FB_EV_CLEAR) of an
// ident of one's choosing, then a change of that ident with
// FB_NOTE_TRIGGER in fflags delivers one event of that filter and ident.
//
// The queue is a descriptor: it is closed with close(2).
#pragma once

#include <cstdint>
#include <ctime>

namespace tarnwick::platform {

inline constexpr int16_t FB_EVFILT_JAIL = -14;
inline constexpr int16_t FB_EVFILT_USER = -11;

inline constexpr uint16_t FB_EV_ADD = 0x0001;
inline constexpr uint16_t FB_EV_DELETE = 0x0002;
inline constexpr uint16_t FB_EV_ENABLE = 0x0004;
inline constexpr uint16_t FB_EV_DISABLE = 0x0008;
inline constexpr uint16_t FB_EV_ONESHOT = 0x0010;
inline constexpr uint16_t FB_EV_CLEAR = 0x0020;
inline constexpr uint16_t FB_EV_RECEIPT = 0x0040;
inline constexpr uint16_t FB_EV_ERROR = 0x4000;
inline constexpr uint16_t FB_EV_EOF = 0x8000;

inline constexpr uint32_t FB_NOTE_JAIL_CHILD = 0x80000000;
inline constexpr uint32_t FB_NOTE_JAIL_SET = 0x40000000;
inline constexpr uint32_t FB_NOTE_JAIL_ATTACH = 0x20000000;
inline constexpr uint32_t FB_NOTE_JAIL_REMOVE = 0x10000000;
inline constexpr uint32_t FB_NOTE_JAIL_MULTI = 0x08000000;

inline constexpr uint32_t FB_NOTE_TRIGGER = 0x01000000;

struct kevent {
  uintptr_t ident = 0;
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;
  int64_t data = 0;
  void* udata = nullptr;
  uint64_t ext[4] = {0, 0, 0, 0};
};

class Kqueue {
 public:
  virtual ~Kqueue() = default;

  // A new, empty queue: a descriptor (close-on-exec), or -1 with errno.
  virtual int kqueue() = 0;

  // Applies `nchanges` changes, then waits up to `timeout` (null: without
  // limit; zero: not at all) for events and stores at most `nevents` of
  // them. Returns the number stored (0 on time-out), or -1 with errno:
  // EBADF (not a queue), EINVAL, ENOENT (see above), EINTR.
  virtual int kevent(int kq, const struct kevent* changelist, int nchanges,
                     struct kevent* eventlist, int nevents, const struct timespec* timeout) = 0;
};

}  // namespace tarnwick::platform
