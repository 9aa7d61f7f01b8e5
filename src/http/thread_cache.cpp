#include "http/thread_cache.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tarnwick::http::detail {

ThreadCache::~ThreadCache() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool ThreadCache::Run(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->cv.notify_one();
    return true;
  }
  auto* w = new Worker{std::move(job), {}};
  ++threads_;
  try {
    std::thread([this, w] { Loop(w); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    delete w;
    return false;
  }
  return true;
}

void ThreadCache::Loop(Worker* w) {
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> job = std::move(w->job);
    w->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (stopping_ || idle_.size() >= max_idle_) break;
    idle_.push_back(w);
    bool woken = w->cv.wait_for(lock, idle_time_, [&] { return w->job != nullptr || stopping_; });
    if (!woken || !w->job) {
      // Timed out or stopping: still on the idle list.
      idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
      break;
    }
  }
  --threads_;
  done_cv_.notify_all();
  lock.unlock();
  delete w;
}

}  // namespace tarnwick::http::detail
