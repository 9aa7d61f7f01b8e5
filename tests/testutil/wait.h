// Bounded waits for tests: a fault fails the test within seconds instead of
// hanging until CTest's time-out.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::testutil {

// Waits at most `limit` for the child `pid` to end and stores its wait
// status in `*status`. A child still running then is killed and reaped, and
// the result is a failure.
inline ::testing::AssertionResult WaitChild(pid_t pid, int* status,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return ::testing::AssertionSuccess();
    if (r < 0 && errno != EINTR) return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      return ::testing::AssertionFailure() << "child " << pid << " still running after " << limit.count()
                                           << " ms; killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs `body(i)` for i in [0, count) on threads of their own and waits at
// most `limit` for all of them. Threads still running then cannot be
// stopped or safely left behind, so the test program ends at once, failed.
inline void RunThreads(int count, const std::function<void(int)>& body,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      body(i);
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done == count; })) {
      std::fprintf(stderr, "%d of %d threads still running after %lld ms\n", count - done, count,
                   static_cast<long long>(limit.count()));
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  for (std::thread& t : threads) t.join();
}

// A thread whose end is waited for with a bound. A thread still running
// after the bound cannot be stopped or safely left behind (it uses the
// test's objects), so Join then ends the test program at once, failed;
// WaitFor only reports it, so the test can first ask the thread to stop.
class BoundedThread {
 public:
  BoundedThread() = default;
  explicit BoundedThread(std::function<void()> body) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> lock(state->mu);
      state->ended = true;
      state->cv.notify_all();
    });
  }
  BoundedThread(BoundedThread&&) = default;
  BoundedThread& operator=(BoundedThread&& other) {
    Join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~BoundedThread() { Join(); }

  bool joinable() const { return thread_.joinable(); }

  // Whether the thread has ended within `limit` (then it is joined).
  bool WaitFor(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      if (!state_->cv.wait_for(lock, limit, [&] { return state_->ended; })) return false;
    }
    thread_.join();
    return true;
  }

  // Joins the thread, or ends the program when it runs on past `limit`.
  void Join(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (WaitFor(limit)) return;
    std::fprintf(stderr, "a test thread still running after %lld ms\n", static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(1);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarnwick::testutil
