#include "http/thread_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testutil/wait.h"

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

TEST(ThreadCache, ABlockedJobNeverDelaysAnother) {
  // Declared before the cache: they outlive every job it runs, and the
  // blocked job is let go on every way out of the test, so a cache that
  // makes jobs wait fails here, on this test's own bound.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  auto let_go = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  };
  ThreadCache cache(10s, 4);
  LetGo guard{let_go};
  // Many more jobs than idle threads are kept: each still starts at once,
  // and starting them never waits for the blocked one. All are started
  // from one thread, as a connection's loop does, so all go to one shard.
  auto started = std::async(std::launch::async, [&] {
    bool all = cache.Run([&] {
      std::unique_lock l(mu);
      cv.wait_for(l, 10s, [&] { return release; });
    });
    for (int i = 0; i < 20 && all; ++i) {
      all = cache.Run([&] {
        std::lock_guard l(mu);
        ++done;
        cv.notify_all();
      });
    }
    return all;
  });
  bool in_time = started.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "starting a job waited for the blocked one";
  if (in_time) {
    EXPECT_TRUE(started.get());
  }
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return done == 20; })) << done;
  }
  let_go();
  // A Run still waiting ends once the blocked job is let go.
  if (started.valid()) started.wait();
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

// Many threads start jobs at once while idle threads keep timing out
// (an idle time of a millisecond): a job handed to a thread at the moment
// it gives up waiting must still run, each within a bound.
TEST(ThreadCache, EveryJobStartedFromManyThreadsRunsWhileIdleThreadsTimeOut) {
  constexpr int kStarters = 8;
  constexpr int kJobs = 2000;
  ThreadCache cache(1ms, 4);
  std::mutex failure_mu;
  std::string failure;
  testutil::RunThreads(
      kStarters,
      [&](int i) {
        // Shared with the jobs: one that runs late must find it alive.
        struct Count {
          std::mutex mu;
          std::condition_variable cv;
          int ran = 0;
        };
        auto count = std::make_shared<Count>();
        for (int k = 0; k < kJobs; ++k) {
          if (!cache.Run([count] {
                std::lock_guard l(count->mu);
                ++count->ran;
                count->cv.notify_all();
              })) {
            std::lock_guard l(failure_mu);
            failure = "no thread for a job";
            return;
          }
          // Now and then the idle threads time out before the next job.
          if (k % 64 == 0) std::this_thread::sleep_for(1ms);
          std::unique_lock l(count->mu);
          if (!count->cv.wait_for(l, 5s, [&] { return count->ran == k + 1; })) {
            std::lock_guard fl(failure_mu);
            failure = "starter " + std::to_string(i) + ": job " + std::to_string(k) + " not run within 5 s";
            return;
          }
        }
      },
      60s);
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tarnwick::http::detail
