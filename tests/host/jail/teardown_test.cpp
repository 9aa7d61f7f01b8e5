// Every teardown takes down what the host book records for a jail, by
// file-system id, over a private simulated host: after deaths behind the
// agent whatever the layout of roots, after a reboot, with a book that does
// not read, and across the moment between nmount and its id on disk.
#include "host/jail/teardown.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "base/file.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"
#include "platform/durable.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"

namespace tarnwick::host::jail {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

model::Jail Running(const std::string& name, int jid) {
  model::Jail j;
  j.meta.id = j.meta.name = name;
  j.jail_id = jid;
  return j;
}

TEST(Teardown, StillNotRunning) {
  using Listing = base::Result<std::vector<model::Jail>>;
  EXPECT_TRUE(StillNotRunning(Listing(std::vector<model::Jail>{}), "web01").ok());
  EXPECT_EQ(StillNotRunning(Listing(std::vector{Running("web01", 3)}), "web01").message(), "it was started meanwhile");
  // A jail named by digits runs with that jail id: another jail holding
  // the id is not it.
  EXPECT_TRUE(StillNotRunning(Listing(std::vector{Running("other", 5)}), "5").ok());
  EXPECT_EQ(StillNotRunning(Listing(std::vector{Running("other", 5), Running("5", 6)}), "5").message(),
            "it was started meanwhile");
  EXPECT_EQ(StillNotRunning(Listing(base::Error::New("broken")), "web01").message(),
            "could not confirm it is still stopped: broken");
}

struct HostTeardownTest : ::testing::Test {
  testutil::SimEnv env;
  testutil::FakeIfconfig ifconfig;
  testutil::FakeJexec jexec;
  const std::string book = env.Dir("defs") + "/host-changes";
  std::unique_ptr<Host> host = std::make_unique<Host>(Deps());

  // The host's access over the simulation, its book in `book`.
  HostDeps Deps() {
    HostDeps deps;
    deps.jails = &env.jails();
    deps.mounts = &env.mounts();
    deps.files = &env.files();
    deps.run_ifconfig = [this](const std::vector<std::string>& args) { return ifconfig(args); };
    deps.alias_present = ifconfig.lookup();
    deps.boot = [this] { return kern::BootTime(env.sysctl()); };
    deps.book = book;
    deps.run_jexec = jexec.runner();
    deps.now = jexec.clock();
    return deps;
  }
  // The agent restarted: a new Host over the same book.
  void Restart() { host = std::make_unique<Host>(Deps()); }

  model::JailDefinition MakeDefinition() { return testutil::Web01WithTwoMounts(env); }
  // A jail `name` at `root` (under the test's directory) with a devfs.
  model::JailDefinition WithDev(const std::string& name, const std::string& root) {
    model::JailDefinition d;
    d.name = name;
    d.root = env.Dir(root);
    env.Dir(root + "/dev");
    d.persist = true;
    d.mounts = {{"devfs", "", "/dev", false}};
    return d;
  }
  // The jail ends without the agent: removed by other means.
  void DiesBehindTheAgent(const std::string& name) {
    int jid = env.jails().jail_getid(name.c_str());
    ASSERT_GT(jid, 0) << name;
    ASSERT_EQ(env.jails().jail_remove(jid), 0);
  }
  size_t MountsOn(const std::string& on) {
    size_t n = 0;
    for (const sim::MountRec& m : env.Mounts()) n += m.on == on;
    return n;
  }
  std::string BookText() {
    base::Result<std::string> t = base::ReadFile(book, 1 << 20);
    return t ? *t : "absent";
  }
};

// A jail that died outside the agent: its mounts and its interface
// addresses both go, and the definition's teardown can run again.
TEST_F(HostTeardownTest, ReleaseAfterADeathBehindTheAgentsBack) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = host->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  DiesBehindTheAgent("web01");
  Restart();

  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_THAT(env.Mounts(), IsEmpty());
  EXPECT_THAT(ifconfig.present, IsEmpty());
  EXPECT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_EQ(BookText(), EncodeHostBook(*kern::BootTime(env.sysctl()), {}));
}

// Whatever runs around it, a jail that dies behind the agent and is
// started again three times has one devfs of its own each time, and its
// teardown leaves what its neighbours use.
TEST_F(HostTeardownTest, RepeatedDeathsNeverStackMountsWhateverRunsAround) {
  struct Case {
    std::string name;
    std::function<void(HostTeardownTest&)> neighbour;  // starts what runs beside "in"
    std::string in_root;
    size_t neighbour_devfs;  // devfs mounts on in's /dev that are not its own
  };
  const std::vector<Case> cases = {
      {"an outer jail whose root holds its root",
       [](HostTeardownTest& t) { ASSERT_TRUE(t.host->StartFromDefinition(t.WithDev("o", "roots/o")).error.ok()); },
       "roots/o/in", 0},
      {"a jail made outside the agent with path=/", [](HostTeardownTest& t) { t.env.AddJailAt("all", "/"); },
       "roots/in", 0},
      {"a running jail over the same root",
       [](HostTeardownTest& t) { ASSERT_TRUE(t.host->StartFromDefinition(t.WithDev("ja", "roots/in")).error.ok()); },
       "roots/in", 1},
      {"a jail without mounts over the same root",
       [](HostTeardownTest& t) { t.env.AddJailAt("bare", t.env.Dir("roots/in")); }, "roots/in", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env.store().UpdateAll([](sim::State& s, sim::MountTable& m, std::vector<sim::FailureRec>&) {
      s = sim::Rebooted(s);
      m.Clear();
    }).ok());
    std::filesystem::remove(book);
    Restart();
    c.neighbour(*this);
    model::JailDefinition in = WithDev("in", c.in_root);
    const std::string dev = in.root + "/dev";
    ASSERT_TRUE(host->StartFromDefinition(in).error.ok());
    for (int round = 0; round < 3; ++round) {
      DiesBehindTheAgent("in");
      ASSERT_TRUE(host->ReleaseMounts(in).ok()) << round;
      ASSERT_TRUE(host->StartFromDefinition(in).error.ok()) << round;
      EXPECT_EQ(MountsOn(dev), c.neighbour_devfs + 1) << round;
    }
    // The delete after a last death.
    const size_t others = env.Mounts().size() - 1;
    DiesBehindTheAgent("in");
    ASSERT_TRUE(host->ReleaseMounts(in).ok());
    EXPECT_EQ(MountsOn(dev), c.neighbour_devfs);
    EXPECT_EQ(env.Mounts().size(), others);
  }
}

// Mounts the agent did not make (an older agent's, the operator's) are
// never in the book and never taken down.
TEST_F(HostTeardownTest, MountsTheBookDoesNotHoldStay) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  DiesBehindTheAgent("web01");
  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  ASSERT_TRUE(host->Mount(s.mounts[0], s.root).ok());  // as by hand, outside the book
  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_EQ(MountsOn(s.root + "/dev"), 1u);
}

// Each mount is in the book, pending, before nmount(2) runs, and settled
// with its file-system id once it did.
TEST_F(HostTeardownTest, EachMountIsInTheBookBeforeItIsMade) {
  struct PeekingMounts : sim::SimMounts {
    using SimMounts::SimMounts;
    std::function<void()> before_nmount;
    int nmount(struct iovec* iov, unsigned n, int flags) override {
      before_nmount();
      return SimMounts::nmount(iov, n, flags);
    }
  } mounts(env.store());
  std::vector<std::string> seen;
  mounts.before_nmount = [&] { seen.push_back(BookText()); };
  HostDeps deps = Deps();
  deps.mounts = &mounts;
  Host peeking(deps);
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(peeking.StartFromDefinition(s).error.ok());
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& text : seen) {
    base::Result<DecodedBook> b = DecodeHostBook(text);
    ASSERT_TRUE(b.ok()) << text;
    ASSERT_EQ(b->entries["web01"].mounts.size(), 2u) << text;
  }
  EXPECT_FALSE(DecodeHostBook(seen[0])->entries["web01"].mounts[0].fsid.has_value());
  base::Result<std::vector<BookMount>> settled = peeking.book().Mounts("web01");
  ASSERT_TRUE(settled.ok());
  std::vector<sim::MountRec> made = env.Mounts();
  ASSERT_EQ(made.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE((*settled)[i].fsid.has_value());
    EXPECT_EQ((*settled)[i].fsid->val[0], made[i].fsid0);
    EXPECT_EQ((*settled)[i].fsid->val[1], made[i].fsid1);
  }
}

// The agent killed between nmount(2) and the id reaching the book: the
// pending entry is settled by what its target holds now.
TEST_F(HostTeardownTest, PendingEntriesAreSettledByWhatTheirTargetHolds) {
  model::JailDefinition s = MakeDefinition();
  const std::string dev = s.root + "/dev";
  const std::string data = s.root + "/mnt/data";
  platform::StatFs before;
  ASSERT_EQ(env.mounts().statfs(dev.c_str(), &before), 0);
  // Someone else's devfs was on /mnt/data before; the agent's nmount on
  // /dev ran, the one on /mnt/data did not.
  ASSERT_TRUE(host->Mount({"devfs", "", "/mnt/data", false}, s.root).ok());
  platform::StatFs others;
  ASSERT_EQ(env.mounts().statfs(data.c_str(), &others), 0);
  ASSERT_TRUE(host->Mount(s.mounts[0], s.root).ok());
  BookEntries entries;
  entries["web01"].mounts = {{"/dev", dev, "devfs", std::nullopt, before.f_fsid},
                             {"/mnt/data", data, "nullfs", std::nullopt, others.f_fsid},
                             {"/mnt/data", data, "devfs", std::nullopt, others.f_fsid}};
  ASSERT_TRUE(
      platform::WriteFileAtomic(env.files(), book, EncodeHostBook(*kern::BootTime(env.sysctl()), entries), 0600).ok());
  Restart();

  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_EQ(MountsOn(dev), 0u);
  EXPECT_EQ(MountsOn(data), 1u);  // the one that was there before
  EXPECT_THAT(host->book().Mounts("web01").value(), IsEmpty());
}

// A pending entry that cannot be settled stays in the book and stops the
// teardown with the reason: a target that cannot be looked at, or another
// file system on top of where the agent's mount may lie. Once the target
// shows which, the entry is settled.
TEST_F(HostTeardownTest, APendingEntryThatCannotBeSettledStays) {
  model::JailDefinition s = MakeDefinition();
  const std::string dev = s.root + "/dev";
  platform::StatFs before;
  ASSERT_EQ(env.mounts().statfs(dev.c_str(), &before), 0);
  ASSERT_TRUE(host->Mount(s.mounts[0], s.root).ok());  // the agent's devfs, its id never on disk
  ASSERT_TRUE(host->Mount({"nullfs", env.Dir("elsewhere"), "/dev", false}, s.root).ok());  // then someone's on top
  BookEntries entries;
  entries["web01"].mounts = {{"/dev", dev, "devfs", std::nullopt, before.f_fsid}};
  ASSERT_TRUE(
      platform::WriteFileAtomic(env.files(), book, EncodeHostBook(*kern::BootTime(env.sysctl()), entries), 0600).ok());
  Restart();

  base::Error err = host->ReleaseMounts(s);
  EXPECT_EQ(err.message(), "jail \"web01\": " + dev + " has nullfs from " + env.Dir("elsewhere") +
                               " mounted, not this jail's devfs; it was left alone");
  EXPECT_EQ(MountsOn(dev), 2u);
  ASSERT_EQ(host->book().Mounts("web01").value().size(), 1u);

  platform::StatFs top;
  ASSERT_EQ(env.mounts().statfs(dev.c_str(), &top), 0);
  ASSERT_EQ(env.mounts().unmount(fmt::format("FSID:{}:{}", top.f_fsid.val[0], top.f_fsid.val[1]).c_str(),
                                 platform::FB_MNT_BYFSID),
            0);
  env.Fail("statfs", EIO);
  err = host->ReleaseMounts(s);
  EXPECT_THAT(err.message(), HasSubstr("jail \"web01\": could not tell whether " + dev + " is still mounted: "));
  ASSERT_EQ(host->book().Mounts("web01").value().size(), 1u);

  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_EQ(MountsOn(dev), 0u);
  EXPECT_THAT(host->book().Mounts("web01").value(), IsEmpty());
}

// A reboot takes every mount and alias with it. The book written on the
// earlier boot is set aside: two jails sharing an address both start with
// the address up, and an address the operator's boot configuration puts up
// is not the agent's to take away.
TEST_F(HostTeardownTest, ABookOfAnEarlierBootIsSetAside) {
  model::JailDefinition ja = WithDev("ja", "roots/ja");
  ja.ip4 = {"em0|192.0.2.20"};
  model::JailDefinition jb = WithDev("jb", "roots/jb");
  jb.ip4 = {"em0|192.0.2.20"};
  model::JailDefinition web = MakeDefinition();
  for (const model::JailDefinition* d : {&ja, &jb, &web}) ASSERT_TRUE(host->StartFromDefinition(*d).error.ok());
  const int64_t first_boot = kern::BootTime(env.sysctl())->tv_sec;
  const std::string written = BookText();

  ASSERT_TRUE(env.store().UpdateAll([](sim::State& s, sim::MountTable& m, std::vector<sim::FailureRec>&) {
    s = sim::Rebooted(s);
    m.Clear();
  }).ok());
  ifconfig.present = {"em0 192.0.2.10"};  // the operator's rc.conf
  ifconfig.runs.clear();
  Restart();

  for (const model::JailDefinition* d : {&ja, &jb, &web}) {
    StartResult started = host->StartFromDefinition(*d);
    ASSERT_TRUE(started.error.ok()) << d->name << ": " << started.error.message();
  }
  EXPECT_EQ(ifconfig.runs, (std::vector<std::string>{"em0 inet 192.0.2.20/32 alias"}));
  base::Result<std::string> aside = base::ReadFile(book + ".boot-" + std::to_string(first_boot), 1 << 20);
  ASSERT_TRUE(aside.ok()) << aside.error().message();
  EXPECT_EQ(*aside, written);

  for (const model::JailDefinition* d : {&ja, &web}) ASSERT_TRUE(host->StopFromDefinition(*d).ok());
  EXPECT_EQ(ifconfig.present, (std::set<std::string>{"em0 192.0.2.10", "em0 192.0.2.20"}));
  ASSERT_TRUE(host->StopFromDefinition(jb).ok());
  EXPECT_EQ(ifconfig.present, (std::set<std::string>{"em0 192.0.2.10"}));
  EXPECT_THAT(env.Mounts(), IsEmpty());
}

// A book that does not read back stops only what needs it: a jail with
// neither mounts nor aliases starts, stops and is torn down; one with them
// is refused before anything changes, its stop before its removal.
TEST_F(HostTeardownTest, AnUnreadableBookStopsOnlyWhatNeedsIt) {
  model::JailDefinition web = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(web).error.ok());
  ASSERT_TRUE(platform::WriteFileAtomic(env.files(), book, "{", 0600).ok());
  Restart();
  const std::string cannot = "host book " + book + ": ";

  model::JailDefinition plain;
  plain.name = "plain";
  plain.root = env.Dir("roots/plain");
  plain.persist = true;
  ASSERT_TRUE(host->StartFromDefinition(plain).error.ok());
  ASSERT_TRUE(host->StopFromDefinition(plain).ok());
  ASSERT_TRUE(host->ReleaseMounts(plain).ok());

  const std::string running = env.Dump();
  base::Error err = host->StopFromDefinition(web);
  EXPECT_EQ(err.message().rfind("stop jail \"web01\": " + cannot, 0), 0u) << err.message();
  EXPECT_EQ(env.Dump(), running);
  EXPECT_EQ(host->ReleaseMounts(web).message().rfind("jail \"web01\": " + cannot, 0), 0u);

  model::JailDefinition other = MakeDefinition();
  other.name = "web02";
  other.ip4.clear();
  err = host->StartFromDefinition(other).error;
  EXPECT_EQ(err.message().rfind("start jail \"web02\": " + cannot, 0), 0u) << err.message();
  EXPECT_EQ(env.Dump(), running);
}

// A jail outside the agent now uses the address a dead jail held: the
// teardown leaves it on its interface, and the book forgets it.
TEST_F(HostTeardownTest, AnAddressAJailOutsideTheAgentUsesStays) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  DiesBehindTheAgent("web01");
  ASSERT_GT(env.Persistent("elsewhere", {{"ip4.addr", "192.0.2.10"}}), 0);
  ASSERT_TRUE(host->ReleaseMounts(s).ok());
  EXPECT_EQ(ifconfig.present, (std::set<std::string>{"em0 192.0.2.10"}));
  EXPECT_THAT(host->book().Recorded("web01").aliases, IsEmpty());
}

TEST_F(HostTeardownTest, ReleaseOfARunningJailStopsAtTheFirstUnmount) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  base::Error err = host->ReleaseMounts(s);
  EXPECT_EQ(err.message(), "jail \"web01\": " + s.root + "/mnt/data is still mounted and would not come down: it was "
                           "started meanwhile");
  EXPECT_EQ(env.Mounts().size(), 2u);
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
}

// Addresses are given back only for a jail confirmed stopped: a running
// jail of that name keeps the ones the book holds for it.
TEST_F(HostTeardownTest, ReleaseLeavesARunningJailsAddresses) {
  model::JailDefinition s = MakeDefinition();
  s.mounts.clear();
  ASSERT_TRUE(host->StartFromDefinition(s).error.ok());
  EXPECT_EQ(host->ReleaseMounts(s).message(),
            "jail \"web01\": its interface addresses were left alone: it was started meanwhile");
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  ASSERT_TRUE(host->StopFromDefinition(s).ok());
  EXPECT_THAT(ifconfig.present, IsEmpty());
}

TEST_F(HostTeardownTest, BusyMountIsNeverForced) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = host->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok());
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);
  ASSERT_TRUE(env.store()
                  .UpdateMounts([](const sim::State&, sim::MountTable& t) {
                    for (const sim::MountRec& m : t.List()) t.SetBusy(m.fsid0, m.fsid1, true);
                  })
                  .ok());
  base::Error err = host->ReleaseMounts(s);
  EXPECT_THAT(err.message(), HasSubstr("/mnt/data is still mounted and would not come down: "));
  EXPECT_EQ(env.Mounts().size(), 2u);
  EXPECT_EQ(host->book().Mounts("web01")->size(), 2u);
}

TEST(Book, DeepestFirstAndTheFileRoundTrip) {
  auto at = [](const std::string& path, int id) {
    return BookMount{path, "/j" + path, "devfs", platform::Fsid{{id, 0}}, {}};
  };
  const std::vector<BookMount> made = {at("/dev", 1), at("/usr/local/storage", 2), at("/usr", 3),
                                       at("/usr/local/storage", 4), at("/var", 5)};
  std::vector<int> order;
  for (const BookMount& m : DeepestFirst(made)) order.push_back(m.fsid->val[0]);
  EXPECT_EQ(order, (std::vector<int>{4, 2, 5, 3, 1}));

  BookEntries entries;
  entries["web"].mounts = made;
  entries["web"].mounts.push_back({"/mnt", "/j/mnt", "nullfs", std::nullopt, {{7, -8}}});
  entries["web"].aliases = {{"em0", "inet", "192.0.2.10/32"}};
  entries["empty"] = {};
  const platform::FbTimeval boot{1765638000, 123456};
  base::Result<DecodedBook> back = DecodeHostBook(EncodeHostBook(boot, entries));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->boot.tv_sec, boot.tv_sec);
  EXPECT_EQ(back->boot.tv_usec, boot.tv_usec);
  entries.erase("empty");
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries["web"].mounts, entries["web"].mounts);
  EXPECT_EQ(back->entries["web"].aliases, entries["web"].aliases);

  EXPECT_TRUE(SameBoot(boot, {boot.tv_sec + 5, 0}));
  EXPECT_FALSE(SameBoot(boot, {boot.tv_sec + 60, 0}));
}

}  // namespace
}  // namespace tarnwick::host::jail
