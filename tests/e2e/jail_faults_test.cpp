// Faults and concurrency of the lifecycle tools on the real agent: a start
// failed at every platform call in turn leaves the host as it was; the
// lifecycle lock serialises changing calls while reads answer at once; many
// concurrent creates all land; shutdown does not wait out a long start
// command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <regex>
#include <thread>

#include "audit/trail_verifier.h"
#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;

// jailsim show without what a failed attempt may rightly change: the next
// jail id (ids are never reused) and armed failures.
std::string HostState(JailAgent& a) {
  std::string show = a.Show();
  show = std::regex_replace(show, std::regex(" next_jid=[0-9]+"), "");
  show = std::regex_replace(show, std::regex("fail [^\n]*\n"), "");
  return show;
}

TEST(JailFaults, AStartFailedAtAnyPlatformCallLeavesNothingBehind) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(a.dir + "/srv");
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"web01","root":")" + root +
                                         R"(","hostname":"web01.example","ip4":["em0|192.0.2.10","em0|192.0.2.11"],)"
                                         R"("ip6":["em0|2001:db8::10"],"allowRawSockets":true,)"
                                         R"("mounts":[{"type":"devfs","target":"/dev"},)"
                                         R"({"type":"nullfs","source":")" + a.dir + R"(/srv","target":"/data"}]})")
                   .is_error);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web01"})").is_error);
  const std::string before = HostState(a);

  const std::vector<std::string> calls = {"getifaddrs",      "/sbin/ifconfig", "jailparam_init",
                                          "jailparam_import", "jailparam_set",  "nmount"};
  int failures = 0;
  for (const std::string& call : calls) {
    bool succeeded = false;
    for (int n = 1; n <= 40 && !succeeded; ++n) {
      a.Jailsim({"fail", call, "EIO", "nth", std::to_string(n)});
      ToolAnswer r = a.Call("jail.start", R"({"id":"web01"})");
      bool consumed = a.Show().find("fail " + call) == std::string::npos;
      a.Jailsim({"clear-failures"});
      if (!r.is_error) {
        EXPECT_FALSE(consumed) << call << " #" << n << " failed yet the start succeeded";
        ASSERT_FALSE(a.Call("jail.stop", R"({"id":"web01"})").is_error);
        succeeded = true;
        continue;
      }
      ++failures;
      EXPECT_TRUE(consumed) << call << " #" << n << ": " << r.error();
      EXPECT_EQ(HostState(a), before) << call << " #" << n << " failed with: " << r.error();
    }
    EXPECT_TRUE(succeeded) << call;
    EXPECT_EQ(HostState(a), before) << call;
  }
  // Three aliases, each looked up and added; seven parameters (name, path,
  // host.hostname, persist, ip4.addr, ip6.addr, allow.raw_sockets), each
  // initialised and imported; one jail_set; two mounts.
  EXPECT_EQ(failures, 3 + 3 + 7 + 7 + 1 + 2);
}

// A FIFO where the agent keeps a file (the host book, a definition) is
// refused at once, never waited on: only what needs the book fails, and it
// names the file.
TEST(JailFaults, AFifoWhereAFileShouldBeIsRefusedAtOnce) {
  JailAgent a;
  std::filesystem::create_directories(a.data);
  ASSERT_EQ(::mkfifo((a.data + "/host-changes").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((a.data + "/x.json").c_str(), 0600), 0);
  ASSERT_TRUE(a.Start()) << a.proc->Log();

  std::string root = a.Root("plain");
  ToolAnswer plain = a.Call("jail.create", R"({"name":"plain","root":")" + root + R"("})");
  EXPECT_FALSE(plain.is_error) << plain.raw;
  EXPECT_FALSE(a.Call("jail.stop", R"({"id":"plain"})").is_error);

  root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  ToolAnswer refused = a.Call(
      "jail.create", R"({"name":"web01","root":")" + root + R"(","mounts":[{"type":"devfs","target":"/dev"}]})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.error(), HasSubstr("host book " + a.data + "/host-changes: open " + a.data +
                                         "/host-changes: not a regular file"));
  EXPECT_THAT(a.Show(), ::testing::Not(HasSubstr("jail ")));

  ToolAnswer definition = a.Call("jail.definition", R"({"id":"x"})");
  EXPECT_TRUE(definition.is_error);
  EXPECT_THAT(definition.error(), HasSubstr("not a regular file"));
}

// A delete whose stop fails for a reason other than the stop command (the
// removal, or an unmount) fails, and the definition stays for a retry.
// A create killed between writing a definition's temporary file and its
// rename leaves NAME.json.new; the next start of the agent removes it (and
// nothing else), and the jail it named is not defined.
TEST(JailFaults, AWriteCutShortByACrashLeavesNoTemporaryFileAfterTheNextStart) {
  JailAgent a;
  std::filesystem::create_directories(a.data);
  WriteText(a.data + "/web01.json.new", "{\n  \"name\": \"web0");
  WriteText(a.data + "/keep.json.new.txt", "not the store's");
  std::filesystem::create_directories(a.data + "/dir.json.new");
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  EXPECT_FALSE(std::filesystem::exists(a.data + "/web01.json.new"));
  EXPECT_TRUE(std::filesystem::exists(a.data + "/keep.json.new.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(a.data + "/dir.json.new"));
  EXPECT_THAT(a.proc->Log(), HasSubstr("jailsvc: definition store: removed leftover web01.json.new"));
  EXPECT_TRUE(a.Call("jail.get", R"({"id":"web01"})").is_error);
}

TEST(JailFaults, ADeleteWhoseStopFailsKeepsTheDefinition) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  std::string root = a.Root("web01");
  std::filesystem::create_directories(root + "/dev");
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"web01","root":")" + root +
                                         R"(","mounts":[{"type":"devfs","target":"/dev"}]})")
                   .is_error);
  const std::string file = a.data + "/web01.json";

  a.Jailsim({"fail", "jail_remove", "EBUSY"});
  ToolAnswer removal = a.Call("jail.delete", R"({"id":"web01"})");
  EXPECT_TRUE(removal.is_error) << removal.raw;
  EXPECT_EQ(removal.value.Find("warning"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_THAT(a.Show(), HasSubstr("jail 1 web01"));

  a.Jailsim({"fail", "unmount", "EBUSY"});
  ToolAnswer unmount = a.Call("jail.delete", R"({"id":"web01"})");
  EXPECT_TRUE(unmount.is_error) << unmount.raw;
  EXPECT_THAT(unmount.error(), HasSubstr(R"(stop jail "web01": unmount /dev: )"));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_THAT(a.Show(), HasSubstr("devfs devfs on " + root + "/dev"));

  ToolAnswer retried = a.Call("jail.delete", R"({"id":"web01"})");
  ASSERT_FALSE(retried.is_error) << retried.raw;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(a.Show(), ::testing::Not(HasSubstr("mount ")));
}

TEST(JailFaults, TheLifecycleLockHoldsBackChangesNotReads) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ASSERT_FALSE(a.Call("jail.create", R"({"name":"db","root":")" + a.Root("db") + "\"}").is_error);
  ASSERT_FALSE(a.Call("jail.stop", R"({"id":"db"})").is_error);

  std::atomic<int> order{0};
  int create_done = 0;
  std::thread slow([&] {
    ToolAnswer r = a.Call("jail.create", R"({"name":"web01","root":")" + a.Root("web01") +
                                             R"(","execStart":["/bin/sleep","2"]})");
    EXPECT_FALSE(r.is_error) << r.raw;
    create_done = ++order;
  });
  // The jail exists once the kernel has it; its start command then runs
  // for two seconds with the lock held.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = a.Show().find("jail 2 web01") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  // The update is sent while the start command still has about two seconds
  // to run, so it must wait most of that time for the lock. Its answer and
  // the create's arrive milliseconds apart, too close to order reliably.
  std::chrono::steady_clock::duration update_took{};
  std::thread update([&] {
    auto sent = std::chrono::steady_clock::now();
    ToolAnswer r = a.Call("jail.update", R"({"name":"db","root":")" + a.Root("db") + R"(","hostname":"db2"})");
    update_took = std::chrono::steady_clock::now() - sent;
    EXPECT_FALSE(r.is_error) << r.raw;
  });
  ToolAnswer list = a.Call("jail.list");
  int list_done = ++order;
  ToolAnswer get = a.Call("jail.get", R"({"id":"web01"})");
  int get_done = ++order;
  slow.join();
  update.join();
  EXPECT_EQ(list.value.Find("count")->as_double(), 1);
  EXPECT_EQ(get.value.Find("items")->Find("name")->as_string(), "web01");
  EXPECT_LT(list_done, create_done);
  EXPECT_LT(get_done, create_done);
  EXPECT_GE(update_took, std::chrono::seconds(1));
}

TEST(JailFaults, TwentyConcurrentCreatesAllLand) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  constexpr int kJails = 20;
  std::vector<std::string> roots;
  for (int i = 0; i < kJails; ++i) roots.push_back(a.Root("j" + std::to_string(i)));
  std::vector<ToolAnswer> answers(kJails);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJails; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = a.Call("jail.create", R"({"name":"j)" + std::to_string(i) + R"(","root":")" + roots[i] + "\"}");
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> jids;
  for (int i = 0; i < kJails; ++i) {
    ASSERT_FALSE(answers[i].is_error) << answers[i].raw;
    jids.insert(static_cast<int>(answers[i].value.Find("jail")->Find("jailId")->as_double()));
    EXPECT_TRUE(std::filesystem::exists(a.data + "/j" + std::to_string(i) + ".json")) << i;
  }
  EXPECT_EQ(jids.size(), static_cast<size_t>(kJails));
  EXPECT_EQ(a.Call("jail.list").value.Find("count")->as_double(), kJails);
}

// A start command may run for minutes under the lifecycle lock. SIGTERM
// then waits the drain for it, closes the trail and ends the process with
// status 0; it does not wait for the command as well. The call it cut off
// has begun to change the host: the trail records it, as failed.
TEST(JailFaults, ShutdownDoesNotWaitOutALongStartCommand) {
  JailAgent a;
  a.env["TARNWICK_SHUTDOWN_DRAIN_MS"] = "300";
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  ASSERT_FALSE(a.Call("jail.list").is_error);
  std::thread slow([&] {
    // The connection ends with the process; what it answers is not the point.
    (void)Http(
        a.port, "POST", "/mcp/message",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"jail.create","arguments":{"name":"web01","root":")" +
            a.Root("web01") + R"(","execStart":["/bin/sleep","8"]}}})",
        JailAgent::Headers());
  });
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = a.Show().find("jail 1 web01") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  a.proc->Signal(SIGTERM);
  int status = a.proc->Wait(std::chrono::seconds(4));
  slow.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << a.proc->Log();
  EXPECT_THAT(a.proc->Log(), HasSubstr("agentsvc: WARNING 1 tool call(s) still running after 300 ms"));
  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  ASSERT_EQ(check.entries, 2u) << a.proc->Log();  // the list, then the create that never returned
  const audit::Entry& cut = check.parsed[1];
  EXPECT_EQ(cut.action, "jail.create");
  EXPECT_EQ(cut.result, "failure");
  EXPECT_EQ(cut.why, "failed; see the service log for the reason");
  EXPECT_EQ(cut.after.count("argsDigest"), 1u);
  EXPECT_THAT(a.proc->Log(), HasSubstr("mcp: tool call \"jail.create\" failed: the agent stopped before this call "
                                       "ended; it may have changed the host"));
}

}  // namespace
}  // namespace tarnwick::e2e
