#include "sim/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "sim/host.h"
#include "sim/kernel.h"
#include "sim/state_text.h"
#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::sim {
namespace {

// The store keeps the state it last read or wrote; these pin that a kept
// state is never answered once the host has changed underneath it.
class StoreCacheTest : public testutil::SimTest {
 protected:
  void Jailsim(std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = testutil::Jailsim();
    cmd.args = {"--dir", store().dir()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    ASSERT_TRUE(r.error.ok() && r.exit_code == 0) << r.error_output;
  }
};

TEST_F(StoreCacheTest, ChangesOfAnotherProcessAreSeenByTheNextCall) {
  ASSERT_EQ(Persistent("web"), 1);
  State before = Read();
  ASSERT_EQ(before.host_procs, 1);
  ASSERT_EQ(before.jailed, 0);

  // Two changes that each leave the file as long as before, in quick
  // succession: only the file's identity tells them apart.
  Jailsim({"host", "procs", "2"});
  Jailsim({"host", "jailed", "1"});
  State s = Read();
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
  Update([](State& st) { ++st.host_procs; });
  s = Read();
  EXPECT_EQ(s.host_procs, 3);
  EXPECT_EQ(s.jailed, 1);
  ASSERT_EQ(s.jails.size(), 2u);
  EXPECT_EQ(*s.jails[0].Param("host.hostname"), "other");
}

std::string FsType(SimMounts& mounts, const std::string& path) {
  platform::StatFs st;
  if (mounts.statfs(path.c_str(), &st) != 0) return std::string("error ") + std::strerror(errno);
  return st.f_fstypename;
}

// A writer that dies in the middle of appending to the mount table's file
// leaves a line without its line feed: no store applies it, and the next
// change cuts it off before appending, so the file reads whole again.
TEST_F(StoreCacheTest, ALineCutShortInTheMountTableIsNeverApplied) {
  const std::string a = Dir("m/a");
  const std::string b = Dir("m/b");
  const std::string c = Dir("m/c");
  const std::string file = store().dir() + "/mounts";
  Jailsim({"mount", "add", "devfs", "devfs", a});
  EXPECT_EQ(FsType(mounts(), a), "devfs");
  std::string torn;
  for (const std::string& f : {std::string("mount"), std::string("9"), std::string("1"), std::string("2"),
                               std::string("tmpfs"), std::string(300, 'x'), b, std::string("0"), std::string("0")}) {
    AppendField(torn, f);
  }
  std::ofstream(file, std::ios::app) << torn;
  EXPECT_EQ(FsType(mounts(), b), "ufs");
  Store fresh(store().dir());
  SimMounts fresh_mounts(fresh);
  EXPECT_EQ(FsType(fresh_mounts, b), "ufs");
  EXPECT_EQ(FsType(fresh_mounts, a), "devfs");

  // Another process's change cuts the piece off and appends after it.
  Jailsim({"mount", "add", "tmpfs", "tmpfs", c});
  EXPECT_EQ(FsType(mounts(), c), "tmpfs");
  EXPECT_EQ(FsType(fresh_mounts, c), "tmpfs");
  Store third(store().dir());
  SimMounts third_mounts(third);
  EXPECT_EQ(FsType(third_mounts, b), "ufs");
  EXPECT_EQ(FsType(third_mounts, c), "tmpfs");
  auto text = base::ReadFile(file, 1 << 20);
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n') << *text;
  EXPECT_EQ(text->find(std::string(300, 'x')), std::string::npos) << *text;

  // A whole line that is not a record fails the calls, never a crash.
  std::ofstream(file, std::ios::app) << "what 1\n";
  EXPECT_EQ(FsType(mounts(), c), "error Input/output error");
  Store fourth(store().dir());
  SimMounts fourth_mounts(fourth);
  EXPECT_EQ(FsType(fourth_mounts, a), "error Input/output error");
}

// A store that read the mount table sees what another appends to it, and,
// once the file has been written whole again (another inode), reads it
// afresh rather than appending to what it had.
TEST_F(StoreCacheTest, MountTableChangesAppendedOrWrittenWholeElsewhereAreSeen) {
  const std::string a = Dir("m/a");
  const std::string file = store().dir() + "/mounts";
  Store other(store().dir());
  auto mount = [&](const std::string& type) {
    ASSERT_TRUE(
        other.UpdateMounts([&](const State& s, MountTable& t) { t.Mount(s.hostuuid, type, type, a, false); }).ok());
  };
  auto unmount_top = [&] {
    ASSERT_TRUE(other.UpdateMounts([&](const State&, MountTable& t) {
                       const MountRec* m = t.Topmost(a);
                       ASSERT_NE(m, nullptr);
                       t.Unmount(m->fsid0, m->fsid1);
                     })
                    .ok());
  };
  EXPECT_EQ(FsType(mounts(), a), "ufs");
  mount("devfs");
  EXPECT_EQ(FsType(mounts(), a), "devfs");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Enough changes that the file is written whole again: this store last
  // read it with a devfs on top, the other leaves an fdescfs there.
  for (int i = 0; i < 700; ++i) {
    mount("tmpfs");
    unmount_top();
  }
  mount("fdescfs");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_LT(after.st_size, 64 * 1024);
  EXPECT_EQ(FsType(mounts(), a), "fdescfs");
  std::vector<MountRec> seen = Mounts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "devfs");
  // And an append after that is seen by both.
  unmount_top();
  EXPECT_EQ(FsType(mounts(), a), "devfs");
  ASSERT_EQ(mounts().unmount(a.c_str(), 0), 0);
  SimMounts other_mounts(other);
  EXPECT_EQ(FsType(other_mounts, a), "ufs");
}

TEST_F(StoreCacheTest, TwoStoresOnOneDirectorySeeEachOthersChanges) {
  Store other(store().dir());
  SimJails other_jails(other);
  ASSERT_EQ(Persistent("web"), 1);
  EXPECT_EQ(other_jails.jail_getid("web"), 1);
  for (int i = 0; i < 3; ++i) {
    // Each store kept the state of its own last call; the other's change
    // replaced it in between.
    Update([](State& s) { s.host_procs += 10; });
    ASSERT_TRUE(other.Update([](State& s) { s.host_procs += 1; }).ok());
    int seen = 0;
    ASSERT_TRUE(other.Read([&](const State& s) { seen = s.host_procs; }).ok());
    EXPECT_EQ(seen, 1 + 11 * (i + 1));
    EXPECT_EQ(Read().host_procs, 1 + 11 * (i + 1));
  }
  ASSERT_TRUE(other.UpdateFailures([](std::vector<FailureRec>& f) {
                     f.push_back({"jail_getid", ENOENT, 0, false});
                   })
                  .ok());
  EXPECT_EQ(jails().jail_getid("web"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(other_jails.jail_getid("web"), 1);
}

TEST_F(StoreCacheTest, AnEndedProcessIsSeenAlthoughTheFileIsUnchanged) {
  ASSERT_EQ(Persistent("web"), 1);
  pid_t child = StartSleeper();
  ASSERT_GE(child, 0);
  // Its one real process is all that keeps the jail.
  Update([&](State& s) {
    Attach(s, *s.LiveByJid(1), child, true, "sleep 30");
    s.LiveByJid(1)->SetParam("persist", "false");
  });
  EXPECT_EQ(jails().jail_getid("web"), 1);
  EXPECT_EQ(Read().procs.size(), 1u);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(child, &status));
  EXPECT_EQ(jails().jail_getid("web"), -1);
  EXPECT_EQ(errno, ENOENT);
  State s = Read();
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
      if (!store().Update([](State& s) { ++s.host_procs; }).ok()) ++wrong;
      int procs = 0;
      if (!store().Read([&](const State& s) { procs = s.host_procs; }).ok() || procs < 2) ++wrong;
      if (jails().jail_getid("web") != 1) ++wrong;
    }
  }, std::chrono::seconds(10));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Read().host_procs, 1 + kThreads * kRounds);
}

}  // namespace
}  // namespace tarnwick::sim

namespace tarnwick::sim {
namespace {

// The host's UUID is drawn once, when its state directory is first used,
// and stays for the directory's life: every process and every read sees the
// same one, a reset included.
TEST_F(StoreCacheTest, HostUuidIsTheDirectorysForItsLife) {
  Store other(store().dir());
  std::string first;
  ASSERT_TRUE(other.Read([&](const State& s) { first = s.hostuuid; }).ok());
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(Read().hostuuid, first);
  SimPrograms programs(store(), testutil::Jailsim());
  for (int i = 0; i < 2; ++i) {
    base::Command cmd;
    std::vector<std::string> argv = programs.Argv(platform::kSysctlPath, {"-n", "kern.hostuuid"});
    cmd.path = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    EXPECT_EQ(r.output, first + "\n");
  }
  Jailsim({"reset"});
  EXPECT_EQ(Read().hostuuid, first);
}

// A directory written by the jailsim before the mount table and the armed
// failures had files of their own: the state file of the first version
// holds them. Whatever call opens it first (the mount table's look-up, a
// failure check, a read of the state, another process), the directory is upgraded whole:
// the jails, datasets, mounts (with their ids and counter) and failures
// are all there, in files of the current version. An upgrade that died
// after writing the new files but before replacing the state file left
// them behind; the next one writes them again from the state file.
class FirstVersionTest : public ::testing::Test {
 protected:
  static std::string Field(std::string_view v) {
    std::string out;
    AppendField(out, v);
    return out;
  }
  static std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static void Jailsim(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = testutil::Jailsim();
    cmd.args = {"--dir", dir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    ASSERT_TRUE(r.error.ok() && r.exit_code == 0) << r.error_output;
  }
};

TEST_F(FirstVersionTest, DirectoryIsUpgradedByWhateverCallOpensItFirst) {
  struct Case {
    const char* name;
    const char* left_mounts;    // the mounts file an interrupted upgrade left, or null
    const char* left_failures;  // the failures file it left, or null
    std::function<void(testutil::SimEnv&)> first;
  };
  const std::vector<Case> cases = {
      {"the mount table's look-up first", nullptr, nullptr, [](testutil::SimEnv& env) { (void)env.Mounts(); }},
      {"failure check first, after an upgrade that wrote both files",
       "jailsim-mounts 1\ncounter 9\nmount 9 4 113 devfs devfs /elsewhere 0 0\n",
       "jailsim-failures 1\nfail jail_remove 1 0 1\n",
       [](testutil::SimEnv& env) {
         int err = -1;
         EXPECT_TRUE(env.store().TakeFailure("sysctl", "read", err).ok());
         EXPECT_EQ(err, 0);
       }},
      {"state read first, after an upgrade that wrote the mounts only", "jailsim-mounts 1\ncounter 9\n", nullptr,
       [](testutil::SimEnv& env) { (void)env.Read(); }},
      {"another process first, after an upgrade that left a line cut short",
       "jailsim-mounts 1\ncounter 5\nmount 6 4 113 de", "jailsim-failures 1\n",
       [](testutil::SimEnv& env) { Jailsim(env.store().dir(), {"show"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::SimEnv env;
    const std::string root = env.Dir("roots/web");
    const std::string source = env.Dir("src dir");
    const std::string dev = env.Dir("roots/web/dev");
    const std::string dir = env.store().dir();
    std::filesystem::create_directories(dir);
    // As the first version wrote it: counters with the mount counter second,
    // a jail line from before the attached flag, mounts and failures.
    Write(dir + "/state",
          "jailsim-state 1\n"
          "counters 8 5 90002 12 1 0 0 0\n"
          "hostuuid 1f2e3d4c%2D0000%2D4000%2D8000%2D000000000001\n"
          "jail-events 1\n"
          "jail 3 0 0 old /j/old\n"
          "param 3 persist true\n"
          "jail 7 0 0 web " + Field(root) + " 0\n"
          "param 7 persist true\n"
          "param 7 host.hostname web.example\n"
          "proc 90001 7 0 0 sleep\n"
          "mount 1592412 5 nullfs " + Field(source) + " " + Field(root) + " 1 0\n"
          "mount %2D77 113 devfs devfs " + Field(dev) + " 0 1\n"
          "dataset zroot/j/web filesystem 100 200 /j/web\n"
          "iface lo0\n"
          "iface em0\n"
          "fail jail_getid 16 0 0\n");
    if (c.left_mounts) Write(dir + "/mounts", c.left_mounts);
    if (c.left_failures) Write(dir + "/failures", c.left_failures);

    c.first(env);

    EXPECT_EQ(FirstLine(dir + "/state"), "jailsim-state 2");
    EXPECT_EQ(FirstLine(dir + "/mounts"), "jailsim-mounts 1");
    EXPECT_EQ(FirstLine(dir + "/failures"), "jailsim-failures 1");

    platform::StatFs st;
    ASSERT_EQ(env.mounts().statfs((root + "/.").c_str(), &st), 0);
    EXPECT_STREQ(st.f_fstypename, "nullfs");
    EXPECT_EQ(std::string(st.f_mntfromname), source);
    EXPECT_EQ(std::string(st.f_mntonname), root);
    EXPECT_TRUE(st.f_flags & platform::FB_MNT_RDONLY);
    EXPECT_EQ(st.f_fsid.val[0], 1592412);
    EXPECT_EQ(st.f_fsid.val[1], 5);
    ASSERT_EQ(env.mounts().statfs(dev.c_str(), &st), 0);
    EXPECT_EQ(st.f_fsid.val[0], -77);
    std::vector<MountRec> mounts = env.Mounts();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].on, dev);
    EXPECT_TRUE(mounts[1].busy);
    int32_t counter = 0;
    ASSERT_TRUE(env.store().ReadMounts([&](const MountTable& t) { counter = t.next_fsid(); }).ok());
    EXPECT_EQ(counter, 5);

    // The armed failure fires once, and nothing a dead upgrade left is armed.
    std::vector<FailureRec> armed;
    ASSERT_TRUE(env.store().ReadFailures([&](const std::vector<FailureRec>& f) { armed = f; }).ok());
    EXPECT_EQ(armed, (std::vector<FailureRec>{{"jail_getid", 16, 0, false}}));
    EXPECT_EQ(env.jails().jail_getid("web"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(env.jails().jail_getid("web"), 7);
    EXPECT_EQ(env.jails().jail_getid("old"), 3);

    State s = env.Read();
    EXPECT_EQ(s.hostuuid, "1f2e3d4c-0000-4000-8000-000000000001");
    EXPECT_EQ(s.next_jid, 8);
    EXPECT_EQ(s.seq, 12);
    ASSERT_NE(s.ByJid(7), nullptr);
    EXPECT_EQ(*s.ByJid(7)->Param("host.hostname"), "web.example");
    ASSERT_EQ(s.datasets.size(), 1u);
    EXPECT_EQ(s.datasets[0].name, "zroot/j/web");
    ASSERT_EQ(s.procs.size(), 1u);
    EXPECT_EQ(s.procs[0].jid, 7);
  }
}

// A state file of a version this jailsim does not know (a newer one's) or
// not a state file at all is refused with a text that says which, and the
// directory is left as it was.
TEST_F(FirstVersionTest, UnknownVersionIsRefusedAndLeftAlone) {
  struct Case {
    const char* text;
    const char* says;
  };
  for (const Case& c :
       {Case{"jailsim-state 3\ncounters 1 2 3\n", "written by a newer jailsim (jailsim state file of version 3"},
        Case{"hello\n", "not a jailsim state file"}}) {
    SCOPED_TRACE(c.text);
    testutil::SimEnv env;
    const std::string dir = env.store().dir();
    std::filesystem::create_directories(dir);
    Write(dir + "/state", c.text);
    base::Error err = env.store().Read([](const State&) {});
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.says), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(dir + "/state"), std::string::npos) << err.message();
    platform::StatFs st;
    EXPECT_EQ(env.mounts().statfs("/", &st), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/mounts"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/failures"));
    auto after = base::ReadFile(dir + "/state", 1024);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, c.text);
  }
}

}  // namespace
}  // namespace tarnwick::sim
