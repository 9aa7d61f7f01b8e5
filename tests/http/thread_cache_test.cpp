#include "http/thread_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

TEST(ThreadCache, ABlockedJobNeverDelaysAnother) {
  ThreadCache cache(10s, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  ASSERT_TRUE(cache.Run([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return release; });
  }));
  // Many more jobs than idle threads are kept: each still starts at once.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(cache.Run([&] {
      std::lock_guard l(mu);
      ++done;
      cv.notify_all();
    }));
  }
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return done == 20; }));
  release = true;
  cv.notify_all();
}

// Jobs run on this thread so far (a reused thread counts past one).
thread_local int jobs_here = 0;

TEST(ThreadCache, ReusesThreadsAndEndsThemOnDestruction) {
  int on_reused_thread = 0;
  {
    ThreadCache cache(10s, 4);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(cache.Run([&] {
        std::lock_guard l(mu);
        if (++jobs_here > 1) ++on_reused_thread;
        ++done;
        cv.notify_all();
      }));
      // One job at a time: the same idle thread takes the next.
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return done == i + 1; }));
    }
  }  // the destructor ends the idle threads
  EXPECT_GT(on_reused_thread, 0);
}

}  // namespace
}  // namespace tarnwick::http::detail
