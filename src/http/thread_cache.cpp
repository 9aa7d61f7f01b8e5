#include "http/thread_cache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tarnwick::http::detail {

namespace {

// The shard of the calling thread: assigned in turn at a thread's first
// use, then fixed.
size_t ShardIndex(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}

}  // namespace

ThreadCache& SharedThreads() {
  // Never destroyed: jobs may still run when the process ends.
  static ThreadCache* cache = new ThreadCache(std::chrono::seconds(10), 1024);
  return *cache;
}

ThreadCache::ThreadCache(std::chrono::milliseconds idle_time, size_t max_idle)
    : idle_time_(idle_time), max_idle_(std::max<size_t>(1, (max_idle + kShards - 1) / kShards)) {}

ThreadCache::~ThreadCache() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    shard.stopping = true;
    for (Worker* w : shard.idle) w->cv.notify_one();
    shard.done_cv.wait(lock, [&] { return shard.threads == 0; });
  }
}

bool ThreadCache::Stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    shard.stopping = true;
    for (Worker* w : shard.idle) w->cv.notify_one();
  }
  bool all = true;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    all = shard.done_cv.wait_until(lock, deadline, [&] { return shard.threads == 0; }) && all;
  }
  return all;
}

bool ThreadCache::Run(std::function<void()> job) {
  Shard& shard = shards_[ShardIndex(kShards)];
  std::unique_lock lock(shard.mu);
  if (shard.stopping) return false;
  if (!shard.idle.empty()) {
    Worker* w = shard.idle.back();
    shard.idle.pop_back();
    w->job = std::move(job);
    // Under the lock: once it is released the worker may take the job,
    // run it and end before a late notify.
    w->cv.notify_one();
    return true;
  }
  auto* w = new Worker{&shard, std::move(job), {}};
  ++shard.threads;
  try {
    std::thread([this, w] { Loop(w); }).detach();
  } catch (const std::system_error&) {
    --shard.threads;
    delete w;
    return false;
  }
  return true;
}

void ThreadCache::Loop(Worker* w) {
  Shard& shard = *w->shard;
  std::unique_lock lock(shard.mu);
  while (true) {
    std::function<void()> job = std::move(w->job);
    w->job = nullptr;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's fault must not end the process; jobs catch their own, so
      // this is only what escaped them (an allocation failure).
      base::Logf("http: a job on a cached thread failed");
    }
    job = nullptr;
    lock.lock();
    if (shard.stopping || shard.idle.size() >= max_idle_) break;
    shard.idle.push_back(w);
    bool woken = w->cv.wait_for(lock, idle_time_, [&] { return w->job != nullptr || shard.stopping; });
    if (!woken || !w->job) {
      // Timed out or stopping: still on the idle list.
      shard.idle.erase(std::remove(shard.idle.begin(), shard.idle.end(), w), shard.idle.end());
      break;
    }
  }
  // Jobs may have used OpenSSL (a TLS write): its per-thread state goes
  // before the thread counts as ended, so a process that exits right after
  // the destructor does not see it as a leak.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --shard.threads;
  shard.done_cv.notify_all();
  lock.unlock();
  delete w;
}

}  // namespace tarnwick::http::detail
