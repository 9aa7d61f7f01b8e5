#include "audit/sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "platform/durable.h"
#include "base/text.h"

namespace tarnwick::audit {

const base::Error& ErrTrailClosed() {
  static const base::Error err = base::Error::New("audit: trail is closed");
  return err;
}

namespace {

// Bytes read from the trail at a time while looking for its last line.
constexpr size_t kReadChunk = 1 << 16;

// The hash of the trail's last non-empty line after checking that the line
// matches it; empty for a missing or empty trail. Reads the whole trail
// once, keeping only the line in hand and the last non-empty one.
base::Result<std::string> LastHash(const std::string& path) {
  base::Result<base::UniqueFd> opened = base::OpenRegular(path, O_RDONLY);
  if (!opened) {
    if (base::IsErrno(opened.error(), ENOENT)) return std::string();
    return opened.error();
  }
  base::UniqueFd fd = std::move(*opened);
  std::string last;  // last non-empty line, carriage return dropped
  std::string line;  // the line being read
  auto tooLong = [&] {
    return base::Errorf("read {}: line longer than {} bytes", path, kMaxLineBytes);
  };
  auto finish = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) std::swap(last, l);
    l.clear();
  };
  std::string buf(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::PathErrno("read", path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // A line may take kMaxLineBytes with its line feed.
      size_t limit = nl == std::string_view::npos ? kMaxLineBytes : kMaxLineBytes - 1;
      if (line.size() + piece.size() > limit) return tooLong();
      line.append(piece);
      if (nl == std::string_view::npos) break;
      finish(line);
      chunk.remove_prefix(nl + 1);
    }
  }
  finish(line);  // a final line without a line feed counts too
  if (last.empty()) return std::string();

  auto entry = ParseEntry(last);
  if (!entry) {
    return base::Error::Wrap(fmt::format("audit: last entry in {} is unreadable: {}", path,
                                         entry.error().message()),
                             entry.error());
  }
  std::string stored = entry->entry_hash;
  std::string prev = entry->prev_entry_hash;
  base::Error err = entry->ComputeHash(prev);
  if (err || entry->entry_hash != stored) {
    return base::Errorf("audit: last entry in {} ({}) does not match its own hash; the trail was modified",
                        path, entry->id);
  }
  return stored;
}

// The trail's digest key: exactly kKeyBytes raw bytes read from `key_path`,
// or, when the file does not exist, new random bytes written there. The
// file is written to a sibling, flushed and renamed into place, so a crash
// can never leave a short key that would stop every later start.
base::Result<std::string> DigestKey(const std::string& key_path, platform::Files& files,
                                    const base::RandomSource& random) {
  auto content = base::ReadFile(key_path, kKeyBytes);
  if (content && content->size() == kKeyBytes) return std::move(*content);
  if (content || base::Is(content.error(), base::ErrFileTooLarge())) {
    struct stat st {};
    off_t size = content ? static_cast<off_t>(content->size()) : 0;
    if (!content && ::stat(key_path.c_str(), &st) == 0) size = st.st_size;
    return base::Errorf("audit: {} is {} bytes, expected {}; refusing to rekey the trail", key_path, size,
                        kKeyBytes);
  }
  if (!base::IsErrno(content.error(), ENOENT)) return content.error();
  auto key = random(kKeyBytes);
  if (!key) return key.error();
  if (base::Error err = platform::WriteFileAtomic(files, key_path, *key, 0600)) return err;
  return std::move(*key);
}

}  // namespace

void Writer::WriteThen(Entry entry, std::function<void(base::Error)> done) { done(Write(entry)); }

// One Write, WriteThen or Close waiting for the writer thread. A Write's
// caller and the writer each hold it (shared ownership), so the writer may
// signal after the caller has already seen the result and left. The writer
// sets `result`, then publishes `done` with release order; the caller reads
// `result` only after seeing `done`. A WriteThen's request holds its own
// entry and callback instead of a waiting caller.
struct Sink::Request {
  Entry* entry = nullptr;  // nullptr: close the trail
  Entry own;               // a WriteThen's entry
  std::function<void(base::Error)> then;
  base::Error result;
  std::atomic<int> done{0};

  base::Error Wait() {
    while (done.load(std::memory_order_acquire) == 0) done.wait(0, std::memory_order_acquire);
    return result;
  }
  void Finish(base::Error err) {
    if (then) {
      then(std::move(err));
      return;
    }
    result = std::move(err);
    done.store(1, std::memory_order_release);
    done.notify_one();
  }
};

Sink::Sink(std::string path, int fd, off_t size, std::string prev, std::string key, platform::Files& files)
    : path_(std::move(path)),
      files_(files),
      key_(std::move(key)),
      fd_(fd),
      prev_(std::move(prev)),
      size_(size) {
  writer_ = std::thread([this] { Run(); });
}

Sink::~Sink() {
  if (writer_.joinable()) (void)Close();
}

bool Sink::Enqueue(std::shared_ptr<Request> r) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    closing_ = r->entry == nullptr;
    queue_.push_back(std::move(r));
  }
  work_.notify_one();
  return true;
}

base::Error Sink::Write(Entry& entry) {
  auto r = std::make_shared<Request>();
  r->entry = &entry;
  if (!Enqueue(r)) return ErrTrailClosed();
  return r->Wait();
}

void Sink::WriteThen(Entry entry, std::function<void(base::Error)> done) {
  auto r = std::make_shared<Request>();
  r->own = std::move(entry);
  r->entry = &r->own;
  r->then = std::move(done);
  if (!Enqueue(r)) r->then(ErrTrailClosed());
}

base::Error Sink::Close() {
  auto r = std::make_shared<Request>();
  if (!Enqueue(r)) return {};
  base::Error err = r->Wait();
  writer_.join();
  return err;
}

void Sink::Run() {
  std::vector<std::shared_ptr<Request>> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    // Everything that arrived while the last group was being flushed is
    // the next group; a Close is always the last request.
    const auto* first = batch.data();
    const auto* last = first + batch.size();
    bool close = batch.back()->entry == nullptr;
    if (close) --last;
    Commit(first, last);
    if (close) {
      batch.back()->Finish(CloseFile());
      return;
    }
    batch.clear();
  }
}

void Sink::Commit(const std::shared_ptr<Request>* first, const std::shared_ptr<Request>* last) {
  if (first == last) return;
  std::vector<base::Error> results(static_cast<size_t>(last - first));
  auto release = [&] {
    for (const auto* r = first; r != last; ++r) (*r)->Finish(std::move(results[static_cast<size_t>(r - first)]));
  };
  if (closed_) {
    for (auto& res : results) res = ErrTrailClosed();
    release();
    return;
  }
  // After a failure the trail may end past its last durable entry (a part
  // of a line, or lines whose fsync failed): it is cut back there before
  // anything more is written, so the chain goes on from that entry.
  if (stopped_) {
    if (base::Error cut = CutBack()) {
      base::Error err = base::Wrapf(cut, "audit: cutting the trail back to its last durable entry failed");
      for (auto& res : results) res = err;
      Stopped(err, results.size());
      release();
      return;
    }
  }
  // Each line goes to the kernel by a write of its own, as it always has,
  // so that a process killed amid a group leaves whole lines; the chain and
  // the length advance only once the whole group is durable.
  std::string prev = prev_;
  off_t added = 0;
  std::string line;
  base::Error failed;
  size_t refused = 0;  // entries refused on their own (not the disk's doing)
  for (const auto* r = first; r != last && !failed; ++r) {
    line.clear();
    base::Error& res = results[static_cast<size_t>(r - first)];
    if ((res = Line(*(*r)->entry, prev, line))) {
      ++refused;
      continue;
    }
    prev = (*r)->entry->entry_hash;
    added += static_cast<off_t>(line.size());
    failed = Append(line);
  }
  if (!failed && added > 0 && files_.fsync(fd_) != 0) {
    base::Error cause = base::Error::FromErrno(errno);
    failed = base::Error::Wrap(fmt::format("audit: entry written but not durable: {}", cause.message()), cause);
  }
  if (failed) {
    for (auto& res : results) {
      if (!res) res = failed;
    }
    Stopped(failed, results.size() - refused);
  } else {
    size_ += added;
    prev_ = std::move(prev);
    if (stopped_ && added > 0) {
      base::Logf("audit: recording in {} resumed; {} entries were lost while it was stopped", path_, lost_);
      stopped_ = false;
      lost_ = 0;
    }
  }
  release();
}

void Sink::Stopped(const base::Error& err, size_t lost) {
  if (!stopped_) {
    base::Logf("audit: WARNING recording in {} stopped: {}; each later entry tries again", path_, err);
    stopped_ = true;
  }
  lost_ += lost;
}

base::Error Sink::Line(Entry& entry, const std::string& prev, std::string& out) {
  if (base::Error err = entry.ComputeHash(prev)) return err;
  auto serialized = Serialize(entry);
  if (!serialized) return serialized.error();
  if (serialized->size() + 1 > kMaxLineBytes) {
    return base::Errorf("audit: entry {} is {} bytes, over the {} limit", entry.id, serialized->size() + 1,
                        kMaxLineBytes);
  }
  out += *serialized;
  out.push_back('\n');
  return {};
}

base::Error Sink::Append(std::string_view bytes) {
  // The loop only carries on after a short write, and no other line can
  // come between (this thread is the only writer).
  while (!bytes.empty()) {
    ssize_t n = files_.write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error cause = n < 0 ? base::Error::FromErrno(errno) : base::Error::New("short write");
      // A part of a line left at the end would make the next start refuse
      // the whole trail.
      base::Error failed = cause;
      if (base::Error cut = CutBack()) {
        failed = base::Error::Wrap(
            fmt::format("{}; cutting it back to its last whole entry failed: {}", cause.message(), cut.message()),
            cause);
      }
      return base::Wrapf(failed, "audit: trail may be truncated after a failed write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error Sink::CutBack() {
  // Flushed, so that the cut holds after a crash too.
  if (files_.ftruncate(fd_, size_) != 0 || files_.fsync(fd_) != 0) return base::Error::FromErrno(errno);
  return {};
}

std::string Sink::Digest(std::string_view bytes) const {
  return base::HexEncode(base::HmacSha256(key_, bytes));
}

base::Error Sink::CloseFile() {
  closed_ = true;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Error::PathErrno("close", path_, errno);
  return {};
}

base::Result<std::unique_ptr<Sink>> Open(const std::string& path, platform::Files& files,
                                         const base::RandomSource& random) {
  if (base::ContainsNUL(path)) return base::Error::PathErrno("open", path, EINVAL);
  if (base::Error err = platform::MkdirAll(files, base::DirName(path), 0700)) return err;
  // Each Open has its own file description, so the flock below also keeps
  // out a second Open of the same trail within this process.
  base::Result<base::UniqueFd> opened = base::OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return opened.error();
  base::UniqueFd fd = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    base::Error cause = base::Error::FromErrno(errno);
    return base::Error::Wrap(
        fmt::format("audit: {} is already open by another process: {}", path, cause.message()), cause);
  }
  auto prev = LastHash(path);
  if (!prev) return prev.error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::PathErrno("stat", path, errno);
  auto key = DigestKey(path + ".key", files, random);
  if (!key) return key.error();
  // A trail with no entry may have just been created: make its name durable
  // too, or the first entries' fsyncs could survive a crash in a file that
  // no directory names.
  if (prev->empty()) {
    if (base::Error err = platform::FsyncDir(files, base::DirName(path))) return err;
  }
  try {
    std::unique_ptr<Sink> sink(
        new Sink(path, fd.get(), st.st_size, std::move(*prev), std::move(*key), files));
    fd.release();
    return sink;
  } catch (const std::system_error& e) {  // the writer thread could not be started
    return base::Errorf("audit: start the writer of {}: {}", path, e.what());
  }
}

}  // namespace tarnwick::audit
