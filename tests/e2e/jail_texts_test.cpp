// The words of the lifecycle tools' failures, as the real agent answers them
// when the simulated host refuses a call: callers match these texts, so
// each is checked whole, with the host's failure armed through jailsim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A running jail with a devfs mount at /dev, created through the tool.
void CreateWithDev(JailAgent& a, const std::string& name) {
  std::string root = a.Root(name);
  std::filesystem::create_directories(root + "/dev");
  ToolAnswer created = a.Call("jail.create", R"({"name":")" + name + R"(","root":")" + root +
                                                 R"(","mounts":[{"type":"devfs","target":"/dev"}]})");
  ASSERT_FALSE(created.is_error) << created.raw;
}

TEST(JailTexts, FailuresOfTheHostReadAsTheyAlwaysHave) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();

  // The kernel refuses a removal: stop and delete both say so in
  // jail_remove's words, and nothing is discarded.
  CreateWithDev(a, "web01");
  a.Jailsim({"fail", "jail_remove", "EBUSY"});
  EXPECT_EQ(a.Call("jail.stop", R"({"id":"web01"})").error(), R"(stop jail "web01": jail_remove failed (errno=16))");
  a.Jailsim({"fail", "jail_remove", "EBUSY"});
  EXPECT_EQ(a.Call("jail.delete", R"({"id":"web01"})").error(),
            R"(stop jail "web01": jail_remove failed (errno=16))");
  EXPECT_TRUE(std::filesystem::exists(a.data + "/web01.json"));

  // An unmount that fails reads as a failed unmount of the path with the C
  // library's text.
  CreateWithDev(a, "web02");
  a.Jailsim({"fail", "unmount", "EBUSY"});
  EXPECT_EQ(a.Call("jail.stop", R"({"id":"web02"})").error(), R"(stop jail "web02": unmount /dev: unmount )" +
                                                                  a.Root("web02") + "/dev failed: " +
                                                                  std::strerror(EBUSY));

  // A mount point that is not there.
  std::filesystem::create_directories(a.dir + "/srv");
  ToolAnswer unmounted = a.Call("jail.create", R"({"name":"web04","root":")" + a.Root("web04") +
                                                   R"(","mounts":[{"type":"nullfs","source":")" + a.dir +
                                                   R"(/srv","target":"/missing"}]})");
  EXPECT_EQ(unmounted.error(), R"(start jail "web04": mount 0 ()" + a.dir +
                                   R"(/srv -> /missing): nmount failed: No such file or directory)");

  // libjail's refusals: the kernel's own text, the import's, the
  // parameter's initialisation.
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"web05","root":")" + a.Root("web05") + R"("})").is_error);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web05"})").is_error);
  a.Jailsim({"create", "web05", a.Root("web05")});
  EXPECT_EQ(a.Call("jail.start", R"({"id":"web05"})").error(),
            R"(jail apply failed: jailparam_set: jail "web05" already exists)");
  EXPECT_EQ(a.Call("jail.create", R"({"name":"web06","root":")" + a.Root("web06") + R"(","ip4":["bogus"]})").error(),
            "jail apply failed: jailparam_import(ip4.addr=bogus): ip4.addr: not an IPv4 address: bogus");
  a.Jailsim({"fail", "jailparam_init:persist", "ENOENT"});
  EXPECT_EQ(a.Call("jail.create", R"({"name":"web07","root":")" + a.Root("web07") + R"("})").error(),
            "jail apply failed: jailparam_init(persist): unknown parameter: persist");
  EXPECT_EQ(a.Call("jail.create", R"({"name":"web08","root":")" + a.dir + R"(/nowhere"})").error(),
            "jail apply failed: jailparam_set: jail_set: No such file or directory");
  EXPECT_THAT(a.Show(), Not(HasSubstr("fail ")));
}

}  // namespace
}  // namespace tarnwick::e2e
