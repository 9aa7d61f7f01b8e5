#include "watch/kernel.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "base/file.h"

namespace tarnwick::watch {

const base::Error& ErrJailNotesUnsupported() {
  static const base::Error err = base::Error::New("jail notes (EVFILT_JAIL) are not available on this platform");
  return err;
}

namespace {

using platform::FB_EV_ERROR;
using platform::FB_EV_EOF;
using platform::FB_NOTE_JAIL_ATTACH;
using platform::FB_NOTE_JAIL_CHILD;
using platform::FB_NOTE_JAIL_MULTI;
using platform::FB_NOTE_JAIL_REMOVE;
using platform::FB_NOTE_JAIL_SET;

// An error that wraps `ErrJailNotesUnsupported` (text "<its text>: <err>")
// when `err`'s chain holds EINVAL, ENOSYS or EPERM: the answers of a kernel
// that cannot watch jails. Otherwise `err` unchanged.
base::Error ChildWatchError(const base::Error& err) {
  if (base::IsErrno(err, EINVAL) || base::IsErrno(err, ENOSYS) || base::IsErrno(err, EPERM)) {
    return base::Error::Wrap(fmt::format("{}: {}", ErrJailNotesUnsupported().message(), err.message()),
                             ErrJailNotesUnsupported());
  }
  return err;
}

Event Note(Kind kind, int64_t jid = 0) {
  Event e;
  e.kind = kind;
  e.jid = jid;
  return e;
}

// One run's queue and what it works with.
class RunState {
 public:
  RunState(platform::Kqueue& kq, int fd, Ring& ring, const Kernel& kernel)
      : kq_(kq), fd_(fd), ring_(ring), kernel_(kernel) {}

  // Adds (or renews) the registration of `ident` for `notes`: the notes
  // accumulate and are reset at each delivery. The kernel's error, if any.
  base::Error Register(int64_t ident, uint32_t notes) {
    platform::kevent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = platform::FB_EVFILT_JAIL;
    change.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
    change.fflags = notes;
    // No event list: a refused change comes back as -1 and errno.
    if (kq_.kevent(fd_, &change, 1, nullptr, 0, nullptr) < 0) return base::Error::FromErrno(errno);
    return {};
  }

  base::Error WatchOne(int64_t jid) {
    base::Error err = Register(jid, kJailNotes);
    if (!err) return {};
    if (base::IsErrno(err, ENOENT)) {
      // Gone before it could be watched: clients must look again.
      ring_.Append(Note(Kind::Unsure));
      return {};
    }
    return ChildWatchError(base::Wrapf(err, "watching jail {}", jid));
  }

  // Lists the jails until a pass finds none it has not watched yet, and
  // watches each new one.
  base::Error Rescan() {
    std::set<int64_t> seen;
    for (int pass = 0; pass < kRescanPasses; ++pass) {
      base::Result<std::vector<int64_t>> jids =
          kernel_.jids ? kernel_.jids() : base::Result<std::vector<int64_t>>(base::Error::New("no jail lister"));
      if (!jids) return base::Wrapf(jids.error(), "listing jails to watch");
      bool watched_new = false;
      for (int64_t jid : *jids) {
        if (!seen.insert(jid).second) continue;
        watched_new = true;
        if (base::Error err = WatchOne(jid)) return err;
      }
      if (!watched_new) return {};
    }
    return base::Errorf("listing jails to watch: they kept changing through {} passes", kRescanPasses);
  }

  base::Error Apply(Reaction reaction) {
    if (!reaction.watch.empty()) reaction.resync = true;
    for (int64_t jid : reaction.watch) {
      if (base::Error err = WatchOne(jid)) return err;
    }
    for (Event& e : reaction.events) {
      if (reaction.resync && e.kind == Kind::Unsure) continue;
      ring_.Append(std::move(e));
    }
    if (reaction.resync) {
      if (base::Error err = Rescan()) return err;
      ring_.Append(Note(Kind::Unsure));
    }
    return {};
  }

  base::Error Loop(const std::shared_ptr<base::Context>& ctx) {
    platform::kevent notes[kNotesPerWait];
    const struct timespec timeout{kNoteWaitTimeout.count(), 0};
    while (!(ctx && ctx->Done())) {
      int n = kq_.kevent(fd_, nullptr, 0, notes, kNotesPerWait, &timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Wrapf(base::Error::FromErrno(errno), "kevent");
      }
      for (int i = 0; i < n; ++i) {
        const platform::kevent& note = notes[i];
        if (note.filter == platform::FB_EVFILT_USER) continue;  // the wake-up: the loop looks at ctx
        if (base::Error err = Apply(React(note.ident, note.flags, note.fflags, note.data))) return err;
      }
    }
    return {};
  }

 private:
  platform::Kqueue& kq_;
  const int fd_;
  Ring& ring_;
  const Kernel& kernel_;
};

}  // namespace

Reaction React(uintptr_t ident, uint16_t flags, uint32_t fflags, int64_t data) {
  Reaction r;
  if (flags & FB_EV_ERROR) {
    r.events.push_back(Note(Kind::Unsure));
    r.resync = true;
    return r;
  }
  if (fflags & FB_NOTE_JAIL_CHILD) {
    if ((fflags & FB_NOTE_JAIL_MULTI) || data <= 0) {
      // Folded notes do not name the child.
      r.events.push_back(Note(Kind::Unsure));
      r.resync = true;
    } else {
      r.events.push_back(Note(Kind::Created, data));
      r.watch.push_back(data);
    }
  }
  if (ident == 0) return r;  // the host's registration reports children only
  const auto jid = static_cast<int64_t>(ident);
  if ((fflags & FB_NOTE_JAIL_REMOVE) || (flags & FB_EV_EOF)) {
    r.events.push_back(Note(Kind::Removed, jid));
  } else if (fflags & (FB_NOTE_JAIL_SET | FB_NOTE_JAIL_ATTACH)) {
    r.events.push_back(Note(Kind::Changed, jid));
  }
  return r;
}

base::Error Kernel::Run(const std::shared_ptr<base::Context>& ctx, Ring& ring,
                        const std::function<void()>& started) {
  platform::Kqueue& kq = *kqueue;
  int fd = kq.kqueue();
  if (fd < 0) return base::Wrapf(base::Error::FromErrno(errno), "kqueue");
  base::UniqueFd queue(fd);  // closed however the run ends

  RunState run(kq, fd, ring, *this);
  if (base::Error err = run.Register(0, kHostNotes)) {
    return ChildWatchError(base::Wrapf(err, "watching this jail's children"));
  }
  // The end of `ctx` wakes the wait at once (a user event on the queue)
  // rather than at its next time-out, so a stopping agent is not held up.
  // The wake-up may come from any thread, at any time: it reaches the
  // queue only while the run still has it open.
  struct Waker {
    std::mutex mu;
    platform::Kqueue* kq = nullptr;
    int fd = -1;  // -1 once the run ended
  };
  auto waker = std::make_shared<Waker>();
  waker->kq = &kq;
  waker->fd = fd;
  struct CloseWaker {
    std::shared_ptr<Waker> w;
    ~CloseWaker() {
      std::lock_guard lock(w->mu);
      w->fd = -1;
    }
  } close_waker{waker};  // destroyed before `queue` closes the descriptor
  if (ctx) {
    platform::kevent wake;
    wake.ident = kWakeIdent;
    wake.filter = platform::FB_EVFILT_USER;
    wake.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
    // Without it the wait still ends, at its time-out.
    if (kq.kevent(fd, &wake, 1, nullptr, 0, nullptr) == 0) {
      ctx->OnCancel([waker] {
        std::lock_guard lock(waker->mu);
        if (waker->fd < 0) return;
        platform::kevent trigger;
        trigger.ident = kWakeIdent;
        trigger.filter = platform::FB_EVFILT_USER;
        trigger.fflags = platform::FB_NOTE_TRIGGER;
        (void)waker->kq->kevent(waker->fd, &trigger, 1, nullptr, 0, nullptr);
      });
    }
  }
  if (base::Error err = run.Rescan()) return err;
  if (started) started();
  ring.Append(Note(Kind::Unsure));
  return run.Loop(ctx);
}

}  // namespace tarnwick::watch
