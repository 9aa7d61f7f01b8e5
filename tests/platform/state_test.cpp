#include "platform/sim/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/sim/host.h"
#include "platform/sim/kernel.h"
#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::platform {
namespace {

// The store keeps the state it last read or wrote; these pin that a kept
// state is never answered once the host has changed underneath it.
class StoreCacheTest : public simtest::SimTest {
 protected:
  void Jailsim(std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = simtest::Jailsim();
    cmd.args = {"--dir", store().dir()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    ASSERT_TRUE(r.error.ok() && r.exit_code == 0) << r.error_output;
  }
};

TEST_F(StoreCacheTest, ChangesOfAnotherProcessAreSeenByTheNextCall) {
  ASSERT_EQ(Persistent("web"), 1);
  sim::State before = Read();
  ASSERT_EQ(before.host_procs, 1);
  ASSERT_EQ(before.jailed, 0);
  ASSERT_TRUE(before.failures.empty());

  // Two changes that each leave the file as long as before, in quick
  // succession: only the file's identity tells them apart.
  Jailsim({"host", "procs", "2"});
  Jailsim({"host", "jailed", "1"});
  sim::State s = Read();
  EXPECT_EQ(s.host_procs, 2);
  EXPECT_EQ(s.jailed, 1);
  EXPECT_TRUE(s.jail_events);
  Jailsim({"host", "jail-events", "off"});
  EXPECT_FALSE(Read().jail_events);

  // A failure armed elsewhere fires although this store had seen none.
  Jailsim({"fail", "jail_getid", "EBUSY", "once"});
  EXPECT_EQ(jails().jail_getid("web"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(jails().jail_getid("web"), 1);

  Jailsim({"set", "web", "host.hostname=other"});
  Jailsim({"create", "db", Dir("roots/db")});
  EXPECT_EQ(jails().jail_getid("db"), 2);

  // A change here starts from the other process's state, not the kept one.
  Update([](sim::State& st) { ++st.host_procs; });
  s = Read();
  EXPECT_EQ(s.host_procs, 3);
  EXPECT_EQ(s.jailed, 1);
  ASSERT_EQ(s.jails.size(), 2u);
  EXPECT_EQ(*s.jails[0].Param("host.hostname"), "other");
}

TEST_F(StoreCacheTest, TwoStoresOnOneDirectorySeeEachOthersChanges) {
  sim::Store other(store().dir());
  sim::SimJails other_jails(other);
  ASSERT_EQ(Persistent("web"), 1);
  EXPECT_EQ(other_jails.jail_getid("web"), 1);
  for (int i = 0; i < 3; ++i) {
    // Each store kept the state of its own last call; the other's change
    // replaced it in between.
    Update([](sim::State& s) { s.host_procs += 10; });
    ASSERT_TRUE(other.Update([](sim::State& s) { s.host_procs += 1; }).ok());
    int seen = 0;
    ASSERT_TRUE(other.Read([&](const sim::State& s) { seen = s.host_procs; }).ok());
    EXPECT_EQ(seen, 1 + 11 * (i + 1));
    EXPECT_EQ(Read().host_procs, 1 + 11 * (i + 1));
  }
  ASSERT_TRUE(other.Update([](sim::State& s) { s.failures.push_back({"jail_getid", ENOENT, 0, false}); }).ok());
  EXPECT_EQ(jails().jail_getid("web"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(other_jails.jail_getid("web"), 1);
}

TEST_F(StoreCacheTest, AnEndedProcessIsSeenAlthoughTheFileIsUnchanged) {
  ASSERT_EQ(Persistent("web"), 1);
  pid_t child = StartSleeper();
  ASSERT_GE(child, 0);
  // Its one real process is all that keeps the jail.
  Update([&](sim::State& s) {
    sim::Attach(s, *s.LiveByJid(1), child, true, "sleep 30");
    s.LiveByJid(1)->SetParam("persist", "false");
  });
  EXPECT_EQ(jails().jail_getid("web"), 1);
  EXPECT_EQ(Read().procs.size(), 1u);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(child, &status));
  EXPECT_EQ(jails().jail_getid("web"), -1);
  EXPECT_EQ(errno, ENOENT);
  sim::State s = Read();
  EXPECT_TRUE(s.procs.empty());
  EXPECT_TRUE(s.jails.empty());
}

TEST_F(StoreCacheTest, ThreadsReadingAndChangingLoseNothing) {
  ASSERT_EQ(Persistent("web"), 1);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  testutil::RunThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      if (!store().Update([](sim::State& s) { ++s.host_procs; }).ok()) ++wrong;
      int procs = 0;
      if (!store().Read([&](const sim::State& s) { procs = s.host_procs; }).ok() || procs < 2) ++wrong;
      if (jails().jail_getid("web") != 1) ++wrong;
    }
  }, std::chrono::seconds(10));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Read().host_procs, 1 + kThreads * kRounds);
}

}  // namespace
}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {

// The host's UUID is drawn once, when its state directory is first used,
// and stays for the directory's life: every process and every read sees the
// same one, a reset included.
TEST_F(StoreCacheTest, HostUuidIsTheDirectorysForItsLife) {
  sim::Store other(store().dir());
  std::string first;
  ASSERT_TRUE(other.Read([&](const sim::State& s) { first = s.hostuuid; }).ok());
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(Read().hostuuid, first);
  sim::SimPrograms programs(store(), simtest::Jailsim());
  for (int i = 0; i < 2; ++i) {
    base::Command cmd;
    std::vector<std::string> argv = programs.Argv(kSysctlPath, {"-n", "kern.hostuuid"});
    cmd.path = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    EXPECT_EQ(r.output, first + "\n");
  }
  Jailsim({"reset"});
  EXPECT_EQ(Read().hostuuid, first);
}

}  // namespace
}  // namespace tarnwick::platform
