// Time limits of waiting calls, kept by one thread for the whole process:
// a wait with a limit costs an entry here, not a thread of its own.
//
// Threading: After and Cancel may be called from any thread. Callbacks run
// on the timers' thread, outside its lock, one after another, so they must
// be quick (they end a wait and hand its answer on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tarnwick::watch {

class Timers {
 public:
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  // The process's timers; their thread starts at the first use and lasts
  // as long as the process.
  static Timers& Process();
  // Ends the timers' thread, if it ever started, and joins it; timers not
  // yet run never run, and later ones are not kept. For the end of the
  // process.
  static void StopProcess();

  // Runs `fn` once `d` has passed (at the next turn of the thread when it
  // has passed already). Never returns 0.
  Id After(std::chrono::nanoseconds d, std::function<void()> fn);
  // Withdraws a timer that has not run; unknown ids and 0 are ignored.
  void Cancel(Id id);

 private:
  Timers() = default;
  void Run();
  void Stop();

  std::thread thread_;
  bool stopping_ = false;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  Id next_ = 1;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::unordered_map<Id, Clock::time_point> when_;
};

}  // namespace tarnwick::watch
