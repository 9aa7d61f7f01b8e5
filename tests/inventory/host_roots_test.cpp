#include "inventory/host_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::state {
namespace {

domain::Volume volume(std::string name, int64_t used) {
  domain::Volume v;
  v.meta.name = std::move(name);
  v.used_bytes = used;
  return v;
}

TEST(DatasetUsed, OneListingAnswersEveryDataset) {
  int listings = 0;
  auto used = datasetUsedFrom([&]() -> base::Result<std::vector<domain::Volume>> {
    ++listings;
    return std::vector<domain::Volume>{volume("zroot", 900), volume("zroot/jails/web", 0),
                                       volume("zroot/jails/web@daily", 7), volume("zroot/odd", -1),
                                       volume("zroot/jails/db", 1234)};
  });
  EXPECT_EQ(listings, 0) << "nothing is listed before the first look-up";
  struct Case {
    const char* dataset;
    uint64_t want;
    const char* error;
  };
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
  EXPECT_EQ(listings, 1);
}

TEST(DatasetUsed, AFailedListingIsEveryLookUpsError) {
  int listings = 0;
  auto used = datasetUsedFrom([&]() -> base::Result<std::vector<domain::Volume>> {
    ++listings;
    return base::Error::New("zfs: list datasets failed (rc=-1)");
  });
  for (const char* name : {"zroot/a", "zroot/b"}) {
    base::Result<uint64_t> got = used(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "zfs: list datasets failed (rc=-1)");
  }
  EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace tarnwick::state
