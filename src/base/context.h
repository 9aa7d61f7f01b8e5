// Context: the cancellation signal of one request (or of any piece of work
// that another thread may need to stop). It fires once, when the client goes
// away, the server shuts down, or its parent fires; waiting on it is how a
// long-poll learns to stop early. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that only fires when Cancel is called on it.
  static std::shared_ptr<Context> Background() { return std::shared_ptr<Context>(new Context()); }
  // A child that fires when `parent` fires, or when cancelled itself.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Fires the signal (and every child's); later calls do nothing.
  void Cancel();
  bool Done() const;
  // Blocks until the signal fires or `timeout` passes; true when it fired.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Wait() const;
  // Runs `fn` once when the signal fires (at once, on this thread, if it
  // already has). `fn` must not block.
  void OnCancel(std::function<void()> fn);

 private:
  Context() = default;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace tarnwick::base
