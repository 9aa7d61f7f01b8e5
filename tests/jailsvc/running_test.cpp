/*
 * Tests RunningName over a FakeKernel listing. A running jail's exact name matches first;
 * otherwise the id must be a canonical decimal jail id, so signs, spaces and leading zeros never
 * match. No match is an empty string, not an error; only a failed listing fails.
 */
#include "jailsvc/running.h"

#include <gtest/gtest.h>

#include "jailsvc/fakes.h"

namespace tarnwick::jailsvc {
namespace {

using testutil::FakeKernel;
using testutil::RunningJail;

TEST(RunningName, NameFirstThenCanonicalJailID) {
  FakeKernel k;
  k.jails = {RunningJail("db", 7), RunningJail("web01", 9), RunningJail("9", 12), RunningJail("", 15)};
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"web01", "web01"}, {"7", "db"},  {"07", ""},   {"+7", ""},  {" 7", ""}, {"7 ", ""},
      {"0", ""},          {"WEB01", ""}, {"9", "9"},  // the jail named "9" wins over jail id 9
      {"12", "9"},        {"15", "15"},  // a nameless jail answers with the id text
      {"-7", ""},         {"", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = RunningName(k, c.id);
    ASSERT_TRUE(got.ok()) << c.id;
    EXPECT_EQ(*got, c.want) << "id " << c.id;
  }
}

TEST(RunningName, NoJailsAndAFailedListing) {
  FakeKernel k;
  base::Result<std::string> none = RunningName(k, "web01");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  // A jail named "0" is found by its name, although 0 never matches as a jail id.
  k.jails = {RunningJail("0", 3)};
  EXPECT_EQ(*RunningName(k, "0"), "0");

  k.list_error = base::Error::New("jail_get: kernel says no");
  base::Result<std::string> failed = RunningName(k, "0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "jail_get: kernel says no");
}

}  // namespace
}  // namespace tarnwick::jailsvc
