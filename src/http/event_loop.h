// One I/O thread's loop: a poller (poller.h) of the sockets it serves, the
// deadlines of their handlers, and tasks other threads post to it. A
// socket costs no thread while it waits here (idle between requests, in
// its TLS handshake, sending its head or a small body, taking an answer).
//
// Threading: Run runs on the loop's thread, and so do handlers' OnEvent and
// OnDeadline and every other call except Post and Stop, which any thread
// may call. A handler belongs to the loop while the loop holds it (Adopt to
// Release or Drop); a released handler may come back through a posted task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/poller.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

class EventLoop {
 public:
  // Something waiting on a socket in the loop.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The socket is ready (kReadable, kWritable, kHangUp, ... of poller.h).
    virtual void OnEvent(uint32_t events) = 0;
    // The deadline set by SetDeadline has passed.
    virtual void OnDeadline() = 0;

   private:
    friend class EventLoop;
    Deadline deadline_ = kNoDeadline;
  };

  // One connection counted against the loop that serves it, from the
  // moment the loop is chosen for it until the connection ends or is taken
  // over: a new connection goes to the loop that serves the fewest (see
  // connections()). Move-only; an empty one counts nothing.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<EventLoop> loop);
    Share(Share&& other) noexcept : loop_(std::move(other.loop_)) {}
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { Reset(); }
    // The connection no longer counts (it was taken over).
    void Reset();

   private:
    std::shared_ptr<EventLoop> loop_;
  };

  // Fails when the process is out of descriptors.
  // Deadlines fall due by `clock`.
  static base::Result<std::shared_ptr<EventLoop>> New(base::SteadyClock clock);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves events, deadlines and tasks until Stop; then drops every handler
  // it holds and every task not yet run.
  void Run();
  // Any thread: ends Run soon. Later Posts are refused.
  void Stop();
  // Any thread: runs `task` on the loop's thread; false (the task dropped
  // at once) when the loop has stopped.
  bool Post(std::function<void()> task);

  // --- the loop's thread only ---
  // Takes `h` into the loop, watching `fd` for `events` (poller.h's bits).
  bool Adopt(std::shared_ptr<Handler> h, int fd, uint32_t events);
  // Changes the events watched on the handler's socket.
  void Watch(Handler* h, int fd, uint32_t events);
  // Stops watching `fd` and hands `h` back to the caller; no event or
  // deadline of it is delivered any more, in this round either.
  std::shared_ptr<Handler> Release(Handler* h, int fd);
  // Stops watching `fd` and drops the loop's hold on `h` (destroyed after
  // the current round of events).
  void Drop(Handler* h, int fd);
  void SetDeadline(Handler* h, Deadline when);
  bool stopping() const { return stopping_.load(); }

  // Any thread: the connections counted against this loop (Share).
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  EventLoop() = default;
  static uint64_t IdOf(Handler* h) { return reinterpret_cast<uintptr_t>(h); }
  void RunTasks();
  void RunDeadlines();
  int WaitMillis() const;

  base::SteadyClock clock_;
  std::unique_ptr<Poller> poller_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};

  std::mutex mu_;  // guards tasks_ and stopped_
  std::vector<std::function<void()>> tasks_;
  bool stopped_ = false;
  bool wake_pending_ = false;

  std::unordered_map<Handler*, std::shared_ptr<Handler>> held_;
  std::set<std::pair<Deadline, Handler*>> deadlines_;
  // Handlers gone during this round: their events are skipped, and dropped
  // ones are destroyed after the round.
  std::vector<Handler*> gone_;
  std::vector<std::shared_ptr<Handler>> graveyard_;
};

}  // namespace tarnwick::http::detail
