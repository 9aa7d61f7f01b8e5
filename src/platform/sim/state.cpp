// The state store of the simulated host: the state file's text form, the
// locked read-change-write cycle and the event log. See state.h.
#include "platform/sim/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "platform/kqueue.h"

namespace tarnwick::platform::sim {
namespace {

// The event log is cut back to its newest half once it grows past this, so
// it stays small however long the host runs; a queue that falls behind by
// more than that learns it through an error event.
constexpr off_t kEventLogMax = 256 * 1024;
// The state file is read whole; a file beyond this is refused, not loaded.
constexpr size_t kStateMax = 64 * 1024 * 1024;

// Fields are written percent-encoded (every byte that is not a printable
// ASCII character other than '%' and '-'), and an empty field as "-", so
// that any text, blanks and line feeds included, survives one line.
void AppendField(std::string& out, std::string_view v) {
  if (!out.empty() && out.back() != '\n') out += ' ';
  if (v.empty()) {
    out += '-';
    return;
  }
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '-') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool DecodeField(std::string_view in, std::string& out) {
  out.clear();
  if (in == "-") return true;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int v = 0;
    auto r = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
    if (r.ec != std::errc() || r.ptr != in.data() + i + 3) return false;
    out += static_cast<char>(v);
    i += 2;
  }
  return true;
}

template <typename T>
void Line(std::string& out, std::string_view tag, const T& first) {
  AppendField(out, tag);
  AppendField(out, first);
}

std::string Num(int64_t v) { return std::to_string(v); }
std::string UNum(uint64_t v) { return std::to_string(v); }

template <typename T>
bool ParseNum(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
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

// Puts the jails in jail id order, the order the kernel's look-ups walk (a
// state file edited by hand, or a change that appended a jail, may hold
// them otherwise). Costs one pass when they are in order already.
void SortJails(State& s) {
  auto by_jid = [](const JailRec& a, const JailRec& b) { return a.jid < b.jid; };
  if (!std::is_sorted(s.jails.begin(), s.jails.end(), by_jid)) {
    std::stable_sort(s.jails.begin(), s.jails.end(), by_jid);
  }
}

// /proc's one-line files are far smaller than this.
constexpr size_t kProcLineMax = 64 * 1024;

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

State NewHost() {
  State s;
  s.ifaces = {"lo0", "em0"};
  s.addrs = {AddrRec{"lo0", "inet", "127.0.0.1/8"}, AddrRec{"lo0", "inet6", "::1/128"}};
  auto uuid = base::ReadFile("/proc/sys/kernel/random/uuid", kProcLineMax);
  if (uuid.ok()) s.hostuuid = uuid->substr(0, uuid->find('\n'));
  return s;
}

const std::string* JailRec::Param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

void JailRec::SetParam(const std::string& key, const std::string& value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = value;
      return;
    }
  }
  params.emplace_back(key, value);
}

void State::Post(int jid, uint32_t note, int64_t data) {
  new_events.push_back(EventRec{++seq, jid, note, data});
}

const JailRec* State::LiveByJid(int jid) const {
  for (const JailRec& j : jails) {
    if (j.jid == jid && !j.dying) return &j;
  }
  return nullptr;
}

const JailRec* State::LiveByName(std::string_view name) const {
  for (const JailRec& j : jails) {
    if (j.name == name && !j.dying) return &j;
  }
  return nullptr;
}

const JailRec* State::ByJid(int jid) const {
  for (const JailRec& j : jails) {
    if (j.jid == jid) return &j;
  }
  return nullptr;
}

JailRec* State::LiveByJid(int jid) {
  return const_cast<JailRec*>(std::as_const(*this).LiveByJid(jid));
}

JailRec* State::LiveByName(std::string_view name) {
  return const_cast<JailRec*>(std::as_const(*this).LiveByName(name));
}

JailRec* State::ByJid(int jid) { return const_cast<JailRec*>(std::as_const(*this).ByJid(jid)); }

bool State::Armed(std::string_view call, std::string_view arg) const {
  if (failures.empty()) return false;
  std::string qualified = arg.empty() ? std::string() : std::string(call) + ":" + std::string(arg);
  return std::any_of(failures.begin(), failures.end(), [&](const FailureRec& f) {
    return f.call == call || (!qualified.empty() && f.call == qualified);
  });
}

int State::Fail(std::string_view call, std::string_view arg) {
  std::string qualified = arg.empty() ? std::string() : std::string(call) + ":" + std::string(arg);
  for (size_t i = 0; i < failures.size(); ++i) {
    FailureRec& f = failures[i];
    if (f.call != call && (qualified.empty() || f.call != qualified)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    int err = f.err;
    if (!f.always) failures.erase(failures.begin() + static_cast<std::ptrdiff_t>(i));
    return err;
  }
  return 0;
}

std::string Encode(const State& s) {
  std::string out = "jailsim-state 1\n";
  AppendField(out, "counters");
  for (int64_t v : {int64_t{s.next_jid}, int64_t{s.next_fsid}, int64_t{s.next_pid}, s.seq,
                    int64_t{s.host_procs}, int64_t{s.grow_by}, int64_t{s.grow_times},
                    int64_t{s.jailed}}) {
    AppendField(out, Num(v));
  }
  out += '\n';
  Line(out, "hostuuid", s.hostuuid);
  out += '\n';
  for (const JailRec& j : s.jails) {
    AppendField(out, "jail");
    AppendField(out, Num(j.jid));
    AppendField(out, j.dying ? "1" : "0");
    AppendField(out, j.hold ? "1" : "0");
    AppendField(out, j.name);
    AppendField(out, j.path);
    out += '\n';
    for (const auto& [k, v] : j.params) {
      AppendField(out, "param");
      AppendField(out, Num(j.jid));
      AppendField(out, k);
      AppendField(out, v);
      out += '\n';
    }
  }
  for (const ProcRec& p : s.procs) {
    AppendField(out, "proc");
    AppendField(out, Num(p.pid));
    AppendField(out, Num(p.jid));
    AppendField(out, p.real ? "1" : "0");
    AppendField(out, UNum(p.start));
    AppendField(out, p.cmd);
    out += '\n';
  }
  for (const MountRec& m : s.mounts) {
    AppendField(out, "mount");
    AppendField(out, Num(m.fsid0));
    AppendField(out, Num(m.fsid1));
    AppendField(out, m.type);
    AppendField(out, m.from);
    AppendField(out, m.on);
    AppendField(out, m.rdonly ? "1" : "0");
    AppendField(out, m.busy ? "1" : "0");
    out += '\n';
  }
  for (const DatasetRec& d : s.datasets) {
    AppendField(out, "dataset");
    AppendField(out, d.name);
    AppendField(out, d.type);
    AppendField(out, UNum(d.used));
    AppendField(out, UNum(d.avail));
    AppendField(out, d.mountpoint);
    out += '\n';
  }
  for (const std::string& i : s.ifaces) {
    Line(out, "iface", i);
    out += '\n';
  }
  for (const AddrRec& a : s.addrs) {
    AppendField(out, "addr");
    AppendField(out, a.iface);
    AppendField(out, a.family);
    AppendField(out, a.addr);
    out += '\n';
  }
  for (const FailureRec& f : s.failures) {
    AppendField(out, "fail");
    AppendField(out, f.call);
    AppendField(out, Num(f.err));
    AppendField(out, Num(f.skip));
    AppendField(out, f.always ? "1" : "0");
    out += '\n';
  }
  return out;
}

base::Result<State> Decode(std::string_view text) {
  State s;
  bool first = true;
  int lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (first) {
      if (line != "jailsim-state 1") return base::Errorf("line 1: not a jailsim state file");
      first = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    while (start <= line.size()) {
      size_t sp = line.find(' ', start);
      std::string_view raw = line.substr(start, sp == std::string_view::npos ? sp : sp - start);
      std::string field;
      if (!DecodeField(raw, field)) return base::Errorf("line {}: bad field", lineno);
      f.push_back(std::move(field));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    auto bad = [&] { return base::Errorf("line {}: malformed {} record", lineno, f[0]); };
    const std::string& tag = f[0];
    if (tag == "counters") {
      int64_t v[8];
      if (f.size() != 9) return bad();
      for (int i = 0; i < 8; ++i) {
        if (!ParseNum(f[static_cast<size_t>(i) + 1], v[i])) return bad();
      }
      s.next_jid = static_cast<int>(v[0]);
      s.next_fsid = static_cast<int32_t>(v[1]);
      s.next_pid = static_cast<int>(v[2]);
      s.seq = v[3];
      s.host_procs = static_cast<int>(v[4]);
      s.grow_by = static_cast<int>(v[5]);
      s.grow_times = static_cast<int>(v[6]);
      s.jailed = static_cast<int>(v[7]);
    } else if (tag == "hostuuid") {
      if (f.size() != 2) return bad();
      s.hostuuid = f[1];
    } else if (tag == "jail") {
      JailRec j;
      if (f.size() != 6 || !ParseNum(f[1], j.jid)) return bad();
      j.dying = f[2] == "1";
      j.hold = f[3] == "1";
      j.name = f[4];
      j.path = f[5];
      s.jails.push_back(std::move(j));
    } else if (tag == "param") {
      int jid = 0;
      if (f.size() != 4 || !ParseNum(f[1], jid)) return bad();
      // A jail's parameters follow its own line; look further only when not.
      JailRec* j = !s.jails.empty() && s.jails.back().jid == jid ? &s.jails.back() : s.ByJid(jid);
      if (!j) return bad();
      j->params.emplace_back(f[2], f[3]);
    } else if (tag == "proc") {
      ProcRec p;
      if (f.size() != 6 || !ParseNum(f[1], p.pid) || !ParseNum(f[2], p.jid) ||
          !ParseNum(f[4], p.start)) {
        return bad();
      }
      p.real = f[3] == "1";
      p.cmd = f[5];
      s.procs.push_back(std::move(p));
    } else if (tag == "mount") {
      MountRec m;
      if (f.size() != 8 || !ParseNum(f[1], m.fsid0) || !ParseNum(f[2], m.fsid1)) return bad();
      m.type = f[3];
      m.from = f[4];
      m.on = f[5];
      m.rdonly = f[6] == "1";
      m.busy = f[7] == "1";
      s.mounts.push_back(std::move(m));
    } else if (tag == "dataset") {
      DatasetRec d;
      if (f.size() != 6 || !ParseNum(f[3], d.used) || !ParseNum(f[4], d.avail)) return bad();
      d.name = f[1];
      d.type = f[2];
      d.mountpoint = f[5];
      s.datasets.push_back(std::move(d));
    } else if (tag == "iface") {
      if (f.size() != 2) return bad();
      s.ifaces.push_back(f[1]);
    } else if (tag == "addr") {
      if (f.size() != 4) return bad();
      s.addrs.push_back(AddrRec{f[1], f[2], f[3]});
    } else if (tag == "fail") {
      FailureRec r;
      if (f.size() != 5 || !ParseNum(f[2], r.err) || !ParseNum(f[3], r.skip)) return bad();
      r.call = f[1];
      r.always = f[4] == "1";
      s.failures.push_back(std::move(r));
    } else {
      return base::Errorf("line {}: unknown record {}", lineno, tag);
    }
  }
  if (first) return base::Errorf("line 1: not a jailsim state file");
  return s;
}

uint64_t ProcessStart(int pid) {
  if (pid <= 0) return 0;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", kProcLineMax);
  if (!text.ok()) return 0;
  // The command name in brackets may hold blanks and brackets: the fields
  // after it start past the last ')', with field 3, the state.
  size_t rp = text->rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> rest = base::Fields(std::string_view(*text).substr(rp + 1));
  constexpr size_t kStartTime = 22 - 3;  // field 22, counted from field 3
  if (rest.size() <= kStartTime || rest[0] == "Z" || rest[0] == "X") return 0;
  uint64_t start = 0;
  return ParseNum(rest[kStartTime], start) ? start : 0;
}

bool ProcessAlive(int pid, uint64_t start) {
  uint64_t now = ProcessStart(pid);
  return now != 0 && now == start;
}

std::string Store::DefaultDir() {
  const char* env = std::getenv(kDirEnv);
  if (!env || !*env) return kDefaultDir;
  // Absolute, so that children started in another directory (a jexec'd
  // command in a jail root) still find the same host.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(env, ec);
  return ec ? std::string(env) : abs.lexically_normal().string();
}

Store& Store::Default() {
  static Store store(DefaultDir());
  return store;
}

// What the store last read or wrote of the state file.
struct Store::Cache {
  std::mutex mu;
  FileKey key;
  // The file `state` was read from or written to, held open so that its
  // inode number is not reused for a later state file while it is cached.
  base::UniqueFd file;
  // Null until loaded, and after a write whose result could not be seen.
  std::shared_ptr<const State> state;
  // Encode(*state): what a change compares its result with.
  std::string text;
  // `state` with ended processes reaped, and the real processes (pid,
  // start) it shows, alive when it was made: it holds while they all do.
  std::shared_ptr<const State> reaped;
  std::vector<std::pair<int, uint64_t>> watched;

  void Drop() {
    file.reset();
    state.reset();
    text.clear();
    reaped.reset();
    watched.clear();
  }

  // The reaped state, made again only when a process it shows has ended.
  std::shared_ptr<const State> Reaped() {
    if (reaped && std::all_of(watched.begin(), watched.end(), [](const auto& p) {
          return ProcessAlive(p.first, p.second);
        })) {
      return reaped;
    }
    auto r = std::make_shared<State>(*state);
    Reap(*r);
    watched.clear();
    for (const ProcRec& p : r->procs) {
      if (p.real) watched.emplace_back(p.pid, p.start);
    }
    reaped = r;
    return reaped;
  }
};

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
  std::unique_lock<std::shared_mutex> guard(ProcessMutex());
  FileLock lock(dir_, true);
  if (lock.error()) return lock.error();
  Cache& c = *cache_;
  std::lock_guard<std::mutex> cache_guard(c.mu);
  if (base::Error e = Refresh(c)) return e;
  State s = *c.state;
  Reap(s);
  fn(s);
  SortJails(s);
  std::vector<EventRec> events = std::move(s.new_events);
  s.new_events.clear();
  std::string after = Encode(s);
  if (after != c.text) {
    const std::string path = dir_ + "/state";
    if (base::Error e = base::WriteFileAtomic(path, after, 0600)) return e;
    // Cache what was written under the new file's identity; when it cannot
    // be seen, nothing is cached and the next call reads the file.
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

base::Error Store::Read(const std::function<void(const State&)>& fn) {
  std::shared_lock<std::shared_mutex> guard(ProcessMutex());
  FileLock lock(dir_, false);
  if (lock.error()) return lock.error();
  std::shared_ptr<const State> view;
  {
    std::lock_guard<std::mutex> cache_guard(cache_->mu);
    if (base::Error e = Refresh(*cache_)) return e;
    // The reader sees ended processes gone, as the next change will record.
    view = cache_->Reaped();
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

void RemoveJail(State& s, JailRec& j) {
  bool held = j.hold;
  for (auto it = s.procs.begin(); it != s.procs.end();) {
    if (it->jid != j.jid) {
      ++it;
      continue;
    }
    if (it->real && ProcessAlive(it->pid, it->start)) {
      ::kill(it->pid, SIGKILL);
      // The process is still there until its parent reaps it: the jail
      // lingers as dying until then, as the kernel keeps it.
      held = true;
      ++it;
    } else {
      it = s.procs.erase(it);
    }
  }
  s.Post(j.jid, NOTE_JAIL_REMOVE, 0);
  if (held) {
    j.dying = true;
    return;
  }
  int jid = j.jid;
  std::erase_if(s.jails, [jid](const JailRec& r) { return r.jid == jid; });
}

void Reap(State& s) {
  std::erase_if(s.procs, [](const ProcRec& p) { return p.real && !ProcessAlive(p.pid, p.start); });
  // Counted once: looking each jail's up in the process list would make a
  // host of N jails cost N^2.
  std::unordered_map<int, size_t> procs_of;
  for (const ProcRec& p : s.procs) ++procs_of[p.jid];
  auto count = [&procs_of](int jid) {
    auto it = procs_of.find(jid);
    return it == procs_of.end() ? size_t{0} : it->second;
  };
  std::vector<int> gone;
  for (JailRec& j : s.jails) {
    if (j.dying) {
      if (!j.hold && count(j.jid) == 0) gone.push_back(j.jid);
      continue;
    }
    const std::string* persist = j.Param("persist");
    if ((!persist || *persist != "true") && count(j.jid) == 0) gone.push_back(j.jid);
  }
  for (int jid : gone) {
    JailRec* j = s.ByJid(jid);
    if (!j) continue;
    if (j->dying) {
      std::erase_if(s.procs, [jid](const ProcRec& p) { return p.jid == jid; });
      std::erase_if(s.jails, [jid](const JailRec& r) { return r.jid == jid; });
    } else {
      RemoveJail(s, *j);
    }
  }
}

namespace {
struct ErrnoEntry {
  const char* name;
  int value;
};
constexpr ErrnoEntry kErrnoNames[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},         {"ESRCH", ESRCH},
    {"EINTR", EINTR},       {"EIO", EIO},               {"E2BIG", E2BIG},
    {"EBADF", EBADF},       {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},         {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},     {"EXDEV", EXDEV},           {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},   {"EISDIR", EISDIR},         {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},         {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},       {"ERANGE", ERANGE},         {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},     {"ELOOP", ELOOP},           {"EOVERFLOW", EOVERFLOW},
    {"EADDRINUSE", EADDRINUSE}, {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ETIMEDOUT", ETIMEDOUT}, {"ENOTSUP", ENOTSUP},     {"EOPNOTSUPP", EOPNOTSUPP},
};
}  // namespace

int ErrnoFromName(std::string_view name) {
  for (const ErrnoEntry& e : kErrnoNames) {
    if (name == e.name) return e.value;
  }
  int v = 0;
  if (ParseNum(name, v) && v > 0 && v < 4096) return v;
  return 0;
}

std::string ErrnoName(int err) {
  for (const ErrnoEntry& e : kErrnoNames) {
    if (e.value == err) return e.name;
  }
  return std::to_string(err);
}

}  // namespace tarnwick::platform::sim
