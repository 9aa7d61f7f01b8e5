/*
 * Fires a signal once: Cancel marks done_ under mu_, wakes every waiter, then runs the callbacks
 * OnCancel queued; a WithCancel child hangs a callback on its parent.
 */
#include "base/context.h"

namespace tarnwick::base {

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = Background();
  if (parent) {
    // Held weakly, so the parent's list does not keep a dropped child alive.
    std::weak_ptr<Context> weak = child;
    parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
  }
  return child;
}

void Context::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Run outside the lock, so a callback may call this context again without deadlock.
  for (auto& fn : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace tarnwick::base
