/*
 * Tests the lookup of a dataset's used bytes and the start of the host roots listing.
 * DatasetUsedFrom wraps a listing callback, and each test counts how often that callback runs.
 * This shows the listing waits for the first look-up, then answers every later one, including a
 * failed listing's error. DatasetTable's List runs the listing ahead, and Used answers from it
 * without listing again. HostRoots' Prepare is shown to run its lister on another thread and
 * return without waiting for it.
 */
#include "inventory/host_roots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::inventory {
namespace {

// Sets only the name and the used bytes; every other Volume field keeps its default.
model::Volume volume(std::string name, int64_t used) {
  model::Volume v;
  v.meta.name = std::move(name);
  v.used_bytes = used;
  return v;
}

TEST(DatasetUsed, OneListingAnswersEveryDataset) {
  int listings = 0;
  auto used = detail::DatasetUsedFrom([&]() -> base::Result<std::vector<model::Volume>> {
    ++listings;
    // The entries cover a zero, a snapshot name and a used value of -1, so each look-up rule has
    // its own row.
    return std::vector<model::Volume>{volume("zroot", 900), volume("zroot/jails/web", 0),
                                       volume("zroot/jails/web@daily", 7), volume("zroot/odd", -1),
                                       volume("zroot/jails/db", 1234)};
  });
  EXPECT_EQ(listings, 0) << "nothing is listed before the first look-up";
  struct Case {
    const char* dataset;
    uint64_t want;
    const char* error;
  };
  // A name absent from the listing, a negative used value and an empty name each fail with their
  // own message rather than answering 0.
  const Case cases[] = {
      {"zroot/jails/db", 1234, nullptr},
      {"zroot/jails/web", 0, nullptr},
      {"zroot/jails/web@daily", 7, nullptr},
      {"zroot/jails/gone", 0, "zfs: no such dataset"},
      {"zroot/odd", 0, "zfs: the used property is negative"},
      {"", 0, "zfs: the dataset has no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    base::Result<uint64_t> got = used(c.dataset);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Six look-ups, one listing: the first look-up's listing is kept for the rest.
  EXPECT_EQ(listings, 1);
}

TEST(DatasetUsed, AFailedListingIsEveryLookUpsError) {
  int listings = 0;
  auto used = detail::DatasetUsedFrom([&]() -> base::Result<std::vector<model::Volume>> {
    ++listings;
    // The failure is kept as the listing's result: both look-ups get this exact message and the
    // callback is not run a second time.
    return base::Error::New("zfs: list datasets failed (rc=-1)");
  });
  for (const char* name : {"zroot/a", "zroot/b"}) {
    base::Result<uint64_t> got = used(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "zfs: list datasets failed (rc=-1)");
  }
  EXPECT_EQ(listings, 1);
}

TEST(DatasetUsed, AListingMadeAheadAnswersTheLookUps) {
  int listings = 0;
  DatasetTable table([&]() -> base::Result<std::vector<model::Volume>> {
    ++listings;
    return std::vector<model::Volume>{volume("zroot/jails/db", 1234)};
  });
  // A second List does not list again, and Used below reuses the same result.
  table.List();
  table.List();
  EXPECT_EQ(listings, 1);
  base::Result<uint64_t> got = table.Used("zroot/jails/db");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 1234u);
  EXPECT_EQ(listings, 1);
}

// Prepare begins the listing on a thread of its own and returns without
// waiting for it: the listing here cannot end before the test, after
// Prepare returned, opens its gate.
TEST(HostRoots, PrepareListsOnAThreadOfItsOwn) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool listed = false;
    bool waited_for_gate = false;
    std::thread::id lister;
  };
  // Shared so the gate stays alive for as long as the lister's copy of the lambda holds it, even
  // past this scope.
  auto gate = std::make_shared<Gate>();
  HostRoots roots(host::rootfs::Deps{}, [gate]() -> base::Result<std::vector<model::Volume>> {
    std::unique_lock lock(gate->mu);
    gate->lister = std::this_thread::get_id();
    // True only if the gate opened within five seconds; had Prepare waited for the listing, the
    // gate would open only after that wait timed out.
    gate->waited_for_gate = gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
    gate->listed = true;
    gate->cv.notify_all();
    return std::vector<model::Volume>{};
  });
  roots.Prepare();
  // The gate opens only after Prepare has returned.
  std::unique_lock lock(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->listed; }));
  EXPECT_TRUE(gate->waited_for_gate);
  // The lister ran on a thread other than the test's.
  EXPECT_NE(gate->lister, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarnwick::inventory
