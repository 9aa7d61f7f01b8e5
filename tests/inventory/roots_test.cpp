/*
 * Tests DescribeRoots, which fills in each Jail's userland release and disk usage from a shared
 * root reader under a time limit. A fake reader sets per-path answers, a per-read delay and paths
 * that block until Release, and it records how many reads ran and the most that ran at once. The
 * tests check that concurrent reads stay under kRootReadSlots, that each answer reaches its own
 * item, and that a read which overruns its limit is abandoned but left running and marked stuck.
 * While a root is stuck, later calls skip it without waiting, and the abandoned read holds its
 * reader only until it ends.
 */
#include "inventory/roots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "inventory/fakes.h"

namespace tarnwick::inventory {
namespace {

using namespace std::chrono_literals;

// Names items "j0", "j1" and so on by position, so a test can check that each answer landed on the
// item it belongs to and not in the order reads finished.
std::vector<Jail> ItemsAt(const std::vector<std::string>& paths) {
  std::vector<Jail> items;
  for (size_t i = 0; i < paths.size(); ++i) {
    Jail j;
    j.name = "j" + std::to_string(i);
    j.path = paths[i];
    items.push_back(j);
  }
  return items;
}

TEST(RootFacts, AtMostEightReadsAtOnceAndEveryItemAnswered) {
  auto roots = std::make_shared<testutil::Roots>();
  // Every read takes 20ms, so reads overlap; the max_running checks below, not timing, show that
  // they ran side by side but never more than kRootReadSlots at once.
  roots->delay = 20ms;
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back("/twenty/" + std::to_string(i));
    // Each root reports its own index as disk usage, so item 7 must come back with 7; any mix-up
    // between lanes shows here.
    roots->facts[paths.back()] = {std::string("14.1-RELEASE"), uint64_t(i)};
  }
  std::vector<Jail> items = ItemsAt(paths);
  DescribeRoots(items, roots, 5s);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].userland, "14.1-RELEASE") << i;
    EXPECT_EQ(items[i].disk_used_bytes, uint64_t(i)) << i;
    EXPECT_EQ(items[i].name, "j" + std::to_string(i));
  }
  EXPECT_EQ(roots->reads(), 20);
  EXPECT_LE(roots->max_running(), kRootReadSlots);
  EXPECT_GT(roots->max_running(), 1);
}

TEST(RootFacts, AHangingRootIsReadOnceUntilItsReadEnds) {
  auto roots = std::make_shared<testutil::Roots>();
  roots->facts["/hang/ok"] = {};
  roots->facts["/hang/stuck"] = {};
  // A path in hang blocks its read until Release, so this root always overruns the limit.
  roots->hang.insert("/hang/stuck");

  std::vector<Jail> items = ItemsAt({"/hang/ok", "/hang/stuck"});
  auto started = std::chrono::steady_clock::now();
  DescribeRoots(items, roots, 200ms);
  // The call waits out the full limit for the stuck read before it gives up on it and returns.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(items[0].userland, "14.2-RELEASE");
  EXPECT_EQ(items[1].userland_unknown, "reading the jail root did not finish within 200ms");
  EXPECT_EQ(items[1].disk_unknown, "reading the jail root did not finish within 200ms");
  EXPECT_FALSE(items[1].disk_used_bytes.has_value());
  // The mark outlives the call because the abandoned read is still running.
  EXPECT_TRUE(detail::RootReadStuck("/hang/stuck"));
  EXPECT_EQ(roots->reads(), 2);

  // While it hangs, later snapshots do not read it again and do not wait.
  items = ItemsAt({"/hang/ok", "/hang/stuck"});
  started = std::chrono::steady_clock::now();
  DescribeRoots(items, roots, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(items[1].userland_unknown, "a read of this jail root is already in progress");
  EXPECT_EQ(items[1].disk_unknown, "a read of this jail root is already in progress");
  // Only /hang/ok was read again (2 -> 3); the stuck root got its text without a read being
  // started.
  EXPECT_EQ(roots->reads(), 3);

  // Once it ends, the root is read again.
  roots->Release();
  ASSERT_TRUE(roots->WaitIdle());
  // The stuck mark is cleared from the read's own thread after it ends, so the test polls for up
  // to 500 x 10ms instead of checking at once.
  for (int i = 0; i < 500 && detail::RootReadStuck("/hang/stuck"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(detail::RootReadStuck("/hang/stuck"));
  items = ItemsAt({"/hang/stuck"});
  DescribeRoots(items, roots, 5s);
  EXPECT_EQ(items[0].userland, "14.2-RELEASE");
  EXPECT_EQ(roots->reads(), 4);
}

// The abandoned read outlives the call and everything the caller held: it
// owns its reader and its copy of the item.
TEST(RootFacts, AnAbandonedReadOwnsWhatItUses) {
  std::weak_ptr<testutil::Roots> weak;
  {
    auto roots = std::make_shared<testutil::Roots>();
    roots->facts["/own/stuck"] = {};
    roots->hang.insert("/own/stuck");
    weak = roots;
    std::vector<Jail> items = ItemsAt({"/own/stuck"});
    DescribeRoots(items, roots, 50ms);
    EXPECT_EQ(items[0].userland_unknown, "reading the jail root did not finish within 50ms");
  }
  // lock() succeeding after the caller's scope has closed shows that the abandoned read still
  // holds a shared owner of the reader.
  std::shared_ptr<testutil::Roots> roots = weak.lock();
  ASSERT_NE(roots, nullptr) << "the hanging read let go of its reader";
  roots->Release();
  ASSERT_TRUE(roots->WaitIdle());
  roots.reset();
  // Once the read is released and the test drops its own reference, the reader must expire, so the
  // ended read must have let go of it.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired()) << "the ended read kept its reader";
  EXPECT_FALSE(detail::RootReadStuck("/own/stuck"));
}

// Two items share one path, so two reads of the same root both overrun.
TEST(RootFacts, TwoOverrunsOfOneRootCountTwice) {
  auto roots = std::make_shared<testutil::Roots>();
  roots->facts["/twice/r"] = {};
  roots->hang.insert("/twice/r");
  // Two items sharing one root, read by two lanes at once.
  std::vector<Jail> items = ItemsAt({"/twice/r", "/twice/r"});
  DescribeRoots(items, roots, 50ms);
  EXPECT_EQ(items[0].userland_unknown, "reading the jail root did not finish within 50ms");
  EXPECT_EQ(items[1].userland_unknown, "reading the jail root did not finish within 50ms");
  // Clearing once must not unmark the root, because each overrun counts; the mark goes only when
  // both hanging reads have ended.
  detail::ClearRootStuck("/twice/r");
  EXPECT_TRUE(detail::RootReadStuck("/twice/r"));
  roots->Release();
  ASSERT_TRUE(roots->WaitIdle());
  for (int i = 0; i < 500 && detail::RootReadStuck("/twice/r"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(detail::RootReadStuck("/twice/r"));
}

TEST(RootFacts, ItemsWithoutAPathAreNotRead) {
  auto roots = std::make_shared<testutil::Roots>();
  // Empty paths produce the no-root-path text for both facts, and no read is ever started.
  std::vector<Jail> items = ItemsAt({"", ""});
  DescribeRoots(items, roots, 5s);
  EXPECT_EQ(items[0].userland_unknown, "the jail has no root path");
  EXPECT_EQ(items[1].disk_unknown, "the jail has no root path");
  EXPECT_EQ(roots->reads(), 0);
}

}  // namespace
}  // namespace tarnwick::inventory
