#include "http/disconnect_watcher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.h"
#include "testutil/wait.h"

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

// Many connections at once go in and out of their watch, some for less
// than the watcher's period and some for longer; every client that leaves
// while its handler runs is noticed within a bound, also by a watcher that
// had gone to sleep for want of anything to watch.
TEST(DisconnectWatcher, EveryClientThatLeavesALongHandlerIsNoticedFromManyThreads) {
  auto started = DisconnectWatcher::Start(base::SystemTime().steady);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<DisconnectWatcher> watcher = std::move(*started);

  constexpr int kConns = 8;
  constexpr int kRounds = 6;
  // Idle long enough for the watcher to sleep (40 empty periods).
  constexpr auto kIdle = DisconnectWatcher::kArmAfter * 48;
  std::mutex failure_mu;
  std::string failure;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(failure_mu);
    if (failure.empty()) failure = what;
  };

  testutil::RunThreads(
      kConns,
      [&](int c) {
        for (int round = 0; round < kRounds; ++round) {
          // Every thread waits alike between rounds, so all of them watch
          // again at once, the watcher asleep half of the time.
          if (round % 2 == 1) std::this_thread::sleep_for(kIdle);
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");
          std::unique_ptr<Stream> server = NewPlainStream(pair[0], "peer", base::SystemTime().steady);
          DisconnectWatcher::Slot* slot = watcher->Add(server.get());
          // Short handlers first: the connection's slot is reused.
          for (int quick = 0; quick < 20; ++quick) {
            watcher->Watch(slot, [] {});
            watcher->Unwatch(slot);
          }
          auto seen = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
          auto fired = std::make_shared<bool>(false);
          watcher->Watch(slot, [seen, fired] {
            std::lock_guard lock(seen->first);
            *fired = true;
            seen->second.notify_all();
          });
          // Long enough to be armed, then the client leaves.
          std::this_thread::sleep_for(DisconnectWatcher::kArmAfter * (2 + c % 3));
          ::close(pair[1]);
          {
            std::unique_lock lock(seen->first);
            if (!seen->second.wait_for(lock, 2s, [&] { return *fired; })) {
              fail("connection " + std::to_string(c) + ", round " + std::to_string(round) +
                   ": the client's leaving not noticed within 2 s");
            }
          }
          watcher->Unwatch(slot);
          watcher->Remove(slot);
        }
      },
      60s);
  EXPECT_EQ(failure, "");
}

// A Watch made as the watcher decides to sleep for want of anything to
// watch, before it says so, is seen all the same: the client's leaving is
// noticed.
TEST(DisconnectWatcher, AWatchJustAsTheWatcherGoesToSleepIsSeen) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::unique_ptr<Stream> server = NewPlainStream(pair[0], "peer", base::SystemTime().steady);
  std::mutex mu;
  std::condition_variable cv;
  bool watched = false;
  bool fired = false;
  DisconnectWatcher* watcher_at = nullptr;
  DisconnectWatcher::Slot* slot = nullptr;
  std::atomic<bool> ready{false};
  auto started = DisconnectWatcher::Start(base::SystemTime().steady, [&] {
    if (!ready.exchange(false)) return;
    watcher_at->Watch(slot, [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    watched = true;
    cv.notify_all();
  });
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<DisconnectWatcher> watcher = std::move(*started);
  watcher_at = watcher.get();
  slot = watcher->Add(server.get());
  ready.store(true);
  {
    // It sleeps after 40 empty periods.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return watched; })) << "the watcher never went to sleep";
  }
  ::close(pair[1]);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return fired; })) << "the client's leaving not noticed within 2 s";
  }
  watcher->Unwatch(slot);
  watcher->Remove(slot);
}

}  // namespace
}  // namespace tarnwick::http::detail
