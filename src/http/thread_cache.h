// Runs jobs each on a thread of its own, reusing threads that finished a
// job instead of creating one per job (creating and ending a thread costs
// more than a short HTTP/2 request). Never queues: a job that finds no idle
// thread gets a new one, so a job that blocks for long (a long-poll) never
// delays another. Idle threads end after a while, and only a few are kept.
//
// Threading: Run may be called from any thread. The destructor ends the
// idle threads and waits for every thread; jobs still running must finish
// first, and no job may own the last reference to the cache's owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tarnwick::http::detail {

class ThreadCache {
 public:
  ThreadCache(std::chrono::milliseconds idle_time, size_t max_idle)
      : idle_time_(idle_time), max_idle_(max_idle) {}
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Starts `job` on an idle thread or a new one; false when no thread could
  // be had (then `job` did not run).
  bool Run(std::function<void()> job);

 private:
  struct Worker {
    std::function<void()> job;
    std::condition_variable cv;
  };
  void Loop(Worker* w);

  const std::chrono::milliseconds idle_time_;
  const size_t max_idle_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<Worker*> idle_;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace tarnwick::http::detail
