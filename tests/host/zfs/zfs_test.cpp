/*
 * Tests Lister::ListDatasets over a simulated ZFS store that the fixture seeds with two pools,
 * filesystems, a volume and snapshots. Names reduces a listing to its dataset names. The tests
 * check how a prefix selects datasets, which fields each model::Volume gets, that failed library
 * calls are reported without breaking later calls, and that concurrent calls on one Lister each
 * get a whole list.
 */
#include "host/zfs/zfs.h"

#include <gtest/gtest.h>

#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::host::zfs {
namespace {

using sim::DatasetRec;
using sim::State;

class ZfsTest : public ::testing::Test {
 protected:
  // Each record gives name, type, used bytes, a second figure, and a mountpoint. RecordFields
  // shows that size_bytes is used plus the second figure.
  ZfsTest() {
    env_.Update([](State& s) {
      s.datasets = {
          {"tank", "filesystem", 600, 400, "/tank"},
          {"tank/web", "filesystem", 300, 400, "/j/web"},
          {"tank/web/data", "filesystem", 100, 400, "/j/web/data"},
          {"tank/web@daily", "snapshot", 10, 0, ""},
          {"tank/web2", "filesystem", 0, 0, "/j/web2"},
          {"tank/vol", "volume", 50, 50, ""},
          {"tank/vol@one", "snapshot", 1, 0, ""},
          // A pool's own snapshot: listed once, under its pool, never
          // taken for a pool of its own.
          {"tank@s", "snapshot", 2, 0, ""},
          {"zroot", "filesystem", 1, 3, "/"},
      };
    });
  }
  // On failure, Names records a test failure and returns an empty list, so the caller's comparison
  // fails too.
  std::vector<std::string> Names(const std::string& prefix) {
    base::Result<std::vector<model::Volume>> got = lister_.ListDatasets(prefix);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const model::Volume& v : *got) out.push_back(v.meta.name);
    }
    return out;
  }

  testutil::SimEnv env_;
  // Declared after env_, so env_ exists when lister_ is built from it.
  Lister lister_{env_.zfs()};
};

// A dataset precedes its children, and its snapshots follow them. A prefix matches whole path
// components: "tank/w" matches nothing, and "tank" gives every entry but zroot.
TEST_F(ZfsTest, PrefixSelectsADatasetItsDescendantsAndSnapshots) {
  EXPECT_EQ(Names(""), (std::vector<std::string>{"tank", "tank/vol", "tank/vol@one", "tank/web", "tank/web/data",
                                                 "tank/web@daily", "tank/web2", "tank@s", "zroot"}));
  EXPECT_EQ(Names("tank/web"), (std::vector<std::string>{"tank/web", "tank/web/data", "tank/web@daily"}));
  EXPECT_EQ(Names("tank").size(), 8u);
  EXPECT_EQ(Names("tank@s"), (std::vector<std::string>{"tank@s"}));
  EXPECT_TRUE(Names("tank/w").empty());
  EXPECT_TRUE(Names("nothing").empty());
}

// For tank/web, the size is 300 + 400 = 700 and the usage is 300/700·100. tank/web2, with size 0,
// reports 0 instead of dividing by zero. The pool is the name's first component.
TEST_F(ZfsTest, RecordFields) {
  base::Result<std::vector<model::Volume>> got = lister_.ListDatasets("");
  ASSERT_TRUE(got.ok());
  auto find = [&](const std::string& name) {
    for (const model::Volume& v : *got) {
      if (v.meta.name == name) return v;
    }
    ADD_FAILURE() << name;
    return model::Volume{};
  };
  model::Volume web = find("tank/web");
  EXPECT_EQ(web.meta.id, "tank/web");
  EXPECT_EQ(web.type, "zfs-dataset");
  EXPECT_EQ(web.size_bytes, 700);
  EXPECT_EQ(web.used_bytes, 300);
  EXPECT_DOUBLE_EQ(web.usage_percent, 300.0 / 700.0 * 100);
  EXPECT_EQ(web.mountpoint, "/j/web");
  EXPECT_EQ(web.health, "healthy");
  EXPECT_EQ(web.pool, "tank");
  EXPECT_EQ(find("tank/vol").type, "zvol");
  EXPECT_EQ(find("tank/vol@one").type, "zfs-dataset");
  EXPECT_EQ(find("tank/web@daily").mountpoint, "");
  EXPECT_EQ(find("tank/web2").usage_percent, 0);
  EXPECT_EQ(find("zroot").pool, "zroot");
}

// libzfs_init fails with EPERM, yet the next call succeeds, so a failed open is not kept. Both
// library failures produce the same generic message.
TEST_F(ZfsTest, FailedOpenIsReportedAndRetried) {
  env_.Fail("libzfs_init", EPERM);
  base::Result<std::vector<model::Volume>> got = lister_.ListDatasets("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "zfs: list datasets failed (rc=-1)");
  EXPECT_EQ(Names("zroot"), (std::vector<std::string>{"zroot"}));
  env_.Fail("zfs_iter_root", EIO);
  EXPECT_EQ(lister_.ListDatasets("").error().message(), "zfs: list datasets failed (rc=-1)");
}

// Four threads each make five calls, even threads with every dataset (9) and odd threads with
// tank/web (3).
TEST_F(ZfsTest, ConcurrentCallsEachGetACompleteList) {
  std::vector<std::vector<std::string>> results(4);
  testutil::RunThreads(static_cast<int>(results.size()), [&](int t) {
    size_t i = static_cast<size_t>(t);
    for (int k = 0; k < 5; ++k) results[i] = Names(i % 2 ? "tank/web" : "");
  });
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].size(), i % 2 ? 3u : 9u);
}

}  // namespace
}  // namespace tarnwick::host::zfs
