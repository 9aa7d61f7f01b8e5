// kqueue and kevent with the jail filter on the simulated host. A queue is
// an eventfd (so it is a real descriptor that close(2) ends) plus, in this
// process, its registrations and the sequence number of the last note it
// has read from the state directory's event log. Every state change of any
// process appends its notes to that log, so a queue here sees what jailsim
// or another agent does.
//
// Waiting polls the log every 10 ms, without holding the queue, so that
// another thread may trigger a user event meanwhile. While waiting the
// queue also reaps ended jail processes about every 200 ms, so a jail that
// loses its last process is removed (and its note posted) without anyone
// else calling.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "base/file.h"
#include "sim/host.h"

namespace tarnwick::sim {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr int kReapEvery = 20;  // polls
constexpr size_t kLogMax = 4 * 1024 * 1024;

bool ParseEvent(std::string_view line, EventRec& e) {
  int64_t v[4];
  for (int i = 0; i < 4; ++i) {
    size_t sp = line.find(' ');
    std::string_view f = line.substr(0, sp);
    auto r = std::from_chars(f.data(), f.data() + f.size(), v[i]);
    if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size()) return false;
    if (i < 3 && sp == std::string_view::npos) return false;
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  }
  e.seq = v[0];
  e.jid = static_cast<int>(v[1]);
  e.note = static_cast<uint32_t>(v[2]);
  e.data = v[3];
  return true;
}

// An event that reports a failure: FB_EV_ERROR with the errno in data.
platform::kevent ErrorEvent(uintptr_t ident, int err, void* udata) {
  platform::kevent ev;
  ev.ident = ident;
  ev.filter = platform::FB_EVFILT_JAIL;
  ev.flags = platform::FB_EV_ERROR;
  ev.data = err;
  ev.udata = udata;
  return ev;
}

}  // namespace

struct SimKqueue::Queue {
  struct Reg {
    uint32_t want = 0;
    uint16_t flags = 0;  // as delivered: FB_EV_CLEAR, FB_EV_ONESHOT, ...
    bool enabled = true;
    uint32_t pending = 0;
    int64_t data = 0;
    bool eof = false;
    void* udata = nullptr;
  };
  // A registration of the user filter: triggered from any thread.
  struct User {
    uint16_t flags = 0;
    bool pending = false;
    void* udata = nullptr;
  };
  std::mutex mu;
  int64_t seen = 0;
  bool lost = false;
  std::map<uintptr_t, Reg> regs;
  std::map<uintptr_t, User> users;
  // The log as last read whole: unchanged, it holds nothing new.
  ino_t log_ino = 0;
  off_t log_size = -1;

  // Reads the notes after `seen` up to `limit` (all when negative).
  void Consume(const std::string& path, int64_t limit) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return;
    if (limit < 0 && sb.st_ino == log_ino && sb.st_size == log_size) return;
    auto text = base::ReadFile(path, kLogMax);
    if (!text.ok()) return;
    std::string_view rest = *text;
    bool first = true;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // a line still being written
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      EventRec e;
      if (!ParseEvent(line, e)) continue;
      if (first) {
        // The log was cut back past notes this queue had not read yet.
        if (e.seq > seen + 1) lost = true;
        first = false;
      }
      if (e.seq <= seen) continue;
      if (limit >= 0 && e.seq > limit) {
        log_size = -1;  // read the rest next time
        return;
      }
      Apply(e);
      seen = e.seq;
    }
    log_ino = sb.st_ino;
    log_size = static_cast<off_t>(text->size()) == sb.st_size ? sb.st_size : -1;
  }

  // Folds a note into its registration as the kernel does: only requested
  // notes accumulate; a second CHILD or ATTACH before the first was read
  // sets FB_NOTE_JAIL_MULTI and its data becomes 0 until read. The jail's
  // removal ends the registration: with FB_EV_EOF and FB_EV_ONESHOT when a note
  // is pending to deliver, else silently.
  void Apply(const EventRec& e) {
    auto it = regs.find(static_cast<uintptr_t>(e.jid));
    if (it == regs.end() || !it->second.enabled) return;
    Reg& r = it->second;
    if (r.want & e.note) {
      if (e.note == platform::FB_NOTE_JAIL_CHILD || e.note == platform::FB_NOTE_JAIL_ATTACH) {
        if (r.pending & platform::FB_NOTE_JAIL_MULTI) {
          // Stays 0 until read.
        } else if (r.data != 0) {
          r.pending |= platform::FB_NOTE_JAIL_MULTI;
          r.data = 0;
        } else {
          r.data = e.data;
        }
      }
      r.pending |= e.note;
    }
    if (e.note == platform::FB_NOTE_JAIL_REMOVE) {
      if (r.pending == 0) {
        regs.erase(it);
        return;
      }
      r.eof = true;
    }
  }

  int Collect(struct platform::kevent* out, int room) {
    int n = 0;
    for (auto it = users.begin(); it != users.end() && n < room;) {
      User& u = it->second;
      if (!u.pending) {
        ++it;
        continue;
      }
      platform::kevent ev;
      ev.ident = it->first;
      ev.filter = platform::FB_EVFILT_USER;
      ev.flags = u.flags;
      ev.udata = u.udata;
      out[n++] = ev;
      if (u.flags & platform::FB_EV_ONESHOT) {
        it = users.erase(it);
        continue;
      }
      if (u.flags & platform::FB_EV_CLEAR) u.pending = false;
      ++it;
    }
    if (lost && n < room) {
      uintptr_t ident = regs.count(0) ? 0 : (regs.empty() ? 0 : regs.begin()->first);
      out[n++] = ErrorEvent(ident, EOVERFLOW, nullptr);
      lost = false;
    }
    for (auto it = regs.begin(); it != regs.end() && n < room;) {
      Reg& r = it->second;
      if (!r.enabled || r.pending == 0) {
        ++it;
        continue;
      }
      platform::kevent ev;
      ev.ident = it->first;
      ev.filter = platform::FB_EVFILT_JAIL;
      ev.flags =
          static_cast<uint16_t>(r.flags | (r.eof ? platform::FB_EV_EOF | platform::FB_EV_ONESHOT : 0));
      ev.fflags = r.pending;
      ev.data = r.data;
      ev.udata = r.udata;
      out[n++] = ev;
      if (r.eof || (r.flags & platform::FB_EV_ONESHOT)) {
        it = regs.erase(it);
        continue;
      }
      r.pending = 0;
      r.data = 0;
      ++it;
    }
    return n;
  }
};

namespace {

// A change of the user filter: registers, deletes or triggers `c.ident`;
// 0 or the errno.
int UserChange(SimKqueue::Queue& q, const struct platform::kevent& c) {
  auto it = q.users.find(c.ident);
  if (c.flags & platform::FB_EV_ADD) {
    it = q.users.try_emplace(c.ident).first;
    it->second.flags = c.flags & (platform::FB_EV_CLEAR | platform::FB_EV_ONESHOT);
    it->second.udata = c.udata;
  } else if (c.flags & platform::FB_EV_DELETE) {
    if (it == q.users.end()) return ENOENT;
    q.users.erase(it);
    return 0;
  }
  if (c.fflags & platform::FB_NOTE_TRIGGER) {
    if (it == q.users.end()) return ENOENT;
    it->second.pending = true;
  }
  return 0;
}

}  // namespace

SimKqueue::SimKqueue(Store& store) : store_(store) {}
SimKqueue::~SimKqueue() = default;

std::shared_ptr<SimKqueue::Queue> SimKqueue::Find(int kq) {
  if (kq < 0 || ::fcntl(kq, F_GETFD) == -1) return nullptr;
  std::lock_guard<std::mutex> guard(mu_);
  for (auto& [fd, q] : queues_) {
    if (fd == kq) return q;
  }
  return nullptr;
}

int SimKqueue::kqueue() {
  if (int err = Injected(store_, "kqueue")) {
    errno = err;
    return -1;
  }
  int64_t seq = 0;
  base::Error e = store_.Read([&](const State& s) { seq = s.seq; });
  if (e) return StoreFailure(e, false);
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  auto q = std::make_shared<Queue>();
  q->seen = seq;
  std::lock_guard<std::mutex> guard(mu_);
  // A descriptor number closed and handed out again starts a new queue.
  std::erase_if(queues_, [fd](const auto& entry) { return entry.first == fd; });
  queues_.emplace_back(fd, std::move(q));
  return fd;
}

int SimKqueue::kevent(int kq, const struct platform::kevent* changelist, int nchanges,
                      struct platform::kevent* eventlist, int nevents,
                      const struct timespec* timeout) {
  if (nchanges < 0 || nevents < 0 || (nchanges > 0 && !changelist) ||
      (nevents > 0 && !eventlist)) {
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<Queue> q = Find(kq);
  if (!q) {
    errno = EBADF;
    return -1;
  }
  std::unique_lock<std::mutex> qguard(q->mu);
  const std::string log = store_.events_path();
  int n = 0;
  for (int i = 0; i < nchanges; ++i) {
    const struct platform::kevent& c = changelist[i];
    int err = 0;
    if (c.filter == platform::FB_EVFILT_USER) {
      err = UserChange(*q, c);
    } else if (c.filter != platform::FB_EVFILT_JAIL) {
      err = EINVAL;
    } else if (c.flags & platform::FB_EV_ADD) {
      bool exists = false;
      bool filter = true;
      int64_t seq = 0;
      err = Injected(store_, "kevent", std::to_string(c.ident));
      // A change, so that the notes of jails whose processes have ended are
      // posted before the registration's starting point is taken.
      base::Error e = store_.Update([&](State& s) {
        if (err) return;
        filter = s.jail_events;
        exists = c.ident == 0 || s.LiveByJid(static_cast<int>(c.ident)) != nullptr;
        seq = s.seq;
      });
      if (e) err = base::ErrnoOf(e) ? base::ErrnoOf(e) : EIO;
      // A kernel without the filter (FreeBSD 13, 14) knows no such filter.
      if (!err && !filter) err = EINVAL;
      if (!err && !exists) err = ENOENT;
      if (!err) {
        // Notes up to this moment belong to before the registration.
        q->Consume(log, seq);
        Queue::Reg& r = q->regs[c.ident];
        r.want = c.fflags;
        // The filter forces FB_EV_CLEAR on.
        r.flags = (c.flags & ~(platform::FB_EV_ADD | platform::FB_EV_DELETE | platform::FB_EV_ENABLE |
                               platform::FB_EV_DISABLE | platform::FB_EV_RECEIPT)) |
                  platform::FB_EV_CLEAR;
        r.udata = c.udata;
        if (c.flags & platform::FB_EV_DISABLE) r.enabled = false;
        if (c.flags & platform::FB_EV_ENABLE) r.enabled = true;
      }
    } else if (c.flags & platform::FB_EV_DELETE) {
      if (q->regs.erase(c.ident) == 0) err = ENOENT;
    } else if (c.flags & (platform::FB_EV_ENABLE | platform::FB_EV_DISABLE)) {
      auto it = q->regs.find(c.ident);
      if (it == q->regs.end()) {
        err = ENOENT;
      } else {
        it->second.enabled = (c.flags & platform::FB_EV_ENABLE) != 0;
      }
    }
    if (err || (c.flags & platform::FB_EV_RECEIPT)) {
      if (n < nevents) {
        eventlist[n++] = ErrorEvent(c.ident, err, c.udata);
      } else if (err) {
        errno = err;
        return -1;
      }
    }
  }
  if (n > 0) return n;
  if (nevents == 0) return 0;

  if (int err = Injected(store_, "kevent", "wait")) {
    errno = err;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) +
               std::chrono::nanoseconds(timeout->tv_nsec);
  }
  for (int polls = 0;; ++polls) {
    if (polls > 0 && polls % kReapEvery == 0) {
      // Reaping runs inside every update; an empty one is enough.
      (void)store_.Update([](State&) {});
    }
    q->Consume(log, -1);
    n = q->Collect(eventlist, nevents);
    if (n > 0) return n;
    if (deadline && Clock::now() >= *deadline) return 0;
    auto wait = kPollInterval;
    if (deadline) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                *deadline - Clock::now()) + std::chrono::milliseconds(1));
    }
    // Open while it sleeps, so another thread can trigger a user event.
    qguard.unlock();
    std::this_thread::sleep_for(wait);
    qguard.lock();
  }
}

}  // namespace tarnwick::sim
