// One protocol session: ties a client's messages and its event stream
// together. The session table owns sessions; a stream holds a reference to
// the session it serves.
//
// Threading: id, proto and legacy never change. last_seen is read and written
// only under the session table's mutex. The event queue and the done flag have
// their own small lock, taken by a producer (a message POST), the stream
// that drains the queue and whoever removes the session; it is a leaf lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    cv.wait_for(lock, timeout, [&] { return done || !events.empty() || stop(); });
    Wake w;
    if (done) {
      w.ended = true;
    } else if (!events.empty()) {
      w.message = std::move(events.front());
      events.pop_front();
    }
    return w;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool done = false;
};

}  // namespace tarnwick::mcp
