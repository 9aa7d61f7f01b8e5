// The locked store of the simulated host: the read-change-write cycle under
// the directory's lock, the cache of the last state seen and the event log.
// See store.h.
#include "platform/sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/file.h"
#include "platform/sim/reaping.h"
#include "platform/sim/state_text.h"

namespace tarnwick::platform::sim {
namespace {

// The event log is cut back to its newest half once it grows past this, so
// it stays small however long the host runs; a queue that falls behind by
// more than that learns it through an error event.
constexpr off_t kEventLogMax = 256 * 1024;
// The state file is read whole; a file beyond this is refused, not loaded.
constexpr size_t kStateMax = 64 * 1024 * 1024;

// Readers of this process share it, a change holds it alone.
std::shared_mutex& ProcessMutex() {
  static std::shared_mutex mu;
  return mu;
}

// The identity of the state file as stat(2) shows it; `exists` is false
// when there is none (a host never written).
struct FileKey {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime_sec = 0;
  long mtime_nsec = 0;

  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey KeyOf(const struct stat& sb) {
  return FileKey{true, sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
}

// Puts the jails in jail id order, the order the kernel's look-ups walk (a
// state file edited by hand, or a change that appended a jail, may hold
// them otherwise). Costs one pass when they are in order already.
void SortJails(State& s) {
  auto by_jid = [](const JailRec& a, const JailRec& b) { return a.jid < b.jid; };
  if (!std::is_sorted(s.jails.begin(), s.jails.end(), by_jid)) {
    std::stable_sort(s.jails.begin(), s.jails.end(), by_jid);
  }
}

// Holds the directory's lock file locked for its life.
class FileLock {
 public:
  FileLock(const std::string& dir, bool exclusive) {
    if (base::Error e = base::MkdirAll(dir, 0700)) {
      err_ = e;
      return;
    }
    std::string path = dir + "/lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) {
      err_ = base::Error::PathErrno("open", path, errno);
      return;
    }
    while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      err_ = base::Error::PathErrno("flock", path, errno);
      return;
    }
  }
  const base::Error& error() const { return err_; }

 private:
  base::UniqueFd fd_;  // closing it releases the lock
  base::Error err_;
};

base::Error AppendEvents(const std::string& dir, const std::vector<EventRec>& events) {
  if (events.empty()) return {};
  std::string path = dir + "/events";
  std::string text;
  for (const EventRec& e : events) {
    text += std::to_string(e.seq) + ' ' + std::to_string(e.jid) + ' ' + std::to_string(e.note) +
            ' ' + std::to_string(e.data) + '\n';
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > kEventLogMax) {
    // Keep the newer half: readers notice the new file by its inode and
    // the gap, if they had not read that far, by the first sequence number.
    auto old = base::ReadFile(path, static_cast<size_t>(sb.st_size) * 2);
    if (old.ok()) {
      std::string_view keep = *old;
      keep.remove_prefix(keep.size() / 2);
      size_t nl = keep.find('\n');
      keep = nl == std::string_view::npos ? std::string_view{} : keep.substr(nl + 1);
      if (base::Error e = base::WriteFileAtomic(path, std::string(keep) + text)) return e;
      return {};
    }
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Error::PathErrno("open", path, errno);
  if (base::Error e = base::WriteAll(fd.get(), text)) return base::Wrapf(e, "write {}", path);
  return {};
}

}  // namespace

std::string Store::DirFor(std::string_view setting) {
  if (setting.empty()) return kDefaultDir;
  // Absolute, so that children started in another directory (a jexec'd
  // command in a jail root) still find the same host.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(setting, ec);
  return ec ? std::string(setting) : abs.lexically_normal().string();
}

// What the store last read or wrote of the state file.
struct Store::Cache {
  std::mutex mu;
  MarkerScan marker_scan;
  FileKey key;
  // The file `state` was read from or written to, held open so that its
  // inode number is not reused for a later state file while it is cached.
  base::UniqueFd file;
  // Null until loaded, and after a write whose result could not be seen.
  std::shared_ptr<const State> state;
  // Encode(*state): what a change compares its result with.
  std::string text;
  // `state` with ended processes reaped (made from `reaped_from`), and the
  // real processes (pid, start) it shows, alive when it was made: it holds
  // while they all do.
  std::shared_ptr<const State> reaped;
  std::shared_ptr<const State> reaped_from;
  std::vector<std::pair<int, uint64_t>> watched;
  // Whether the last state seen had a jail with real processes: a change
  // then looks through /proc before it takes the locks.
  bool attached = false;

  void Drop() {
    file.reset();
    state.reset();
    text.clear();
    reaped.reset();
    reaped_from.reset();
    watched.clear();
  }
};

namespace {

// Adopts what `scan` found (when given), then drops ended processes: the
// first steps of every change and of a reader's view.
void AdoptAndDrop(State& s, const std::optional<ProcScan>& scan) {
  if (scan) Adopt(s, *scan);
  DropEnded(s, scan ? &*scan : nullptr);
}

// Whether a change or a view of `s` must walk /proc (again) before it can
// be made; `made` is `s` with what `scan` found adopted and ended processes
// dropped (null when not made yet). A walk is needed when some jail has real
// processes and there is none, or when the walk came before the lock and
// `made` would end a jail, which a descendant the walk missed (one forked
// after it by a process that has ended since) may yet keep.
bool NeedsWalk(const State& s, const State* made, const std::optional<ProcScan>& scan, bool walked_after_a_look) {
  if (!AnyAttached(s)) return false;
  if (!scan) return true;
  return !walked_after_a_look && made && EndsAJail(*made);
}

}  // namespace

Store::Store(std::string dir) : dir_(std::move(dir)), cache_(std::make_unique<Cache>()) {}
Store::~Store() = default;

base::Error Store::Refresh(Cache& c) {
  const std::string path = dir_ + "/state";
  FileKey now;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    now = KeyOf(sb);
  } else if (errno != ENOENT) {
    return base::Error::PathErrno("stat", path, errno);
  }
  if (c.state && c.key == now) return {};
  c.Drop();
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  State loaded;
  if (!file) {
    if (errno != ENOENT) return base::Error::PathErrno("open", path, errno);
    now = FileKey{};
    loaded = NewHost();
  } else {
    if (::fstat(file.get(), &sb) != 0) return base::Error::PathErrno("stat", path, errno);
    now = KeyOf(sb);
    auto text = base::ReadFd(file.get(), path, kStateMax);
    if (!text.ok()) return text.error();
    auto decoded = Decode(*text);
    if (!decoded.ok()) return base::Wrapf(decoded.error(), "jailsim state {}", path);
    loaded = std::move(*decoded);
    SortJails(loaded);
  }
  c.key = now;
  c.file = std::move(file);
  c.text = Encode(loaded);
  c.state = std::make_shared<const State>(std::move(loaded));
  return {};
}

base::Error Store::Update(const std::function<void(State&)>& fn) {
  Cache& c = *cache_;
  // Processes are looked for in /proc before the locks are taken: a walk
  // may wait for processes that are forking, and nothing should wait for
  // it. Under the lock a change only records what the walk found.
  std::optional<ProcScan> scan;
  bool walked_after_a_look = false;
  {
    std::lock_guard<std::mutex> cache_guard(c.mu);
    walked_after_a_look = !c.attached;
  }
  if (!walked_after_a_look) scan = c.marker_scan.Run(dir_);
  for (;; scan = c.marker_scan.Run(dir_), walked_after_a_look = true) {
    std::unique_lock<std::shared_mutex> guard(ProcessMutex());
    FileLock lock(dir_, true);
    if (lock.error()) return lock.error();
    std::lock_guard<std::mutex> cache_guard(c.mu);
    if (base::Error e = Refresh(c)) return e;
    // Else walk again with every lock released, and use that walk.
    if (NeedsWalk(*c.state, nullptr, scan, walked_after_a_look)) continue;
    State s = *c.state;
    AdoptAndDrop(s, scan);
    if (NeedsWalk(*c.state, &s, scan, walked_after_a_look)) continue;
    ReapJails(s);
    fn(s);
    SortJails(s);
    c.attached = AnyAttached(s);
    std::vector<EventRec> events = std::move(s.new_events);
    s.new_events.clear();
    std::string after = Encode(s);
    // A host's first change writes it even when nothing changed, so that
    // what a new host was made with (its random kern.hostuuid) stays.
    if (after != c.text || !c.key.exists) {
      const std::string path = dir_ + "/state";
      if (base::Error e = base::WriteFileAtomic(path, after, 0600)) return e;
      // Cache what was written under the new file's identity; when it
      // cannot be seen, nothing is cached and the next call reads the file.
      c.Drop();
      base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat sb {};
      if (file && ::fstat(file.get(), &sb) == 0) {
        c.key = KeyOf(sb);
        c.file = std::move(file);
        c.text = std::move(after);
        c.state = std::make_shared<const State>(std::move(s));
      }
    }
    return AppendEvents(dir_, events);
  }
}

base::Error Store::Read(const std::function<void(const State&)>& fn) {
  // A host never written is written first, under the exclusive lock: a
  // reader must not see values (kern.hostuuid) the next one would not.
  if (std::string path = dir_ + "/state"; ::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return base::Error::PathErrno("access", path, errno);
    if (base::Error e = Update([](State&) {})) return e;
  }
  Cache& c = *cache_;
  std::shared_ptr<const State> state;
  std::shared_ptr<const State> view;
  std::vector<std::pair<int, uint64_t>> watched;
  {
    // The locks only to take the state as stored; what follows works on
    // that snapshot, which no one changes, with no lock held.
    std::shared_lock<std::shared_mutex> guard(ProcessMutex());
    FileLock lock(dir_, false);
    if (lock.error()) return lock.error();
    std::lock_guard<std::mutex> cache_guard(c.mu);
    if (base::Error e = Refresh(c)) return e;
    state = c.state;
    c.attached = AnyAttached(*state);
    if (c.reaped_from == state) {
      view = c.reaped;
      watched = c.watched;
    }
  }
  // The reader sees ended processes gone, as the next change will record.
  // The view made for this state holds while the processes it shows run.
  if (!view || !std::all_of(watched.begin(), watched.end(),
                            [](const auto& p) { return ProcessAlive(p.first, p.second); })) {
    auto r = std::make_shared<State>(*state);
    const size_t recorded = r->procs.size();
    DropEnded(*r, nullptr);
    if (r->procs.size() != recorded && AnyAttached(*r)) {
      // A recorded process has ended: the processes it started are the
      // jail's now, looked for after the end was seen, so none is missed.
      ProcScan scan = c.marker_scan.Run(dir_);
      *r = *state;
      Adopt(*r, scan);
      DropEnded(*r, &scan);
    }
    ReapJails(*r);
    watched.clear();
    for (const ProcRec& p : r->procs) {
      if (p.real) watched.emplace_back(p.pid, p.start);
    }
    view = r;
    std::lock_guard<std::mutex> cache_guard(c.mu);
    if (c.state == state) {
      c.reaped = view;
      c.reaped_from = state;
      c.watched = std::move(watched);
    }
  }
  fn(*view);
  return {};
}

base::Error Store::TakeFailure(std::string_view call, std::string_view arg, int& err) {
  err = 0;
  {
    std::shared_lock<std::shared_mutex> guard(ProcessMutex());
    FileLock lock(dir_, false);
    if (lock.error()) return lock.error();
    std::lock_guard<std::mutex> cache_guard(cache_->mu);
    if (base::Error e = Refresh(*cache_)) return e;
    if (!cache_->state->Armed(call, arg)) return {};
  }
  // Armed when looked at; another caller may have consumed it since, which
  // Fail sees.
  return Update([&](State& s) { err = s.Fail(call, arg); });
}

}  // namespace tarnwick::platform::sim
