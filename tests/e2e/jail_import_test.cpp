// The import tools and the preflight tool of the real agent, over a Bastille
// tree placed at /usr/local/bastille in a private host: what is listed,
// planned, stored and then started, what is refused, and that the agent's
// private copies of the configuration never outlive a call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kJails[] = "/usr/local/bastille/jails";

// Starts `a` inside a private host over the fixture root `root`.
bool StartInPrivateHost(JailAgent& a, const std::string& root) {
  WriteText(a.dir + "/config.json",
            R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":")" + a.trail + "\"}}");
  a.proc = std::make_unique<AgentProcess>(std::vector<std::string>{"-config", a.dir + "/config.json"}, a.env, root);
  a.port = a.proc->Port();
  return a.port > 0;
}

TEST(JailImport, ListPlanApplyOverABastilleTree) {
  JailAgent a;
  const std::string fixture = a.dir + "/host";
  const std::string tree = fixture + "/usr/local/bastille";
  fs::create_directories(tree + "/releases/14.1-RELEASE");
  fs::create_directories(tree + "/jails/web/root/.bastille");
  fs::create_directories(tree + "/jails/web/root/dev");
  WriteText(tree + "/jails/web/jail.conf",
            "web {\n  devfs_ruleset = 4;\n  enforce_statfs = 2;\n  exec.clean;\n"
            "  exec.start = '/bin/sh /etc/rc';\n  host.hostname = web;\n  mount.devfs;\n"
            "  mount.fstab = /usr/local/bastille/jails/web/fstab;\n  path = /usr/local/bastille/jails/web/root;\n"
            "  ip4.addr = \"em0|192.0.2.10/24,em0|192.0.2.11\";\n  allow.raw_sockets;\n}\n");
  WriteText(tree + "/jails/web/fstab",
            "/usr/local/bastille/releases/14.1-RELEASE /usr/local/bastille/jails/web/root/.bastille nullfs ro 0 0\n");
  // A jail.conf that points at a host file is listed, but never read.
  fs::create_directories(tree + "/jails/evil/root");
  fs::create_symlink("/etc/passwd", tree + "/jails/evil/jail.conf");
  // A jail directory reached through a link, its jail.conf a link beside it.
  fs::create_directories(tree + "/jails/.app/root");
  WriteText(tree + "/jails/.app/app.conf", "app {\n  path = /usr/local/bastille/jails/app/root;\n}\n");
  fs::create_symlink("app.conf", tree + "/jails/.app/jail.conf");
  fs::create_directory_symlink(".app", tree + "/jails/app");
  const std::string tmp = a.dir + "/tmp";
  fs::create_directories(tmp);
  a.env["TMPDIR"] = tmp;
  ASSERT_TRUE(StartInPrivateHost(a, fixture)) << a.proc->Log();

  ToolAnswer listed = a.Call("jail.import.list", R"({"source":"bastille"})");
  ASSERT_FALSE(listed.is_error) << listed.raw;
  EXPECT_EQ(base::json::Write(*listed.value.Find("jails")), R"(["app","evil","web"])");
  EXPECT_EQ(listed.value.Find("source")->as_string(), "bastille");
  EXPECT_EQ(a.Call("jail.import.list", "{}").error(), R"(jail import: source "" is not one of: bastille)");

  ToolAnswer planned = a.Call("jail.import.plan", R"({"source":"bastille","name":"web"})");
  ASSERT_FALSE(planned.is_error) << planned.raw;
  EXPECT_TRUE(planned.value.Find("viable")->as_bool());
  const base::json::Value* definition = planned.value.Find("plan")->Find("spec");
  EXPECT_EQ(definition->Find("root")->as_string(), std::string(kJails) + "/web/root");
  EXPECT_EQ(
      base::json::Write(*definition->Find("mounts")),
      R"([{"target":"/dev","type":"devfs"},{"readOnly":true,"source":"/usr/local/bastille/releases/14.1-RELEASE",)"
      R"("target":"/.bastille","type":"nullfs"}])");
  // The alias with a network prefix would not start: it is left behind.
  EXPECT_EQ(base::json::Write(*planned.value.Find("plan")->Find("notCarried")),
            R"x(["exec.clean","ip4.addr=em0|192.0.2.10/24 (a start refuses it: jail address \"em0|192.0.2.10/24\": )x"
            R"x(an interface alias must be a single address (/32))"])x");
  EXPECT_EQ(base::json::Write(*definition->Find("ip4")), R"(["em0|192.0.2.11"])");
  EXPECT_EQ(a.Call("jail.import.plan", R"({"source":"bastille","name":"evil"})").error(),
            R"(jail import: bastille "evil": /usr/local/bastille/jails/evil/jail.conf is not inside )"
            "/usr/local/bastille/jails");
  EXPECT_EQ(a.Call("jail.import.plan", R"({"source":"bastille"})").error(), "jail import: name the jail to import");
  ToolAnswer app = a.Call("jail.import.plan", R"({"source":"bastille","name":"app"})");
  ASSERT_FALSE(app.is_error) << app.raw;
  EXPECT_TRUE(app.value.Find("viable")->as_bool()) << app.text;
  EXPECT_EQ(app.value.Find("plan")->Find("spec")->Find("root")->as_string(), std::string(kJails) + "/.app/root");

  ToolAnswer pre = a.Call("jail.preflight", R"({"action":"start","id":"web"})");
  ASSERT_FALSE(pre.is_error) << pre.raw;
  EXPECT_FALSE(pre.value.Find("preflight")->Find("viable")->as_bool());

  ToolAnswer applied = a.Call("jail.import.apply", R"({"source":"bastille","name":"web"})");
  ASSERT_FALSE(applied.is_error) << applied.raw;
  EXPECT_TRUE(applied.value.Find("imported")->as_bool());
  ToolAnswer def = a.Call("jail.definition", R"({"id":"web"})");
  ASSERT_FALSE(def.is_error) << def.raw;
  EXPECT_EQ(base::json::Write(*def.value.Find("definition")), base::json::Write(*definition));
  EXPECT_THAT(a.Show(), ::testing::Not(HasSubstr("jail 1")));
  EXPECT_EQ(a.Call("jail.import.apply", R"({"source":"bastille","name":"web"})").error(),
            R"(jail import of "web" refused: jail.name_free (web))");

  // Defined now, not running, root on disk: a start would go ahead.
  pre = a.Call("jail.preflight", R"({"action":"start","id":"web"})");
  EXPECT_TRUE(pre.value.Find("preflight")->Find("viable")->as_bool()) << pre.text;
  EXPECT_EQ(pre.value.Find("preflight")->Find("checks")->items().size(), 3u);
  // And it does: the plan promised nothing a start refuses.
  ToolAnswer started = a.Call("jail.start", R"({"id":"web"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  std::string show = a.Show();
  EXPECT_THAT(show, HasSubstr("jail 1 web path=" + std::string(kJails) + "/web/root"));
  EXPECT_THAT(show, HasSubstr("iface em0 inet 192.0.2.11/32"));
  EXPECT_THAT(show, ::testing::Not(HasSubstr("192.0.2.10")));
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web"})").is_error);
  EXPECT_TRUE(fs::is_empty(tmp)) << "a private copy was left behind";
}

}  // namespace
}  // namespace tarnwick::e2e
