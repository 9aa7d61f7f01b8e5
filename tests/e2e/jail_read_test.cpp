// The read tools of the real agent over a simulated host changed behind its
// back with jailsim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;

TEST(JailRead, ListAndGetFollowTheHost) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ToolAnswer empty = a.Call("jail.list");
  ASSERT_FALSE(empty.is_error) << empty.raw;
  // The definition store is made by its first write, not at start-up.
  EXPECT_FALSE(std::filesystem::exists(a.data));
  EXPECT_EQ(empty.value.Find("count")->as_double(), 0);
  EXPECT_THAT(empty.text, HasSubstr(R"("items":[])"));

  a.Jailsim({"create", "web01", a.Root("web01"), "host.hostname=web01.example"});
  a.Jailsim({"create", "db", a.Root("db")});
  ToolAnswer two = a.Call("jail.list", R"("not an object")");
  ASSERT_FALSE(two.is_error) << two.raw;
  ASSERT_EQ(two.value.Find("count")->as_double(), 2);
  const auto& items = two.value.Find("items")->items();
  EXPECT_EQ(items[0].Find("name")->as_string(), "web01");
  EXPECT_EQ(items[0].Find("jailId")->as_double(), 1);
  EXPECT_EQ(items[0].Find("hostname")->as_string(), "web01.example");
  EXPECT_EQ(items[0].Find("hostId")->as_string(), "e2e-host");
  EXPECT_EQ(items[1].Find("name")->as_string(), "db");

  ToolAnswer by_jid = a.Call("jail.get", R"({"id":"2"})");
  ASSERT_FALSE(by_jid.is_error) << by_jid.raw;
  EXPECT_EQ(by_jid.value.Find("count")->as_double(), 1);
  EXPECT_EQ(by_jid.value.Find("items")->Find("name")->as_string(), "db");

  a.Jailsim({"remove", "db"});
  ToolAnswer gone = a.Call("jail.get", R"({"id":"db"})");
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.error(), R"(jail "db" not found)");
  ToolAnswer no_id = a.Call("jail.get", "{}");
  EXPECT_EQ(no_id.error(), "id required");

  // The resource report counts the running jails.
  ToolAnswer beat = a.Call("agent.heartbeat");
  EXPECT_THAT(beat.text, HasSubstr(R"("resources":{"counts":{"jail":1},"samples":{"jail":["web01"]})"));
}

}  // namespace
}  // namespace tarnwick::e2e
