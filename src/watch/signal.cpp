#include "watch/signal.h"

#include <utility>

namespace tarnwick::watch {

void Signal::Fire() {
  std::map<uint64_t, std::function<void()>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    subscribers.swap(subscribers_);
  }
  for (auto& [id, fn] : subscribers) fn();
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

size_t Signal::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void Signal::Unsubscribe(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  dropped = std::move(it->second);
  subscribers_.erase(it);
}

void WaitFor(Signal& signal, const std::shared_ptr<base::Context>& ctx,
             std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  // One context is the only thing this thread blocks on: the signal and the
  // caller's context both cancel it.
  std::shared_ptr<base::Context> wake = base::Context::WithCancel(ctx);
  uint64_t id = signal.Subscribe([wake] { wake->Cancel(); });
  wake->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  signal.Unsubscribe(id);
  wake->Cancel();
}

}  // namespace tarnwick::watch
