#include "watch/workers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace tarnwick::watch {

namespace {

// The process's workers once started. Never destroyed: a wait may still
// end while the process exits, after they stopped.
std::atomic<Workers*> process_workers{nullptr};

}  // namespace

Workers& Workers::Process() {
  static Workers* workers = [] {
    auto* w = new Workers();
    process_workers.store(w);
    return w;
  }();
  return *workers;
}

void Workers::StopProcess() {
  if (Workers* w = process_workers.load()) w->Stop();
}

Workers::Workers() {
  for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Loop(); });
}

void Workers::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  job();
}

void Workers::RunAll(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  const size_t parts = std::min(kThreads, jobs.size());
  auto all = std::make_shared<std::vector<std::function<void()>>>(std::move(jobs));
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      for (auto& job : *all) job();
      return;
    }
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
    cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and every job given has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tarnwick::watch
