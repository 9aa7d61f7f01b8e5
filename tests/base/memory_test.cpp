#include "base/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

constexpr size_t kMiB = 1 << 20;

// Each case starts from 10 MiB free and 50 MiB resident with 1 MiB of
// slack, then looks at the levels in turn; what each look decides.
TEST(BurstRule, EitherRiseBeyondTheSlackGivesBack) {
  struct Look {
    size_t free_mib_x4, resident_mib_x4;  // in quarters of a MiB
    bool give_back;
  };
  struct Case {
    std::string name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"nothing moved", {{40, 200, false}}},
      {"free rose alone", {{48, 200, true}}},
      {"resident rose alone", {{40, 208, true}}},
      {"both rose", {{48, 208, true}}},
      {"both rose within the slack", {{44, 204, false}}},
      // Free is measured from its lowest since the last give-back: a burst
      // that first took free memory and then freed more shows.
      {"free fell, then rose past its lowest", {{20, 200, false}, {26, 200, true}}},
      {"resident fell", {{40, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstRule rule(kMiB, 10 * kMiB, 50 * kMiB);
    for (size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      EXPECT_EQ(rule.Look(l.free_mib_x4 * kMiB / 4, l.resident_mib_x4 * kMiB / 4), l.give_back) << "look " << i;
    }
  }
}

// After a give-back the levels it left are the new base: memory still in
// use makes no second give-back.
TEST(BurstRule, AGiveBackSetsTheNewLevels) {
  BurstRule rule(kMiB, 10 * kMiB, 50 * kMiB);
  ASSERT_TRUE(rule.Look(10 * kMiB, 60 * kMiB));
  rule.GaveBack(10 * kMiB, 58 * kMiB);
  EXPECT_FALSE(rule.Look(10 * kMiB, 58 * kMiB));
  EXPECT_TRUE(rule.Look(10 * kMiB, 60 * kMiB));
}

// What a burst's threads held is freed after its give-back, in pieces too
// small to count: one more give-back comes a fixed number of looks after a
// burst's, only one, and a new burst starts the count again.
TEST(BurstRule, ABurstsGiveBackIsFollowedUpOnce) {
  BurstRule rule(kMiB, 10 * kMiB, 50 * kMiB, 3);
  ASSERT_FALSE(rule.Look(10 * kMiB, 50 * kMiB));  // nothing yet: no follow-up before any burst
  ASSERT_TRUE(rule.Look(12 * kMiB, 50 * kMiB));
  rule.GaveBack(12 * kMiB, 48 * kMiB);
  EXPECT_FALSE(rule.Look(12 * kMiB, 48 * kMiB));
  EXPECT_FALSE(rule.Look(12 * kMiB, 48 * kMiB));
  EXPECT_TRUE(rule.Look(12 * kMiB, 48 * kMiB));  // the third look after
  rule.GaveBack(12 * kMiB, 46 * kMiB);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(rule.Look(12 * kMiB, 46 * kMiB)) << i;  // once only

  // A burst within the count moves the follow-up after its own give-back.
  ASSERT_TRUE(rule.Look(14 * kMiB, 46 * kMiB));
  rule.GaveBack(14 * kMiB, 46 * kMiB);
  EXPECT_FALSE(rule.Look(14 * kMiB, 46 * kMiB));
  ASSERT_TRUE(rule.Look(14 * kMiB, 49 * kMiB));
  rule.GaveBack(14 * kMiB, 49 * kMiB);
  EXPECT_FALSE(rule.Look(14 * kMiB, 49 * kMiB));
  EXPECT_FALSE(rule.Look(14 * kMiB, 49 * kMiB));
  EXPECT_TRUE(rule.Look(14 * kMiB, 49 * kMiB));
}

}  // namespace
}  // namespace tarnwick::base
