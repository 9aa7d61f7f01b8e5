#include "watch/workers.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace tarnwick::watch {

Workers& Workers::Process() {
  // Never destroyed: waits may still end while the process exits.
  static Workers* workers = new Workers();
  return *workers;
}

Workers::Workers() {
  for (size_t i = 0; i < kThreads; ++i) std::thread([this] { Loop(); }).detach();
}

void Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Workers::RunAll(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  const size_t parts = std::min(kThreads, jobs.size());
  auto all = std::make_shared<std::vector<std::function<void()>>>(std::move(jobs));
  {
    std::lock_guard lock(mu_);
    for (size_t p = 0; p < parts; ++p) {
      // Part p takes every parts-th job from p: one queue entry per
      // thread, not one per job.
      jobs_.push_back([all, p, parts] {
        for (size_t i = p; i < all->size(); i += parts) {
          (*all)[i]();
          (*all)[i] = nullptr;
        }
      });
    }
  }
  cv_.notify_all();
}

void Workers::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !jobs_.empty(); });
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tarnwick::watch
