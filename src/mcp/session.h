// One protocol session: ties a client's messages and its event stream
// together. The session table owns sessions; a stream holds a reference to
// the session it serves.
//
// Threading: id, proto and legacy never change. last_seen is read and written
// only under the session table's mutex. The event queue, the done flag and
// the count of calls whose answers the stream still owes have their own
// small lock, taken by a producer (a message POST), the stream that drains
// the queue and whoever removes the session; it is a leaf lock.
//
// A session retired at the server's drain (Retire) keeps its stream open
// while any call that names it still runs: the stream carries those
// answers, then ends, since a client of the older transport reads its
// answers only there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::mcp {

struct Session {
  // Room of the event queue; producers never wait for it.
  static constexpr size_t kQueueSize = 32;

  Session(std::string id_, std::string proto_, bool legacy_, std::chrono::system_clock::time_point now)
      : id(std::move(id_)), proto(std::move(proto_)), legacy(legacy_), last_seen(now) {}

  const std::string id;
  const std::string proto;
  const bool legacy;
  std::chrono::system_clock::time_point last_seen;  // under the table's mutex
  std::atomic<bool> streaming{false};              // a streamable event stream is open

  // Adds an encoded message to the queue unless it is full or the session
  // has ended; true when queued.
  bool Push(std::string msg) {
    {
      std::lock_guard lock(mu);
      if (done || events.size() >= kQueueSize) return false;
      events.push_back(std::move(msg));
    }
    cv.notify_all();
    return true;
  }

  // Fires the done signal; only whoever removed the session from the table
  // calls it, so it fires once.
  void end() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }

  // Counts a call whose answer goes onto this session's stream; false when
  // the session has ended (its stream takes nothing more). EndCall once the
  // answer is queued, or dropped.
  bool BeginCall() {
    std::lock_guard lock(mu);
    if (done) return false;
    ++calls;
    return true;
  }
  void EndCall() {
    {
      std::lock_guard lock(mu);
      --calls;
    }
    cv.notify_all();
  }

  // The end at a drain: the stream goes on until no counted call is left
  // and it has sent what is queued, then ends.
  void Retire() {
    {
      std::lock_guard lock(mu);
      retiring = true;
    }
    cv.notify_all();
  }

  // Wakes a waiting stream so it re-checks its request's context.
  void WakeWaiter() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  bool ended() const {
    std::lock_guard lock(mu);
    return done;
  }

  size_t queued() const {
    std::lock_guard lock(mu);
    return events.size();
  }

  // What a stream waits for: the session ending, a message, or its next
  // keep-alive, due after `timeout`; `stop` is re-checked on every wake.
  struct Wake {
    bool ended = false;
    std::optional<std::string> message;  // set when one was taken
  };
  template <typename Stop>
  Wake WaitFor(std::chrono::nanoseconds timeout, Stop stop) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return done || !events.empty() || (retiring && calls == 0) || stop(); });
    Wake w;
    if (done) {
      w.ended = true;
    } else if (!events.empty()) {
      w.message = std::move(events.front());
      events.pop_front();
    } else if (retiring && calls == 0) {
      w.ended = true;
    }
    return w;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool done = false;
  bool retiring = false;
  int64_t calls = 0;
};

}  // namespace tarnwick::mcp
