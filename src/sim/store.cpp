// The locked store of the simulated host: the read-change-write cycle under
// the directory's lock, the cache of the last state seen and the event log.
// See store.h.
#include "sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/file.h"
#include "linux/files.h"
#include "platform/durable.h"
#include "sim/reaping.h"
#include "sim/state_text.h"

namespace tarnwick::sim {
namespace {

// The event log is cut back to its newest half once it grows past this, so
// it stays small however long the host runs; a queue that falls behind by
// more than that learns it through an error event.
constexpr off_t kEventLogMax = 256 * 1024;
// The state file is read whole; a file beyond this is refused, not loaded.
// The mount table's file and the failures' file are bounded alike.
constexpr size_t kStateMax = 64 * 1024 * 1024;
// The mount table's file is written whole again once its lines outnumber
// twice the mounts and this many more, so appending costs O(1) a change
// (amortised) and the file stays within a small multiple of the table.
constexpr int kJournalSlack = 1024;

// The simulated host keeps its state in files of the machine it runs on:
// below the seam, it writes them with the system's own calls. Never
// destroyed: the host's threads may write until the process ends, after
// the static objects are gone.
platform::Files& OwnFiles() {
  static platform::Files& files = *linux::NewFiles().release();
  return files;
}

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

// One of the store's whole-written files, read again only when it is not the
// one a process holds already (`held` with `held_key`). `text` is absent when
// the file does not exist.
struct FileRead {
  bool changed = false;
  FileKey key;
  base::UniqueFd file;
  std::optional<std::string> text;
};

base::Result<FileRead> ReadIfChanged(const std::string& path, bool held, const FileKey& held_key) {
  FileRead out;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    out.key = KeyOf(sb);
  } else if (errno != ENOENT) {
    return base::Error::PathErrno("stat", path, errno);
  }
  if (held && held_key == out.key) return out;
  out.changed = true;
  out.file = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.file) {
    if (errno != ENOENT) return base::Error::PathErrno("open", path, errno);
    out.key = FileKey{};
    return out;
  }
  if (::fstat(out.file.get(), &sb) != 0) return base::Error::PathErrno("stat", path, errno);
  out.key = KeyOf(sb);
  auto text = base::ReadFd(out.file.get(), path, kStateMax);
  if (!text.ok()) return text.error();
  out.text = std::move(*text);
  return out;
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
    if (base::Error e = platform::MkdirAll(OwnFiles(), dir, 0700)) {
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

// The locks of one access, in their one order: this process's threads (a
// reader/writer lock), other processes (the directory's lock file), then
// the cache. The cache is locked only when the file lock was taken.
class StoreLock {
 public:
  StoreLock(const std::string& dir, std::mutex& cache, bool exclusive)
      : process_(ProcessMutex(), exclusive), file_(dir, exclusive), cache_(cache, std::defer_lock) {
    if (!file_.error()) cache_.lock();
  }
  const base::Error& error() const { return file_.error(); }

 private:
  struct ProcessHold {
    ProcessHold(std::shared_mutex& mu, bool exclusive) : mu(mu), exclusive(exclusive) {
      if (exclusive) {
        mu.lock();
      } else {
        mu.lock_shared();
      }
    }
    ~ProcessHold() {
      if (exclusive) {
        mu.unlock();
      } else {
        mu.unlock_shared();
      }
    }
    ProcessHold(const ProcessHold&) = delete;
    ProcessHold& operator=(const ProcessHold&) = delete;
    std::shared_mutex& mu;
    bool exclusive;
  };
  ProcessHold process_;
  FileLock file_;
  std::unique_lock<std::mutex> cache_;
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
      if (base::Error e = platform::WriteFileAtomic(OwnFiles(), path, std::string(keep) + text, 0600)) return e;
      return {};
    }
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Error::PathErrno("open", path, errno);
  if (base::Error e = platform::WriteAll(OwnFiles(), fd.get(), text)) return base::Wrapf(e, "write {}", path);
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
  // Set once the state file was seen in the current version (a directory
  // of the first version upgraded): Upgrade looks no more.
  std::atomic<bool> current{false};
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

  // The mount table as its file held it up to `mounts_offset` (the end of
  // its last whole line), with that file open; `mounts_loaded` is false
  // until read, and after a change whose writing failed.
  bool mounts_loaded = false;
  MountTable mounts;
  base::UniqueFd mounts_file;
  dev_t mounts_dev = 0;
  ino_t mounts_ino = 0;
  off_t mounts_offset = 0;
  off_t mounts_size = 0;  // the file's size when last looked at
  int mounts_lines = 0;   // lines read or written since it was written whole

  // The armed failures as their file held them.
  bool failures_loaded = false;
  FileKey failures_key;
  base::UniqueFd failures_file;
  std::vector<FailureRec> failures;

  void DropMounts() {
    mounts_loaded = false;
    mounts = MountTable();
    mounts_file.reset();
    mounts_offset = mounts_size = 0;
    mounts_lines = 0;
  }
  void DropFailures() {
    failures_loaded = false;
    failures_file.reset();
    failures.clear();
  }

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
  auto read = ReadIfChanged(path, c.state != nullptr, c.key);
  if (!read.ok()) return read.error();
  if (!read->changed) return {};
  c.Drop();
  State loaded;
  if (!read->text) {
    loaded = NewHost();
  } else {
    auto decoded = Decode(*read->text);
    if (!decoded.ok()) return base::Wrapf(decoded.error(), "jailsim state {}", path);
    loaded = std::move(*decoded);
    SortJails(loaded);
  }
  c.key = read->key;
  c.file = std::move(read->file);
  c.text = Encode(loaded);
  c.state = std::make_shared<const State>(std::move(loaded));
  return {};
}

base::Error Store::Update(const std::function<void(State&)>& fn) {
  return Change(false, false, [&](State& s, MountTable*, std::vector<FailureRec>*) { fn(s); });
}

base::Error Store::UpdateAll(
    const std::function<void(State&, MountTable&, std::vector<FailureRec>&)>& fn) {
  return Change(true, true, [&](State& s, MountTable* m, std::vector<FailureRec>* f) { fn(s, *m, *f); });
}

base::Error Store::Change(
    bool mounts, bool failures,
    const std::function<void(State&, MountTable*, std::vector<FailureRec>*)>& fn) {
  if (base::Error e = Upgrade()) return e;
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
    StoreLock lock(dir_, c.mu, true);
    if (lock.error()) return lock.error();
    if (base::Error e = Refresh(c)) return e;
    // Else walk again with every lock released, and use that walk.
    if (NeedsWalk(*c.state, nullptr, scan, walked_after_a_look)) continue;
    State s = *c.state;
    AdoptAndDrop(s, scan);
    if (NeedsWalk(*c.state, &s, scan, walked_after_a_look)) continue;
    ReapJails(s);
    // The other parts are refreshed and changed under the same lock; the
    // mount table in place (its journal says what changed), the failures
    // in a copy.
    std::string journal;
    std::vector<FailureRec> armed;
    if (mounts) {
      if (base::Error e = RefreshMounts(c)) return e;
      c.mounts.set_journal(&journal);
    }
    if (failures) {
      if (base::Error e = RefreshFailures(c)) return e;
      armed = c.failures;
    }
    fn(s, mounts ? &c.mounts : nullptr, failures ? &armed : nullptr);
    if (mounts) {
      c.mounts.set_journal(nullptr);
      if (base::Error e = AppendMounts(c, journal)) return e;
    }
    if (failures && armed != c.failures) {
      if (base::Error e = WriteFailures(c, std::move(armed))) return e;
    }
    SortJails(s);
    c.attached = AnyAttached(s);
    std::vector<EventRec> events = std::move(s.new_events);
    s.new_events.clear();
    std::string after = Encode(s);
    // A host's first change writes it even when nothing changed, so that
    // what a new host was made with (its random kern.hostuuid) stays.
    if (after != c.text || !c.key.exists) {
      const std::string path = dir_ + "/state";
      if (base::Error e = platform::WriteFileAtomic(OwnFiles(), path, after, 0600)) return e;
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
  if (base::Error e = Upgrade()) return e;
  if (base::Error e = EnsureWritten()) return e;
  Cache& c = *cache_;
  std::shared_ptr<const State> state;
  std::shared_ptr<const State> view;
  std::vector<std::pair<int, uint64_t>> watched;
  {
    // The locks only to take the state as stored; what follows works on
    // that snapshot, which no one changes, with no lock held.
    StoreLock lock(dir_, c.mu, false);
    if (lock.error()) return lock.error();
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

base::Error Store::Upgrade() {
  Cache& c = *cache_;
  if (c.current.load(std::memory_order_acquire)) return {};
  const std::string path = dir_ + "/state";
  {
    // The first line tells the version. It is read without the lock: the
    // file is only ever replaced whole (renamed over), so this reads the
    // beginning of one file, which is looked at again under the lock.
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      // No host yet: its first change writes the current version.
      if (errno == ENOENT) return {};
      return base::Error::PathErrno("open", path, errno);
    }
    char head[32];
    ssize_t n = 0;
    do {
      n = ::pread(file.get(), head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Error::PathErrno("read", path, errno);
    if (!IsFirstVersion(std::string_view(head, static_cast<size_t>(n)))) {
      c.current.store(true, std::memory_order_release);
      return {};
    }
  }
  StoreLock lock(dir_, c.mu, true);
  if (lock.error()) return lock.error();
  auto text = base::ReadFile(path, kStateMax);
  if (!text.ok()) return text.error();
  if (!IsFirstVersion(*text)) {
    // Upgraded by another process meanwhile.
    c.current.store(true, std::memory_order_release);
    return {};
  }
  FirstVersionParts parts;
  auto state = DecodeFirstVersion(*text, parts);
  if (!state.ok()) return base::Wrapf(state.error(), "jailsim state {}", path);
  MountTable mounts;
  if (base::Error e = mounts.Load(parts.next_fsid, std::move(parts.mounts))) {
    return base::Wrapf(e, "jailsim state {}", path);
  }
  SortJails(*state);
  // The mount table's and the failures' files are written whole first, the
  // state file last: until it is replaced the directory is of the first
  // version, and a process that dies before that leaves the whole upgrade
  // to the next one, which writes both files again from the state file
  // (whatever an interrupted upgrade left in them). The caches see the new
  // files by their identity.
  if (base::Error e = platform::WriteFileAtomic(OwnFiles(), dir_ + "/mounts", mounts.Encode(), 0600)) return e;
  if (base::Error e = platform::WriteFileAtomic(OwnFiles(), dir_ + "/failures", EncodeFailures(parts.failures), 0600)) {
    return e;
  }
  if (base::Error e = platform::WriteFileAtomic(OwnFiles(), path, Encode(*state), 0600)) return e;
  c.current.store(true, std::memory_order_release);
  return {};
}

base::Error Store::EnsureWritten() {
  // A host never written is written first, under the exclusive lock: a
  // reader must not see values (kern.hostuuid) the next one would not.
  if (std::string path = dir_ + "/state"; ::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return base::Error::PathErrno("access", path, errno);
    if (base::Error e = Update([](State&) {})) return e;
  }
  return {};
}

base::Error Store::RefreshMounts(Cache& c) {
  const std::string path = dir_ + "/mounts";
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno != ENOENT) return base::Error::PathErrno("stat", path, errno);
    // No file: no mount was ever made (or the host is new).
    if (!c.mounts_loaded || c.mounts_file) {
      c.DropMounts();
      c.mounts_loaded = true;
    }
    return {};
  }
  if (!c.mounts_loaded || !c.mounts_file || sb.st_dev != c.mounts_dev || sb.st_ino != c.mounts_ino ||
      sb.st_size < c.mounts_offset) {
    // Another file (written whole since), or none read yet: read it all.
    c.DropMounts();
    c.mounts_file.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!c.mounts_file) return base::Error::PathErrno("open", path, errno);
    if (::fstat(c.mounts_file.get(), &sb) != 0) {
      int err = errno;
      c.DropMounts();
      return base::Error::PathErrno("stat", path, err);
    }
    c.mounts_dev = sb.st_dev;
    c.mounts_ino = sb.st_ino;
    c.mounts_loaded = true;
  }
  c.mounts_size = sb.st_size;
  if (sb.st_size == c.mounts_offset) return {};
  if (sb.st_size - c.mounts_offset > static_cast<off_t>(kStateMax)) {
    c.DropMounts();
    return base::Error::PathErrno("read", path, EFBIG);
  }
  // The lines appended since the last look.
  std::string text(static_cast<size_t>(sb.st_size - c.mounts_offset), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(c.mounts_file.get(), text.data() + got, text.size() - got,
                        c.mounts_offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      c.DropMounts();
      return base::Error::PathErrno("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Whole lines only: a last line without its line feed was cut short by
  // a writer that died, and the next change cuts it off.
  size_t whole = text.rfind('\n');
  if (whole == std::string::npos) return {};
  text.resize(whole + 1);
  if (base::Error e = c.mounts.Apply(text, c.mounts_lines)) {
    c.DropMounts();
    return base::Wrapf(e, "jailsim mounts {}", path);
  }
  c.mounts_offset += static_cast<off_t>(text.size());
  return {};
}

base::Error Store::AppendMounts(Cache& c, const std::string& journal) {
  if (journal.empty()) return {};
  const std::string path = dir_ + "/mounts";
  const int lines = static_cast<int>(std::count(journal.begin(), journal.end(), '\n'));
  base::Error err;
  if (c.mounts_file && c.mounts_lines + lines <= 2 * static_cast<int>(c.mounts.size()) + kJournalSlack) {
    // What a writer that died left of a line goes first.
    const int fd = c.mounts_file.get();
    if (c.mounts_size > c.mounts_offset && ::ftruncate(fd, c.mounts_offset) != 0) {
      err = base::Error::PathErrno("truncate", path, errno);
    } else if (::lseek(fd, c.mounts_offset, SEEK_SET) < 0) {
      err = base::Error::PathErrno("seek", path, errno);
    } else if (base::Error e = platform::WriteAll(OwnFiles(), fd, journal)) {
      err = base::Wrapf(e, "write {}", path);
    } else if (::fdatasync(fd) != 0) {
      err = base::Error::PathErrno("sync", path, errno);
    } else {
      c.mounts_offset += static_cast<off_t>(journal.size());
      c.mounts_size = c.mounts_offset;
      c.mounts_lines += lines;
      return {};
    }
  } else {
    // No file yet, or one grown far beyond the table: the table whole.
    std::string whole = c.mounts.Encode();
    err = platform::WriteFileAtomic(OwnFiles(), path, whole, 0600);
    if (!err) {
      base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      struct stat sb {};
      if (file && ::fstat(file.get(), &sb) == 0 && sb.st_size == static_cast<off_t>(whole.size())) {
        c.mounts_file = std::move(file);
        c.mounts_dev = sb.st_dev;
        c.mounts_ino = sb.st_ino;
        c.mounts_offset = c.mounts_size = sb.st_size;
        c.mounts_lines = static_cast<int>(std::count(whole.begin(), whole.end(), '\n'));
        return {};
      }
      // Written but not seen: the next call reads it.
      c.DropMounts();
      return {};
    }
  }
  // The cached table holds a change that may not be in the file.
  c.DropMounts();
  return err;
}

base::Error Store::RefreshFailures(Cache& c) {
  const std::string path = dir_ + "/failures";
  auto read = ReadIfChanged(path, c.failures_loaded, c.failures_key);
  if (!read.ok()) return read.error();
  if (!read->changed) return {};
  c.DropFailures();
  std::vector<FailureRec> loaded;
  if (read->text) {
    auto decoded = DecodeFailures(*read->text);
    if (!decoded.ok()) return base::Wrapf(decoded.error(), "jailsim failures {}", path);
    loaded = std::move(*decoded);
  }
  c.failures_key = read->key;
  c.failures_file = std::move(read->file);
  c.failures = std::move(loaded);
  c.failures_loaded = true;
  return {};
}

base::Error Store::WriteFailures(Cache& c, std::vector<FailureRec> failures) {
  const std::string path = dir_ + "/failures";
  c.DropFailures();
  if (base::Error e = platform::WriteFileAtomic(OwnFiles(), path, EncodeFailures(failures), 0600)) return e;
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sb {};
  if (file && ::fstat(file.get(), &sb) == 0) {
    c.failures_key = KeyOf(sb);
    c.failures_file = std::move(file);
    c.failures = std::move(failures);
    c.failures_loaded = true;
  }
  return {};
}

base::Error Store::UpdateMounts(const std::function<void(const State&, MountTable&)>& fn) {
  if (base::Error e = Upgrade()) return e;
  if (base::Error e = EnsureWritten()) return e;
  Cache& c = *cache_;
  StoreLock lock(dir_, c.mu, true);
  if (lock.error()) return lock.error();
  if (base::Error e = Refresh(c)) return e;
  if (base::Error e = RefreshMounts(c)) return e;
  std::string journal;
  c.mounts.set_journal(&journal);
  fn(*c.state, c.mounts);
  c.mounts.set_journal(nullptr);
  return AppendMounts(c, journal);
}

base::Error Store::ReadMounts(const std::function<void(const MountTable&)>& fn) {
  if (base::Error e = Upgrade()) return e;
  Cache& c = *cache_;
  StoreLock lock(dir_, c.mu, false);
  if (lock.error()) return lock.error();
  if (base::Error e = RefreshMounts(c)) return e;
  fn(c.mounts);
  return {};
}

base::Error Store::UpdateFailures(const std::function<void(std::vector<FailureRec>&)>& fn) {
  if (base::Error e = Upgrade()) return e;
  Cache& c = *cache_;
  StoreLock lock(dir_, c.mu, true);
  if (lock.error()) return lock.error();
  if (base::Error e = RefreshFailures(c)) return e;
  std::vector<FailureRec> armed = c.failures;
  fn(armed);
  if (armed == c.failures) return {};
  return WriteFailures(c, std::move(armed));
}

base::Error Store::ReadFailures(const std::function<void(const std::vector<FailureRec>&)>& fn) {
  if (base::Error e = Upgrade()) return e;
  Cache& c = *cache_;
  StoreLock lock(dir_, c.mu, false);
  if (lock.error()) return lock.error();
  if (base::Error e = RefreshFailures(c)) return e;
  fn(c.failures);
  return {};
}

base::Error Store::TakeFailure(std::string_view call, std::string_view arg, int& err) {
  err = 0;
  bool armed = false;
  if (base::Error e = ReadFailures([&](const std::vector<FailureRec>& f) { armed = IsArmed(f, call, arg); })) {
    return e;
  }
  if (!armed) return {};
  // Armed when looked at; another caller may have consumed it since, which
  // TakeArmed sees.
  return UpdateFailures([&](std::vector<FailureRec>& f) { err = TakeArmed(f, call, arg); });
}

}  // namespace tarnwick::sim
