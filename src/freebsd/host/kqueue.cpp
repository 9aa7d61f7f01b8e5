// The seam's kqueue(2) and kevent(2). The jail filter is FreeBSD's only
// where the system's headers define it (after 14); there the records go to
// the kernel as they are (the user filter that wakes a waiting kevent
// too). FreeBSD 13.4's headers do not, and its kernel knows no filter -14:
// every change is refused with EINVAL as that kernel refuses it, so
// jail.watch answers that watching is not available, as on the simulated
// host with jail events off (the watcher never reaches its wait there).
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>

#include <cerrno>
#include <vector>

#include "freebsd/host/host.h"
#include "freebsd/records.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_EV_ADD == EV_ADD && platform::FB_EV_DELETE == EV_DELETE &&
              platform::FB_EV_ENABLE == EV_ENABLE && platform::FB_EV_DISABLE == EV_DISABLE &&
              platform::FB_EV_ONESHOT == EV_ONESHOT && platform::FB_EV_CLEAR == EV_CLEAR &&
              platform::FB_EV_RECEIPT == EV_RECEIPT && platform::FB_EV_ERROR == EV_ERROR &&
              platform::FB_EV_EOF == EV_EOF);
static_assert(platform::FB_EVFILT_USER == EVFILT_USER && platform::FB_NOTE_TRIGGER == NOTE_TRIGGER);
#ifdef EVFILT_JAIL
static_assert(platform::FB_EVFILT_JAIL == EVFILT_JAIL && platform::FB_NOTE_JAIL_CHILD == NOTE_JAIL_CHILD &&
              platform::FB_NOTE_JAIL_SET == NOTE_JAIL_SET && platform::FB_NOTE_JAIL_ATTACH == NOTE_JAIL_ATTACH &&
              platform::FB_NOTE_JAIL_REMOVE == NOTE_JAIL_REMOVE && platform::FB_NOTE_JAIL_MULTI == NOTE_JAIL_MULTI);
#endif

class FreeBsdKqueue : public platform::Kqueue {
 public:
  int kqueue() override { return ::kqueuex(KQUEUE_CLOEXEC); }

  int kevent(int kq, const platform::kevent* changelist, int nchanges, platform::kevent* eventlist, int nevents,
             const struct timespec* timeout) override {
    if (nchanges < 0 || nevents < 0) {
      errno = EINVAL;
      return -1;
    }
#ifndef EVFILT_JAIL
    if (nchanges > 0) return RefuseChanges(changelist, nchanges, eventlist, nevents);
#endif
    std::vector<struct ::kevent> changes(static_cast<size_t>(nchanges));
    for (int i = 0; i < nchanges; ++i) changes[static_cast<size_t>(i)] = ToSystemKevent<struct ::kevent>(changelist[i]);
    std::vector<struct ::kevent> events(static_cast<size_t>(nevents));
    int n = ::kevent(kq, changes.data(), nchanges, events.data(), nevents, timeout);
    for (int i = 0; i < n; ++i) eventlist[i] = FromSystemKevent(events[static_cast<size_t>(i)]);
    return n;
  }
};

}  // namespace

std::unique_ptr<platform::Kqueue> NewKqueue() { return std::make_unique<FreeBsdKqueue>(); }

}  // namespace tarnwick::freebsd
