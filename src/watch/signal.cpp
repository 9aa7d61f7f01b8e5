#include "watch/signal.h"

#include <atomic>
#include <utility>

namespace tarnwick::watch {

void Signal::Fire() {
  FireWith([](std::vector<std::function<void()>> callbacks) {
    for (auto& fn : callbacks) fn();
  });
}

void Signal::FireWith(const std::function<void(std::vector<std::function<void()>>)>& run) {
  std::map<uint64_t, std::function<void()>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    subscribers.swap(subscribers_);
  }
  cv_.notify_all();
  std::vector<std::function<void()>> callbacks;
  callbacks.reserve(subscribers.size());
  for (auto& [id, fn] : subscribers) callbacks.push_back(std::move(fn));
  run(std::move(callbacks));
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

uint64_t Signal::Subscribe(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      uint64_t id = next_id_++;
      subscribers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Unsubscribe(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  dropped = std::move(it->second);
  subscribers_.erase(it);
}

void Signal::wake() {
  // Taking the lock orders this wake-up after a waiter's look at its flag.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void WaitFor(const std::shared_ptr<Signal>& signal, const std::shared_ptr<base::Context>& ctx,
             std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (ctx) {
    // The end of the caller's context wakes the signal's waiters; only this
    // one finds its flag set, the others wait on.
    std::weak_ptr<Signal> weak = signal;
    ctx->OnCancel([weak, ended] {
      ended->store(true);
      if (auto s = weak.lock()) s->wake();
    });
  }
  std::unique_lock lock(signal->mu_);
  signal->cv_.wait_for(lock, timeout, [&] { return signal->fired_ || ended->load(); });
}

}  // namespace tarnwick::watch
