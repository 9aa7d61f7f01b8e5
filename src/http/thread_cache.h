// Runs jobs each on a thread of its own, reusing threads that finished a
// job instead of creating one per job (creating and ending a thread costs
// more than a short HTTP/2 request). Never queues: a job that finds no idle
// thread gets a new one, so a job that blocks for long (a long-poll) never
// delays another. Idle threads end after a while, and only a few are kept.
//
// The cache is split into shards, each with its own lock and idle list, so
// that many connections starting jobs at once do not all queue on one lock;
// a calling thread always uses the same shard, and a thread goes back to
// the shard it was made for.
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

class ThreadCache;

// The process's cache for handlers that may block (HTTP/1.1 requests not
// marked short, HTTP/2 connections and their streams). It belongs to no
// server: a job may hold the last reference to its server's state, and a
// taken-over connection's handler may outlive its server.
ThreadCache& SharedThreads();

class ThreadCache {
 public:
  // At most `max_idle` idle threads are kept over all shards.
  ThreadCache(std::chrono::milliseconds idle_time, size_t max_idle);
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Starts `job` on an idle thread or a new one; false when no thread could
  // be had, or the cache was stopped (then `job` did not run).
  bool Run(std::function<void()> job);
  // Ends the idle threads and, as their jobs return, the busy ones, waiting
  // up to `limit` for all; true when none is left. No job starts after it.
  bool Stop(std::chrono::milliseconds limit);

 private:
  static constexpr size_t kShards = 16;
  struct Shard;
  struct Worker {
    Shard* shard;
    std::function<void()> job;
    std::condition_variable cv;
  };
  struct Shard {
    std::mutex mu;
    std::condition_variable done_cv;
    std::vector<Worker*> idle;  // most recently idle last
    size_t threads = 0;
    bool stopping = false;
  };
  void Loop(Worker* w);

  const std::chrono::milliseconds idle_time_;
  const size_t max_idle_;  // per shard
  Shard shards_[kShards];
};

}  // namespace tarnwick::http::detail
