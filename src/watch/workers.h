// The threads that end waits: a few, for the whole process. The thread that
// ends a wait (the watcher's, on an append that ends a thousand; the
// timers'; whichever noticed a client's departure) only hands the wait
// here, and a worker reads the ring and writes the answer (the call's
// audit entry is flushed together with those of the other waits it ended).
//
// Threading: Run may be called from any thread; jobs run in the order
// given, spread over the workers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::watch {

class Workers {
 public:
  // How many threads the process's workers have.
  static constexpr size_t kThreads = 4;

  // The process's workers; their threads start at the first use and last
  // as long as the process.
  static Workers& Process();
  // Ends the process's workers, if they ever started, once the jobs given
  // so far have run, and joins their threads. A job given later runs on
  // the thread that gives it. For the end of the process.
  static void StopProcess();

  void Run(std::function<void()> job);
  // Runs every one of `jobs`, spread over the workers in as many parts as
  // there are threads (one job each when they are few).
  void RunAll(std::vector<std::function<void()>> jobs);

 private:
  Workers();
  void Loop();
  void Stop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::watch
