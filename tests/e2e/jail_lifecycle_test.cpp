// The lifecycle tools of the real agent over a private simulated host: the
// answers, tasks, warnings and errors, the stored definition files and what
// jailsim shows afterwards; the host changed behind the agent's back; every
// call in the audit trail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>

#include "audit/trail_verifier.h"
#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string CreateArgs(JailAgent& a, const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","root":")" + a.Root(name) + "\"" + extra + "}";
}

TEST(JailLifecycle, CreateStopStartUpdateDeleteWithTheHostAndStoreBeside) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  std::filesystem::create_directories(a.dir + "/srv");
  std::filesystem::create_directories(root + "/srv");

  ToolAnswer created = a.Call("jail.create", CreateArgs(a, "web01",
                                                        R"(,"hostname":"web01.example","ip4":["em0|192.0.2.10"],)"
                                                        R"("mounts":[{"type":"devfs","target":"/dev"},)"
                                                        R"({"type":"nullfs","source":")" +
                                                            a.dir +
                                                            R"(/srv","target":"/srv","readOnly":true}],)"
                                                            R"("persist":false)"));
  ASSERT_FALSE(created.is_error) << created.raw;
  EXPECT_EQ(created.value.Find("jail")->Find("name")->as_string(), "web01");
  EXPECT_EQ(created.value.Find("jail")->Find("jailId")->as_double(), 1);
  EXPECT_EQ(created.value.Find("jail")->Find("hostId")->as_string(), "e2e-host");
  EXPECT_EQ(created.value.Find("task")->Find("status")->as_string(), "accepted");
  EXPECT_EQ(created.value.Find("warning"), nullptr);
  EXPECT_EQ(ReadText(a.data + "/web01.json"),
            "{\n  \"name\": \"web01\",\n  \"root\": \"" + root + "\",\n  \"hostname\": \"web01.example\",\n"
            "  \"persist\": true,\n  \"ip4\": [\n    \"em0|192.0.2.10\"\n  ],\n  \"mounts\": [\n    {\n"
            "      \"type\": \"devfs\",\n      \"target\": \"/dev\"\n    },\n    {\n      \"type\": \"nullfs\",\n"
            "      \"source\": \"" + a.dir + "/srv\",\n      \"target\": \"/srv\",\n      \"readOnly\": true\n"
            "    }\n  ]\n}\n");
  std::string show = a.Show();
  EXPECT_THAT(show, HasSubstr("jail 1 web01 path=" + root));
  EXPECT_THAT(show, HasSubstr("iface em0 inet 192.0.2.10/32"));
  EXPECT_THAT(show, HasSubstr("devfs devfs on " + root + "/dev"));
  EXPECT_THAT(show, HasSubstr("nullfs " + a.dir + "/srv on " + root + "/srv"));

  // A running jail: its definition cannot change.
  ToolAnswer refused = a.Call("jail.update", CreateArgs(a, "web01"));
  EXPECT_EQ(refused.error(), R"(jail "web01" is running; stop it before changing its definition)");

  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"1"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_EQ(stopped.value.Find("task")->Find("note")->as_string(), "1");
  show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("jail 1")));
  EXPECT_THAT(show, Not(HasSubstr("mount ")));
  EXPECT_THAT(show, Not(HasSubstr("192.0.2.10")));
  EXPECT_TRUE(std::filesystem::exists(a.data + "/web01.json"));
  EXPECT_EQ(a.Call("jail.stop", R"({"id":"web01"})").error(), R"(jail "web01" is not running)");

  // The definition, sent back as it is, is accepted by update; an update
  // without the mounts drops them.
  ToolAnswer def = a.Call("jail.definition", R"({"id":"web01"})");
  ASSERT_FALSE(def.is_error) << def.raw;
  ToolAnswer same = a.Call("jail.update", base::json::Write(*def.value.Find("definition")));
  ASSERT_FALSE(same.is_error) << same.raw;
  EXPECT_TRUE(same.value.Find("updated")->as_bool());
  ToolAnswer updated = a.Call("jail.update", CreateArgs(a, "web01", R"(,"execStart":["/bin/true"])"));
  ASSERT_FALSE(updated.is_error) << updated.raw;
  EXPECT_THAT(updated.text, HasSubstr(R"("jail":{"name":"web01","root":")" + root +
                                      R"(","persist":true,"execStart":["/bin/true"]},"updated":true})"));
  EXPECT_EQ(base::json::Write(*base::json::Parse(ReadText(a.data + "/web01.json"))),
            base::json::Write(*updated.value.Find("jail")));
  EXPECT_EQ(a.Call("jail.update", CreateArgs(a, "db")).error(), R"(jail "db" is not defined here; create it instead)");

  ToolAnswer started = a.Call("jail.start", R"({"id":"web01"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  EXPECT_EQ(started.value.Find("warning"), nullptr);
  show = a.Show();
  EXPECT_THAT(show, HasSubstr("jail 2 web01"));
  EXPECT_THAT(show, Not(HasSubstr("mount ")));
  EXPECT_THAT(a.Call("jail.start", R"({"id":"web01"})").error(), HasSubstr(R"(jail "web01" already exists)"));
  EXPECT_EQ(a.Call("jail.start", R"({"id":"2"})").error(), R"(jail "2": no stored definition (create it first))");

  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"web01"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  EXPECT_FALSE(std::filesystem::exists(a.data + "/web01.json"));
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail ")));
  EXPECT_EQ(a.Call("jail.delete", R"({"id":"web01"})").error(),
            R"(jail "web01": not running and not defined here, so there is nothing to delete)");

  // Every call audited with its outcome, and the chain holds.
  a.proc->Signal(SIGTERM);
  ASSERT_EQ(a.proc->Wait(), 0) << a.proc->Log();
  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  std::vector<std::string> seen;
  for (const auto& e : check.parsed) seen.push_back(e.action + " " + e.result);
  EXPECT_THAT(seen, ::testing::ElementsAre("jail.create success", "jail.update failure", "jail.stop success",
                                           "jail.stop failure", "jail.definition success", "jail.update success",
                                           "jail.update success", "jail.update failure", "jail.start success",
                                           "jail.start failure", "jail.start failure", "jail.delete success",
                                           "jail.delete failure"));
}

// Creating a jail under the name of a running one must not replace the
// definition that describes it: refused, nothing changes.
TEST(JailLifecycle, CreateOfARunningJailChangesNothing) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  ASSERT_FALSE(
      a.Call("jail.create", CreateArgs(a, "web01", R"(,"mounts":[{"type":"devfs","target":"/dev"}])")).is_error);
  std::string stored = ReadText(a.data + "/web01.json");
  std::string show = a.Show();

  ToolAnswer again = a.Call("jail.create", CreateArgs(a, "web01", R"(,"ip4":["em0|192.0.2.77"])"));
  EXPECT_EQ(again.error(),
            R"(jail "web01" is running; stop it first, or change its definition with jail.update once it is stopped)");
  EXPECT_EQ(ReadText(a.data + "/web01.json"), stored);
  EXPECT_EQ(a.Show(), show);

  // The stop works from the real definition: the devfs mount comes down.
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web01"})").is_error);
  EXPECT_THAT(a.Show(), Not(HasSubstr("mount ")));
}

// A jail that dies outside the agent leaves its mounts and addresses; delete
// takes both down.
TEST(JailLifecycle, DeleteAfterADeathBehindTheAgentsBack) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  ASSERT_FALSE(a.Call("jail.create", CreateArgs(a, "web01", R"(,"ip4":["em0|192.0.2.10"],"ip6":["em0|2001:db8::10"],)"
                                                             R"("mounts":[{"type":"devfs","target":"/dev"}])"))
                   .is_error);
  a.Jailsim({"remove", "web01"});
  std::string show = a.Show();
  ASSERT_THAT(show, HasSubstr("192.0.2.10"));
  ASSERT_THAT(show, HasSubstr("devfs devfs on"));

  // A busy mount is never forced: refused, the definition kept.
  std::string fsid = show.substr(show.find("mount ") + 6);
  fsid = fsid.substr(0, fsid.find(' '));
  a.Jailsim({"mount", "busy", fsid, "on"});
  ToolAnswer busy = a.Call("jail.delete", R"({"id":"web01"})");
  EXPECT_THAT(busy.error(), HasSubstr(R"(jail "web01": )" + root + "/dev is still mounted and would not come down: "));
  EXPECT_THAT(busy.error(), HasSubstr("; its definition was kept, so this can be retried"));
  EXPECT_TRUE(std::filesystem::exists(a.data + "/web01.json"));
  a.Jailsim({"mount", "busy", fsid, "off"});

  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"web01"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("mount ")));
  EXPECT_THAT(show, Not(HasSubstr("192.0.2.10")));
  EXPECT_THAT(show, Not(HasSubstr("2001:db8::10")));
  EXPECT_FALSE(std::filesystem::exists(a.data + "/web01.json"));
}

// How many times `needle` occurs in `text`.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A jail removed by other means and started again gets its mounts once:
// the start first takes down what the removal left, as the host book
// records it. What will not come down (a file system someone stacked on
// the jail's devfs) refuses the start, and nothing else is touched.
TEST(JailLifecycle, AStartAfterARemovalBehindTheAgentsBackMountsOnce) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  ASSERT_FALSE(
      a.Call("jail.create", CreateArgs(a, "web01", R"(,"mounts":[{"type":"devfs","target":"/dev"}])")).is_error);
  const std::string mounted = "devfs devfs on " + root + "/dev";
  for (int round = 0; round < 3; ++round) {
    a.Jailsim({"remove", "web01"});
    ToolAnswer started = a.Call("jail.start", R"({"id":"web01"})");
    ASSERT_FALSE(started.is_error) << round << ": " << started.raw;
    EXPECT_EQ(count(a.Show(), mounted), 1u) << round;
  }

  a.Jailsim({"remove", "web01"});
  std::filesystem::create_directories(a.dir + "/elsewhere");
  // The devfs the removal left, and a nullfs mounted on top of it.
  a.Jailsim({"mount", "add", "nullfs", a.dir + "/elsewhere", root + "/dev"});
  ToolAnswer refused = a.Call("jail.start", R"({"id":"web01"})");
  EXPECT_EQ(refused.error(), R"(jail "web01": )" + root + "/dev is still mounted and would not come down: unmount " +
                                 root + "/dev failed: " + std::strerror(EBUSY));
  std::string show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("jail ")));
  EXPECT_EQ(count(show, mounted), 1u);
}

// The agent's book of the interface addresses it added outlives the agent:
// after a restart, stops and deletes take away exactly what each jail's
// start added, and the operator's own address never.
TEST(JailLifecycle, AddressesTheAgentAddedGoAfterARestart) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  a.Jailsim({"exec-as", "/sbin/ifconfig", "em0", "inet", "192.0.2.99/32", "alias"});
  ToolAnswer web = a.Call("jail.create", CreateArgs(a, "web01", R"(,"ip4":["em0|192.0.2.10","em0|192.0.2.99"])"));
  ASSERT_FALSE(web.is_error) << web.raw;
  ToolAnswer db = a.Call("jail.create", CreateArgs(a, "db", R"(,"ip4":["em0|192.0.2.20"])"));
  ASSERT_FALSE(db.is_error) << db.raw;
  auto restart = [&a] {
    a.proc.reset();
    ASSERT_TRUE(a.Start()) << a.proc->Log();
  };
  restart();

  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"web01"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  std::string show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("192.0.2.10")));
  EXPECT_THAT(show, HasSubstr("192.0.2.20/32"));
  EXPECT_THAT(show, HasSubstr("192.0.2.99/32"));

  // Started again, the agent restarted, the jail gone by other means:
  // delete takes its address too.
  ASSERT_FALSE(a.Call("jail.start", R"({"id":"web01"})").is_error);
  ASSERT_THAT(a.Show(), HasSubstr("192.0.2.10/32"));
  restart();
  a.Jailsim({"remove", "web01"});
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"web01"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  restart();
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"db"})").is_error);
  show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("192.0.2.10")));
  EXPECT_THAT(show, Not(HasSubstr("192.0.2.20")));
  EXPECT_THAT(show, HasSubstr("192.0.2.99/32"));
}

// A jail of a few hundred mounts: FreeBSD sets no limit, so neither do the
// tools; its definition goes back through jail.update as jail.definition
// gave it, and every mount comes and goes with the jail.
TEST(JailLifecycle, AJailOfThreeHundredMounts) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("big");
  std::string mounts;
  for (int i = 0; i < 300; ++i) {
    std::string target = "/m/" + std::to_string(i);
    std::filesystem::create_directories(root + target);
    mounts += std::string(i ? "," : "") + R"({"type":"devfs","target":")" + target + "\"}";
  }
  ToolAnswer created = a.Call("jail.create", CreateArgs(a, "big", R"(,"mounts":[)" + mounts + "]"));
  ASSERT_FALSE(created.is_error) << created.raw;
  EXPECT_EQ(count(a.Show(), "devfs devfs on "), 300u);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"big"})").is_error);
  EXPECT_EQ(count(a.Show(), "devfs devfs on "), 0u);

  ToolAnswer definition = a.Call("jail.definition", R"({"id":"big"})");
  ASSERT_FALSE(definition.is_error) << definition.raw;
  ToolAnswer updated = a.Call("jail.update", base::json::Write(*definition.value.Find("definition")));
  ASSERT_FALSE(updated.is_error) << updated.raw;
  ToolAnswer started = a.Call("jail.start", R"({"id":"big"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  EXPECT_EQ(count(a.Show(), "devfs devfs on "), 300u);
  a.Jailsim({"remove", "big"});
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"big"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  EXPECT_EQ(count(a.Show(), "devfs devfs on "), 0u);
}

// Two definitions over one root, each with a devfs at /dev: starting and
// stopping the one leaves the running other its /dev.
TEST(JailLifecycle, AStartLeavesARunningNeighboursMounts) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("shared");
  std::filesystem::create_directories(root + "/dev");
  const std::string devfs = R"(,"mounts":[{"type":"devfs","target":"/dev"}]})";
  const std::string mounted = "devfs devfs on " + root + "/dev";
  for (const char* name : {"jb", "ja"}) {
    ToolAnswer created =
        a.Call("jail.create", R"({"name":")" + std::string(name) + R"(","root":")" + root + "\"" + devfs);
    ASSERT_FALSE(created.is_error) << created.raw;
    if (std::string(name) == "jb") {
      ASSERT_FALSE(a.Call("jail.stop", R"({"id":"jb"})").is_error);
    }
  }
  ASSERT_EQ(count(a.Show(), mounted), 1u);

  ToolAnswer started = a.Call("jail.start", R"({"id":"jb"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  EXPECT_EQ(count(a.Show(), mounted), 2u);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"jb"})").is_error);
  std::string show = a.Show();
  EXPECT_EQ(count(show, mounted), 1u) << show;
  EXPECT_THAT(show, HasSubstr(" ja path=" + root));
}

// A jail whose root lies inside a running jail's root dies behind the
// agent and is started again three times: one devfs of its own each time,
// and its delete takes that one down and leaves the outer jail's.
TEST(JailLifecycle, AJailInsideARunningOnesRootNeverStacksItsMounts) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  const std::string outer = a.Root("o");
  const std::string inner = outer + "/in";
  for (const std::string& dir : {outer + "/dev", inner + "/dev", inner + "/root"}) {
    std::filesystem::create_directories(dir);
  }
  const std::string devfs = R"(,"mounts":[{"type":"devfs","target":"/dev"}]})";
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"o","root":")" + outer + "\"" + devfs).is_error);
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"in","root":")" + inner + "\"" + devfs).is_error);
  const std::string mine = "devfs devfs on " + inner + "/dev\n";
  for (int round = 0; round < 3; ++round) {
    a.Jailsim({"remove", "in"});
    ToolAnswer started = a.Call("jail.start", R"({"id":"in"})");
    ASSERT_FALSE(started.is_error) << started.raw;
    EXPECT_EQ(count(a.Show(), mine), 1u) << round;
  }
  a.Jailsim({"remove", "in"});
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"in"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  const std::string show = a.Show();
  EXPECT_EQ(count(show, mine), 0u) << show;
  EXPECT_EQ(count(show, "devfs devfs on " + outer + "/dev\n"), 1u) << show;
}

// A reboot of the host (jailsim reset) takes every jail, mount and address
// with it: the book written before it is set aside, and two jails sharing
// one address both start with the address up, which goes with the last.
TEST(JailLifecycle, ARebootSetsTheBookAside) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  for (const char* name : {"ja", "jb"}) {
    ToolAnswer created = a.Call("jail.create", CreateArgs(a, name, R"(,"ip4":["em0|192.0.2.20"])"));
    ASSERT_FALSE(created.is_error) << created.raw;
  }
  a.Jailsim({"reset"});
  const std::string address = "iface em0 inet 192.0.2.20/32";
  ASSERT_THAT(a.Show(), Not(HasSubstr(address)));

  for (const char* name : {"ja", "jb"}) {
    ToolAnswer started = a.Call("jail.start", R"({"id":")" + std::string(name) + "\"}");
    ASSERT_FALSE(started.is_error) << started.raw;
  }
  EXPECT_THAT(a.Show(), HasSubstr(address));
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(a.data)) {
    aside += e.path().filename().string().starts_with("host-changes.boot-");
  }
  EXPECT_EQ(aside, 1u);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"ja"})").is_error);
  EXPECT_THAT(a.Show(), HasSubstr(address));
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"jb"})").is_error);
  EXPECT_THAT(a.Show(), Not(HasSubstr(address)));
}

// An operator's copy of a definition under another name acts on no jail:
// starting it is refused, deleting it discards the file alone, and the
// running jail it names keeps its address.
TEST(JailLifecycle, ACopiedDefinitionLeavesTheJailItNamesAlone) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ASSERT_FALSE(a.Call("jail.create", CreateArgs(a, "web01", R"(,"ip4":["em0|192.0.2.10"])")).is_error);
  std::filesystem::copy_file(a.data + "/web01.json", a.data + "/web01-old.json");
  const std::string show = a.Show();
  ASSERT_THAT(show, HasSubstr("iface em0 inet 192.0.2.10/32"));

  EXPECT_EQ(a.Call("jail.start", R"({"id":"web01-old"})").error(),
            R"(jail "web01-old": its definition file web01-old.json holds the jail "web01"; a definition acts only )"
            R"(under its own name, so nothing was done (with no jail "web01-old" running, jail.delete of "web01-old" )"
            R"(discards the file alone))");
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"web01-old"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  EXPECT_FALSE(std::filesystem::exists(a.data + "/web01-old.json"));
  EXPECT_TRUE(std::filesystem::exists(a.data + "/web01.json"));
  EXPECT_EQ(a.Show(), show);
}

// With a definition named "5" stopped and another jail running as jail id
// 5, "5" names the definition's jail: its delete tears down its own mounts
// and leaves the other jail running. It cannot start meanwhile (FreeBSD
// lets a jail named by digits be only the jail of that id): the preflight
// says so, and start and create refuse before touching the host or the
// store.
TEST(JailLifecycle, DigitsNameTheDefinedJailBeforeAJailID) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("5");
  std::filesystem::create_directories(root + "/dev");
  ASSERT_FALSE(a.Call("jail.create", CreateArgs(a, "5", R"(,"mounts":[{"type":"devfs","target":"/dev"}])")).is_error);
  a.Jailsim({"remove", "5"});
  a.Jailsim({"create", "other", a.Root("other"), "jid=5"});
  ASSERT_THAT(a.Show(), HasSubstr("jail 5 other"));

  ToolAnswer verdict = a.Call("jail.preflight", R"({"action":"start","id":"5"})");
  ASSERT_FALSE(verdict.is_error) << verdict.raw;
  EXPECT_FALSE(verdict.value.Find("preflight")->Find("viable")->as_bool()) << verdict.text;
  EXPECT_THAT(verdict.text, HasSubstr(R"({"id":"jail.not_running","status":"FAIL")")) << verdict.text;
  const std::string stored = ReadText(a.data + "/5.json");
  const std::string before = a.Show();
  const std::string held =
      R"(jail id 5 is held by the running jail "other", and FreeBSD lets a jail named by digits be only the jail )"
      R"(of that id; stop "other" first, or give this jail another name)";
  EXPECT_EQ(a.Call("jail.start", R"({"id":"5"})").error(), R"(jail "5" was not started: )" + held);
  EXPECT_EQ(a.Call("jail.create", CreateArgs(a, "5", R"(,"ip4":["em0|192.0.2.5"])")).error(),
            R"(jail "5" was not created: )" + held);
  EXPECT_EQ(a.Show(), before);
  EXPECT_EQ(ReadText(a.data + "/5.json"), stored);
  ToolAnswer state = a.Call("jail.state");
  ASSERT_FALSE(state.is_error) << state.raw;
  const base::json::Value* offered = nullptr;
  for (const base::json::Value& item : state.value.Find("items")->items()) {
    if (item.Find("name")->as_string() == "5") offered = item.Find("actions");
  }
  ASSERT_NE(offered, nullptr) << state.text;
  EXPECT_EQ(base::json::Write(*offered), R"(["delete"])");

  EXPECT_EQ(a.Call("jail.stop", R"({"id":"5"})").error(), R"(jail "5" is not running)");
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"5"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  std::string show = a.Show();
  EXPECT_THAT(show, HasSubstr("jail 5 other"));
  EXPECT_THAT(show, Not(HasSubstr("mount ")));
  EXPECT_FALSE(std::filesystem::exists(a.data + "/5.json"));
}

// A jail named by digits, stopped while something keeps it dying, holds its
// jail id until it is gone: the preflight says its start is not viable, and
// the start is refused, saying why, until the kernel lets the id go.
TEST(JailLifecycle, AJailNamedByDigitsWaitsForItsDyingLastRun) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ASSERT_FALSE(a.Call("jail.create", CreateArgs(a, "7")).is_error);
  ASSERT_THAT(a.Show(), HasSubstr("jail 7 7 "));
  a.Jailsim({"hold", "7"});
  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"7"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  ASSERT_THAT(a.Show(), HasSubstr("[dying]"));

  ToolAnswer verdict = a.Call("jail.preflight", R"({"action":"start","id":"7"})");
  ASSERT_FALSE(verdict.is_error) << verdict.raw;
  EXPECT_FALSE(verdict.value.Find("preflight")->Find("viable")->as_bool()) << verdict.text;
  EXPECT_EQ(a.Call("jail.start", R"({"id":"7"})").error(),
            R"(jail "7" was not started: jail id 7 is still held by the dying jail "7" (removed, but kept by its )"
            R"(processes or sockets), and FreeBSD lets a jail named by digits be only the jail of that id; try again )"
            R"(once it is gone, or give this jail another name)");

  a.Jailsim({"release", "7"});
  ASSERT_THAT(a.Show(), Not(HasSubstr("jail 7 ")));
  verdict = a.Call("jail.preflight", R"({"action":"start","id":"7"})");
  EXPECT_TRUE(verdict.value.Find("preflight")->Find("viable")->as_bool()) << verdict.text;
  ToolAnswer started = a.Call("jail.start", R"({"id":"7"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  EXPECT_THAT(a.Show(), HasSubstr("jail 7 7 "));
}

// A jail started by other means under a name no definition file can carry
// is stopped and deleted as a jail without a definition.
TEST(JailLifecycle, AJailNamedBeyondTheStoresRuleStopsAndDeletes) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("odd");
  a.Jailsim({"create", "a\\b", root});
  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"a\\b"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail ")));
  a.Jailsim({"create", "a\\b", root});
  ToolAnswer deleted = a.Call("jail.delete", R"({"id":"a\\b"})");
  ASSERT_FALSE(deleted.is_error) << deleted.raw;
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail ")));
  // Asked for the definition of such a name, the store says it can carry
  // none, in its own words.
  EXPECT_EQ(a.Call("jail.definition", R"({"id":"a\\b"})").error(),
            R"(jail "a\\b": the definition store is unreadable: jail spec store: invalid jail name "a\\b")");
  EXPECT_EQ(a.Call("jail.definition", R"({"id":"../x"})").error(),
            R"(jail "../x": the definition store is unreadable: jail spec store: invalid jail name "../x")");
}

TEST(JailLifecycle, FailingCommandsAreWarnings) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ToolAnswer created =
      a.Call("jail.create", CreateArgs(a, "web01", R"(,"execStart":["/bin/false"],"execStop":["/bin/false"])"));
  ASSERT_FALSE(created.is_error) << created.raw;
  EXPECT_THAT(created.value.Find("warning")->as_string(),
              HasSubstr(R"(start jail "web01": the jail's start command failed: )"));
  EXPECT_EQ(created.value.Find("jail")->Find("status")->as_string(), "RUN");

  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"web01"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_THAT(stopped.value.Find("warning")->as_string(),
              HasSubstr(R"(stop jail "web01": the jail's stop command failed: )"));
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail 1")));

  // A jexec that fails to run at all is a warning as well.
  a.Jailsim({"fail", "/usr/sbin/jexec", "EIO"});
  ToolAnswer started = a.Call("jail.start", R"({"id":"web01"})");
  ASSERT_FALSE(started.is_error) << started.raw;
  EXPECT_THAT(started.value.Find("warning")->as_string(), HasSubstr("the jail's start command failed"));
}

TEST(JailLifecycle, RunningJailWithoutDefinitionIsRemovedFromTheKernelOnly) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("other");
  std::filesystem::create_directories(root + "/dev");
  a.Jailsim({"create", "other", root});
  a.Jailsim({"mount", "add", "devfs", "devfs", root + "/dev"});
  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"other"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_EQ(stopped.value.Find("warning"), nullptr);
  std::string show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("jail 1")));
  EXPECT_THAT(show, HasSubstr("devfs devfs on " + root + "/dev"));

  a.Jailsim({"create", "other", root});
  ASSERT_FALSE(a.Call("jail.delete", R"({"id":"other"})").is_error);
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail ")));
}

// FreeBSD's nullfs records the source text it was given, not the path it
// resolves to, so a source reached through a link is still recognised as
// this jail's mount when the jail stops.
TEST(JailLifecycle, StopTakesDownANullfsMountWhoseSourceIsALink) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web02");
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(a.dir + "/src-real");
  std::filesystem::create_directory_symlink(a.dir + "/src-real", a.dir + "/src-link");

  ToolAnswer created = a.Call("jail.create", CreateArgs(a, "web02",
                                                        R"(,"mounts":[{"type":"nullfs","source":")" + a.dir +
                                                            R"(/src-link","target":"/data"}])"));
  ASSERT_FALSE(created.is_error) << created.raw;
  EXPECT_THAT(a.Show(), HasSubstr("nullfs " + a.dir + "/src-link on " + root + "/data"));

  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"web02"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_EQ(stopped.value.Find("warning"), nullptr) << stopped.raw;
  std::string show = a.Show();
  EXPECT_THAT(show, Not(HasSubstr("web02")));
  EXPECT_THAT(show, Not(HasSubstr("nullfs")));
}

TEST(JailLifecycle, BadInputIsRefusedBeforeAnySystemCall) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  a.Jailsim({"iface", "add", "em1"});  // the host exists from here on
  std::string before = a.Show();
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"name":"../../etc/passwd","root":"/tmp"})", "invalid name"},
      {R"({"name":"web01","root":"relative"})", "root must be an absolute path"},
      {R"({"name":"web01","root":"/tmp","mounts":[{"type":"nullfs","source":"/","target":"/../../"}]})",
       "must not contain .."},
      {R"({"name":"web01","root":"/tmp","execStart":["rm","-rf","/"]})", "must be an absolute path inside the jail"},
      {R"({"name":"web01","root":"/tmp","hostname":"a\u0000b"})", "NUL"},
      {R"({"name":"web01","root":"/tmp","ip4":["em0;reboot|192.0.2.1"]})", "is not an interface name"},
      {R"({"name":"web01","root":"/tmp","sysvshm":"share"})", "want inherit|new|disable"},
      {R"({"name":"web01","root":"/tmp","ip4":["192.0.2.1,192.0.2.2"]})", "holds a comma"},
      {R"({"name":"web01","root":"/tmp","children.max":1,"childrenMax":"x"})", "cannot decode"},
  };
  for (const Case& c : cases) {
    ToolAnswer r = a.Call("jail.create", c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_THAT(r.error(), HasSubstr(c.want)) << c.args;
  }
  EXPECT_EQ(a.Show(), before);
  // What the start refuses of an address, create and update refuse in its
  // words before anything is stored.
  const std::string prefixed = R"({"name":"web09","root":"/tmp","ip4":["em1|192.0.2.21/24"]})";
  const std::string refused = R"(jail address "em1|192.0.2.21/24": an interface alias must be a single address (/32))";
  EXPECT_EQ(a.Call("jail.create", prefixed).error(), refused);
  EXPECT_FALSE(std::filesystem::exists(a.data + "/web09.json"));
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"web09","root":"/tmp"})").is_error);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web09"})").is_error);
  const std::string stored = ReadText(a.data + "/web09.json");
  const std::string stopped = a.Show();
  EXPECT_EQ(a.Call("jail.update", prefixed).error(), refused);
  EXPECT_EQ(ReadText(a.data + "/web09.json"), stored);
  EXPECT_EQ(a.Show(), stopped);
}

}  // namespace
}  // namespace tarnwick::e2e
