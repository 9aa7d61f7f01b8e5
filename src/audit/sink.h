// The open audit trail: an append-only file of JSON lines, each chained to
// the line before it by its hash (see entry.h), and the key of the trail's
// keyed digests.
//
// What "written" promises: when Write returns success the entry's whole
// line, line feed included, was handed to the kernel by one write (looping
// only over short writes) and an fsync begun after that had returned
// success, so the entry survives a crash of the process or the host. When
// a write fails part-way (a full disk), the trail is cut back to its length
// before that write's group (below), so it ends in a whole entry and the
// next start accepts it; when an fsync fails, or the cut does, the trail
// may end in an unsynced or partial line. Either way recording stops (the
// log says so) but the sink stays open: each later group first cuts the
// trail back to its last durable entry again and, once the cut and its
// writes succeed, the chain goes on from that entry and the log says that
// recording resumed and how many entries were lost meanwhile. An entry
// whose write failed is never acknowledged.
//
// Threading: Write, WriteThen and Close are served in the order they
// arrive by the sink's one writer thread. The writer takes every request
// waiting when it is free and commits them as one group: it chains and
// appends their lines in arrival order, then makes them durable with one
// fsync, and only then releases their callers. Entries written by
// concurrent callers so share one fsync, while each caller still returns
// only once its own entry is durable and the chain is the order of
// arrival. When a group fails (a full disk, a failed fsync) none of its
// entries is acknowledged: the cut goes back to the end of the last group
// that was durable. Digest takes no lock: the key never changes after Open.
// One process, and one Open within it, holds the trail at a time (an
// exclusive flock on the sink's own file description).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/entry.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace tarnwick::audit {

// The longest line of a trail, line feed included.
inline constexpr size_t kMaxLineBytes = 1048576;
// Size of the digest key, in bytes.
inline constexpr size_t kKeyBytes = 32;

// "audit: trail is closed": every Write after Close returns this.
const base::Error& ErrTrailClosed();

// What the protocol server needs of a trail. The file sink implements it;
// tests of the server may put a double in its place.
class Writer {
 public:
  virtual ~Writer() = default;
  // Chains and records `entry`, filling in its prev_entry_hash and
  // entry_hash. Returns once the entry is on stable storage, or a failure.
  virtual base::Error Write(Entry& entry) = 0;
  // Records `entry` as Write does without waiting for it: `done` runs once
  // with Write's outcome when the entry is on stable storage (or failed).
  // It may run on the calling thread before WriteThen returns, or on the
  // writer's thread, where it must be quick and never wait on the trail.
  // This one writes at once on the calling thread.
  virtual void WriteThen(Entry entry, std::function<void(base::Error)> done);
  // The lower-case hex HMAC-SHA256 of `bytes` under the trail's key
  // (64 characters).
  virtual std::string Digest(std::string_view bytes) const = 0;
};

class Sink final : public Writer {
 public:
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  base::Error Write(Entry& entry) override;
  void WriteThen(Entry entry, std::function<void(base::Error)> done) override;
  std::string Digest(std::string_view bytes) const override;

  // Ends the trail: entries whose Write began before it are written first,
  // later writes return ErrTrailClosed(), the file is closed (dropping the
  // lock). A second Close does nothing and succeeds.
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  struct Request;
  friend base::Result<std::unique_ptr<Sink>> Open(const std::string& path, platform::Files& files,
                                                  const base::RandomSource& random);
  Sink(std::string path, int fd, off_t size, std::string prev, std::string key, platform::Files& files);

  // Queues `r`; false when the sink is closing.
  bool Enqueue(std::shared_ptr<Request> r);
  void Run();
  // Writes the group of entries [first, last) with one fsync and releases
  // each request with its outcome.
  void Commit(const std::shared_ptr<Request>* first, const std::shared_ptr<Request>* last);
  // Chains `entry` on `prev` and appends its line, line feed included, to
  // `out`.
  static base::Error Line(Entry& entry, const std::string& prev, std::string& out);
  // Hands `bytes` to the file, looping over short writes.
  base::Error Append(std::string_view bytes);
  // Cuts the trail back to size_, its last durable entry, durably.
  base::Error CutBack();
  // Notes that a group failed with `err`, losing `lost` entries: the log
  // says so when recording stops.
  void Stopped(const base::Error& err, size_t lost);
  base::Error CloseFile();

  const std::string path_;
  platform::Files& files_;
  const std::string key_;  // kKeyBytes raw bytes

  std::mutex mu_;                    // guards queue_ and closing_ only
  std::condition_variable work_;     // signalled when a request is queued
  std::vector<std::shared_ptr<Request>> queue_;  // waiting Writes (and a Close, last), in order
  bool closing_ = false;             // a Close was queued; nothing more is accepted

  // Used by the writer thread only.
  int fd_;                // write-only, append, holding the flock; -1 once closed
  std::string prev_;      // hash of the last line written or found at open
  off_t size_ = 0;        // the trail's length after its last durable entry
  bool stopped_ = false;  // the last group failed: the file may end past size_
  size_t lost_ = 0;       // entries failed since recording stopped
  bool closed_ = false;

  std::thread writer_;    // started last, joined by Close
};

// Opens or creates the trail at `path` (directory 0700, file 0600), locks
// it, checks that its last line matches its own hash, and loads the chain
// head and the digest key from PATH.key (created with 32 random bytes when
// missing, drawn from `random`: the system's is base::RandomBytes). Its
// writes, flushes and cuts go through `files`, which must outlive the sink.
// Any failure closes the file again.
base::Result<std::unique_ptr<Sink>> Open(const std::string& path, platform::Files& files,
                                         const base::RandomSource& random);

}  // namespace tarnwick::audit
