// The jail change events of this process: a bounded ring in memory that the
// kernel watcher appends to and "jail.watch" callers read from.
//
// Every event gets a sequence number (1 for the first of the process). A
// client keeps where it stopped as an opaque cursor, "<epoch>:<seq>", and
// asks for everything after it. Whenever the ring cannot say exactly what a
// client missed (no cursor, a malformed one, one from another process's
// ring, one from the future, or one whose following events were already
// dropped) the answer is "resync" with the current cursor: the client then
// re-reads the whole inventory. Nothing is written to disk; a new process
// has a new epoch, so every older cursor resyncs.
//
// Threading: one lock guards the ring. One thread (the watcher) appends; any
// number read and wait at once. A waiter holds no lock and no thread while
// it waits, and never polls: it is a small record subscribed to the signal
// of the generation it saw, which the next append fires, ending exactly the
// waits of that generation; its time limit is an entry in the process's
// timers. The answers of ended waits are read by the process's workers,
// an append's spread over all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"
#include "watch/signal.h"

namespace tarnwick::watch {

enum class Kind {
  Created,  // a jail was created; carries its jail id
  Removed,  // a watched jail was removed; carries its jail id
  Changed,  // a watched jail changed otherwise; carries its jail id
  Unsure,   // something may have changed that cannot be named; no jail id
};

// "created", "removed", "changed" or "unsure".
std::string_view KindText(Kind kind);

struct Event {
  uint64_t seq = 0;  // given by the ring
  Kind kind = Kind::Unsure;
  int64_t jid = 0;  // 0: none
  std::chrono::system_clock::time_point at{};  // the zero time: "now" on append

  // {"seq", "kind", "jid" (left out when 0), "at"}; "at" in RFC 3339 with
  // nanoseconds and the host's local offset.
  base::json::Value ToJson() const;
};

// The answer of a read.
struct Batch {
  std::string cursor;         // the ring's current cursor
  std::vector<Event> events;  // after the given cursor, oldest first
  bool resync = false;        // the ring cannot tell what the caller missed
};

// The size of the process's ring: the most events it keeps.
inline constexpr size_t kRingSize = 1024;

class Ring {
 public:
  // A ring keeping at most `size` events, with a fresh epoch: 16 lower-case
  // hex digits of `random`, or, when that fails, the current Unix time in
  // nanoseconds in base 36. `clock` stamps events that come without a time.
  Ring(size_t size, const base::RandomSource& random, base::Clock clock);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores `event` under the next sequence number (any number it carries is
  // replaced), drops the oldest events beyond the size and wakes every
  // waiter. Never fails.
  void Append(Event event);

  // Everything after `cursor`, at once.
  Batch Since(std::string_view cursor) const;

  // As Since, but when there is nothing to return yet, waits up to
  // `timeout` for an append, or until `ctx` ends, and then reads again.
  Batch Wait(const std::shared_ptr<base::Context>& ctx, std::string_view cursor,
             std::chrono::nanoseconds timeout) const;

  // Wait without a thread: `done` gets the batch, once. At once, on this
  // thread, when there is something to return (or `timeout` is 0 or less);
  // otherwise, once the next append, the end of `ctx` (a null `ctx` never
  // ends) or `timeout` ends the wait, a fresh read goes to it on one of the
  // process's workers (see Workers), where it may wait briefly. The ring
  // must outlive the wait.
  void WaitAsync(const std::shared_ptr<base::Context>& ctx, std::string_view cursor, std::chrono::nanoseconds timeout,
                 std::function<void(Batch)> done) const;

  const std::string& epoch() const { return epoch_; }

 private:
  // Tests count the waits in place, to see that an ended wait leaves
  // nothing behind on a quiet ring.
  friend class RingPeer;
  std::string CursorLocked() const;
  std::optional<uint64_t> Parse(std::string_view cursor) const;
  Batch SinceLocked(std::string_view cursor) const;

  const std::string epoch_;
  const size_t size_;
  const base::Clock clock_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::deque<Event> buf_;
  std::shared_ptr<Signal> notify_;
};

namespace detail {
// The epoch text of a new ring (see Ring's constructor).
std::string NewEpoch(const base::RandomSource& random, const base::Clock& clock);
}  // namespace detail

}  // namespace tarnwick::watch
