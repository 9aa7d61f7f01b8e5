#include "host/jail/alias.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "host/jail/host.h"
#include "platform/durable.h"
#include "sim/host.h"
#include "testutil/host_fakes.h"
#include "testutil/host_files.h"
#include "testutil/sim_env.h"
#include "testutil/temp_dir.h"

namespace tarnwick::host::jail {
namespace {

class BookAliasTest : public ::testing::Test {
 protected:
  testutil::FakeIfconfig fake;
  HostBook book{[this](const std::vector<std::string>& a) { return fake(a); }, fake.lookup()};
  const IfaceAlias a{"em0", "inet", "192.0.2.10/32"};
  const IfaceAlias b{"em0", "inet", "192.0.2.11/32"};

  // The jails of these tests whose recorded aliases include `x`.
  static std::set<std::string> holders(HostBook& book, const IfaceAlias& x) {
    std::set<std::string> out;
    for (const char* jail : {"web", "db"}) {
      std::vector<IfaceAlias> held = book.Recorded(jail).aliases;
      if (std::find(held.begin(), held.end(), x) != held.end()) out.insert(jail);
    }
    return out;
  }
};

TEST_F(BookAliasTest, SharedAliasIsAddedByFirstAndRemovedByLast) {
  ASSERT_TRUE(book.HoldAliases("web", {a}).ok());
  ASSERT_TRUE(book.HoldAliases("db", {a}).ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10/32 alias"}));
  EXPECT_EQ(holders(book, a), (std::set<std::string>{"db", "web"}));
  ASSERT_TRUE(book.ReleaseAliases("web").ok());
  EXPECT_EQ(fake.runs.size(), 1u);
  ASSERT_TRUE(book.ReleaseAliases("db").ok());
  EXPECT_EQ(fake.runs.back(), "em0 inet 192.0.2.10 -alias");
  EXPECT_TRUE(holders(book, a).empty());
  EXPECT_TRUE(fake.present.empty());
}

// The operator's own address: ifconfig would add it again without a word,
// so only the look-up keeps the agent from taking it for its own.
TEST_F(BookAliasTest, AliasAlreadyPresentIsNeverRecordedOrRemoved) {
  fake.present.insert("em0 192.0.2.10");
  ASSERT_TRUE(book.HoldAliases("web", {a, b}).ok());
  ASSERT_TRUE(book.HoldAliases("db", {a}).ok());
  EXPECT_EQ(book.Recorded("web").aliases, (std::vector<IfaceAlias>{b}));
  EXPECT_TRUE(book.Recorded("db").aliases.empty());
  EXPECT_TRUE(holders(book, a).empty());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.11/32 alias"}));
  ASSERT_TRUE(book.ReleaseAliases("web").ok());
  ASSERT_TRUE(book.ReleaseAliases("db").ok());
  EXPECT_EQ(fake.runs.back(), "em0 inet 192.0.2.11 -alias");
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.10"}));
  // A jail already holding an alias asks nothing of the host for the next.
  ASSERT_TRUE(book.HoldAliases("web", {b}).ok());
  fake.lookups.clear();
  ASSERT_TRUE(book.HoldAliases("db", {b}).ok());
  EXPECT_TRUE(fake.lookups.empty());
}

// An address that appears between the look-up and the addition: where
// ifconfig refuses it with "File exists" it is still not the agent's.
TEST_F(BookAliasTest, FileExistsFromIfconfigIsNotOurs) {
  fake.refuses_existing = true;
  fake.present.insert("em0 192.0.2.10");
  HostBook late{[this](const std::vector<std::string>& args) { return fake(args); },
                 [](const IfaceAlias&) -> base::Result<bool> { return false; }};
  ASSERT_TRUE(late.HoldAliases("web", {a}).ok());
  EXPECT_TRUE(late.Recorded("web").aliases.empty());
  ASSERT_TRUE(late.ReleaseAliases("web").ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10/32 alias"}));
  EXPECT_TRUE(fake.present.count("em0 192.0.2.10"));
}

// A host whose addresses cannot be read adds nothing: a missed look-up
// could take the operator's address for the agent's.
TEST_F(BookAliasTest, FailedLookupFailsTheHoldAndAddsNothing) {
  ASSERT_TRUE(book.HoldAliases("web", {b}).ok());
  const IfaceAlias other{"em1", "inet6", "2001:db8::5/128"};
  HostBook partial{[this](const std::vector<std::string>& args) { return fake(args); },
                    [this](const IfaceAlias& x) -> base::Result<bool> {
                      if (x.iface == "em1") {
                        return base::Error::Wrap("reading the addresses of em1: getifaddrs: operation not permitted",
                                                 base::Error::FromErrno(EPERM));
                      }
                      return fake.lookup()(x);
                    }};
  base::Error err = partial.HoldAliases("db", {a, other});
  EXPECT_EQ(err.message(),
            "adding 2001:db8::5/128 to em1: reading the addresses of em1: getifaddrs: operation not permitted");
  EXPECT_TRUE(base::IsErrno(err, EPERM));
  EXPECT_TRUE(partial.Recorded("db").aliases.empty());
  EXPECT_TRUE(holders(partial, a).empty());
  // The alias this call added before the failure is gone again; the one the
  // other book holds stays.
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.11/32 alias", "em0 inet 192.0.2.10/32 alias",
                                                 "em0 inet 192.0.2.10 -alias"}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));

  fake.lookup_error = base::Error::New("reading the addresses of em0: getifaddrs: out of memory");
  fake.runs.clear();
  err = book.HoldAliases("db", {a});
  EXPECT_EQ(err.message(), "adding 192.0.2.10/32 to em0: reading the addresses of em0: getifaddrs: out of memory");
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_EQ(book.Recorded("web").aliases, (std::vector<IfaceAlias>{b}));
}

// A start and a stop of a jail naming the operator's own address leave it
// where it was, as do a second start and stop.
TEST(AliasStartStop, OperatorsAddressSurvivesTheJail) {
  testutil::SimEnv env;
  testutil::FakeIfconfig ifconfig;
  testutil::FakeJexec jexec;
  ifconfig.present.insert("em0 192.0.2.10");
  HostDeps d;
  d.jails = &env.jails();
  d.mounts = &env.mounts();
  d.files = &env.files();
  d.run_ifconfig = [&](const std::vector<std::string>& args) { return ifconfig(args); };
  d.alias_present = ifconfig.lookup();
  d.run_jexec = jexec.runner();
  d.now = jexec.clock();
  Host host(std::move(d));
  model::JailDefinition definition;
  definition.name = "web";
  definition.root = env.Dir("jails/web");
  definition.persist = true;
  definition.ip4 = {"em0|192.0.2.10", "em0|192.0.2.11"};
  for (int round = 0; round < 2; ++round) {
    StartResult started = host.StartFromDefinition(definition);
    ASSERT_TRUE(started.error.ok()) << started.error.message();
    EXPECT_EQ(ifconfig.present, (std::set<std::string>{"em0 192.0.2.10", "em0 192.0.2.11"}));
    ASSERT_TRUE(host.StopFromDefinition(definition).ok());
    EXPECT_EQ(ifconfig.present, (std::set<std::string>{"em0 192.0.2.10"})) << "round " << round;
  }
  for (const std::string& run : ifconfig.runs) EXPECT_EQ(run.find("192.0.2.10 "), std::string::npos) << run;
}

// The look-up over the simulated host's getifaddrs: the alias's interface
// and family, either prefix length, and no other interface.
TEST(AliasLookup, AddressOnInterface) {
  testutil::SimEnv env;
  ASSERT_TRUE(env.store()
                  .Update([](sim::State& s) {
                    s.ifaces = {"lo0", "em0", "em1"};
                    s.addrs = {{"em0", "inet", "192.0.2.10/24"},
                               {"em0", "inet6", "2001:db8::5/64"},
                               {"em1", "inet", "198.51.100.7/32"}};
                  })
                  .ok());
  sim::SimInterfaces interfaces(env.store());
  struct Case {
    IfaceAlias alias;
    bool want;
  } cases[] = {
      {{"em0", "inet", "192.0.2.10/32"}, true},
      {{"em0", "inet6", "2001:db8::5/128"}, true},
      {{"em0", "inet", "192.0.2.11/32"}, false},
      {{"em0", "inet", "198.51.100.7/32"}, false},  // on em1 only
      {{"em1", "inet", "198.51.100.7/32"}, true},
      {{"em1", "inet6", "2001:db8::5/128"}, false},
      {{"em9", "inet", "192.0.2.10/32"}, false},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = detail::AddressOnInterface(interfaces, c.alias);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.alias.iface << " " << c.alias.addr;
  }
  env.Fail("getifaddrs", EPERM);
  base::Result<bool> failed = detail::AddressOnInterface(interfaces, {"em0", "inet", "192.0.2.10/32"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "reading the addresses of em0: getifaddrs: operation not permitted");
  EXPECT_TRUE(base::IsErrno(failed.error(), EPERM));
}

TEST_F(BookAliasTest, SameAliasTwiceIsAddedOnceAndSecondRemovalTolerated) {
  ASSERT_TRUE(book.HoldAliases("web", {a, a}).ok());
  EXPECT_EQ(book.Recorded("web").aliases.size(), 2u);
  EXPECT_TRUE(book.ReleaseAliases("web").ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10/32 alias", "em0 inet 192.0.2.10 -alias",
                                                 "em0 inet 192.0.2.10 -alias"}));
}

TEST_F(BookAliasTest, FailedRemovalIsReportedAndForgotten) {
  ASSERT_TRUE(book.HoldAliases("web", {a, b}).ok());
  fake.fail.insert("em0 192.0.2.10");
  base::Error err = book.ReleaseAliases("web");
  EXPECT_EQ(err.message(),
            "removing 192.0.2.10 from em0: exit status 1: ifconfig: ioctl: operation not permitted");
  EXPECT_EQ(fake.runs.back(), "em0 inet 192.0.2.11 -alias");  // the others are still tried
  EXPECT_TRUE(holders(book, a).empty());
  EXPECT_TRUE(book.ReleaseAliases("web").ok());
}

TEST_F(BookAliasTest, FailedAdditionGivesBackOnlyThisCall) {
  ASSERT_TRUE(book.HoldAliases("web", {a}).ok());
  ASSERT_TRUE(book.HoldAliases("db", {a}).ok());
  fake.fail.insert("em0 192.0.2.11");
  const IfaceAlias c{"em0", "inet", "192.0.2.12/32"};
  base::Error err = book.HoldAliases("web", {a, c, b});
  EXPECT_EQ(err.message(), "adding 192.0.2.11/32 to em0: exit status 1: ifconfig: ioctl: operation not permitted");
  EXPECT_EQ(book.Recorded("web").aliases, (std::vector<IfaceAlias>{a}));
  EXPECT_EQ(holders(book, a), (std::set<std::string>{"db", "web"}));
  EXPECT_TRUE(holders(book, c).empty());
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.10"}));
}

TEST_F(BookAliasTest, UndoHoldRestoresTheEarlierRecord) {
  ASSERT_TRUE(book.HoldAliases("db", {b}).ok());
  HoldReceipt receipt;
  ASSERT_TRUE(book.HoldAliases("web", {a, b}, &receipt).ok());
  ASSERT_TRUE(book.UndoHold(receipt).ok());
  EXPECT_TRUE(book.Recorded("web").aliases.empty());
  EXPECT_EQ(holders(book, b), (std::set<std::string>{"db"}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));

  ASSERT_TRUE(book.HoldAliases("db", {b, a}, &receipt).ok());  // db already held b
  ASSERT_TRUE(book.UndoHold(receipt).ok());
  EXPECT_EQ(book.Recorded("db").aliases, (std::vector<IfaceAlias>{b}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));
}

// The book kept in a file: a book made anew over it (the agent restarted)
// knows which jails hold which alias the agent added, so releases remove
// exactly those, and only when the last holder lets go.
class KeptBookTest : public BookAliasTest {
 protected:
  std::string dir = testutil::MakeTempDir("aliasbook");
  std::string file = dir + "/defs/host-changes";
  ~KeptBookTest() override { std::filesystem::remove_all(dir); }

  static constexpr platform::FbTimeval kBoot{1765638000, 250000};
  HostBookDeps Deps(IfconfigRunner run = {}) {
    HostBookDeps d;
    d.run_ifconfig = run ? std::move(run) : [this](const std::vector<std::string>& args) { return fake(args); };
    d.alias_present = fake.lookup();
    d.boot = [] { return kBoot; };
    d.files = &testutil::HostFiles();
    d.file = file;
    return d;
  }
  std::unique_ptr<HostBook> Open() { return std::make_unique<HostBook>(Deps()); }
  static std::string Book(const std::map<std::string, std::vector<IfaceAlias>>& lists) {
    BookEntries entries;
    for (const auto& [jail, aliases] : lists) entries[jail].aliases = aliases;
    return EncodeHostBook(kBoot, entries);
  }
  std::string Text() {
    base::Result<std::string> t = base::ReadFile(file, 1 << 20);
    return t ? *t : "absent";
  }
};

TEST_F(KeptBookTest, ARestartedBookRemovesWhatTheAgentAddedAndNothingElse) {
  fake.present.insert("em0 192.0.2.11");  // the operator's own
  auto first = Open();
  ASSERT_TRUE(first->HoldAliases("web", {a, b}).ok());
  ASSERT_TRUE(first->HoldAliases("db", {a}).ok());
  EXPECT_EQ(Text(), Book({{"web", {a}}, {"db", {a}}}));
  first.reset();

  auto second = Open();
  EXPECT_EQ(holders(*second, a), (std::set<std::string>{"db", "web"}));
  fake.runs.clear();
  ASSERT_TRUE(second->ReleaseAliases("web").ok());
  EXPECT_TRUE(fake.runs.empty());
  ASSERT_TRUE(second->ReleaseAliases("db").ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10 -alias"}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));
  EXPECT_EQ(Text(), Book({}));

  // A jail without aliases leaves the disk alone.
  std::filesystem::remove(file);
  ASSERT_TRUE(Open()->HoldAliases("plain", {}).ok());
  EXPECT_EQ(Text(), "absent");
}

// Each alias is on disk before ifconfig adds it, so a crash in between
// leaves at worst an entry for an address that is not there; a book that
// cannot be written adds nothing.
TEST_F(KeptBookTest, AnAliasIsRecordedBeforeItIsAdded) {
  std::vector<std::string> seen;
  HostBook book_on_disk{Deps([&](const std::vector<std::string>& args) {
    if (args[3] == "alias") seen.push_back(Text());
    return fake(args);
  })};
  ASSERT_TRUE(book_on_disk.HoldAliases("web", {a, b}).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{Book({{"web", {a}}}), Book({{"web", {a, b}}})}));

  fake.runs.clear();
  std::filesystem::remove_all(dir + "/defs");
  ASSERT_TRUE(
      platform::WriteFileAtomic(testutil::HostFiles(), dir + "/defs", "a file where the directory should be", 0600)
          .ok());
  const IfaceAlias c{"em0", "inet", "192.0.2.12/32"};
  base::Error err = book_on_disk.HoldAliases("db", {a, c});
  EXPECT_EQ(err.message().rfind("adding 192.0.2.12/32 to em0: host book " + file + ": ", 0), 0u)
      << err.message();
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_EQ(holders(book_on_disk, a), (std::set<std::string>{"web"}));
}

// And it leaves the book only once ifconfig removed it: a crash in
// between leaves an entry for an address that is gone, never an address
// nothing would remove.
TEST_F(KeptBookTest, AnAliasIsForgottenOnlyAfterItIsRemoved) {
  std::vector<std::string> seen;
  HostBook book_on_disk{Deps([&](const std::vector<std::string>& args) {
    if (args[3] == "-alias") seen.push_back(Text());
    return fake(args);
  })};
  ASSERT_TRUE(book_on_disk.HoldAliases("web", {a, b}).ok());
  ASSERT_TRUE(book_on_disk.ReleaseAliases("web").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{Book({{"web", {a, b}}}), Book({{"web", {a, b}}})}));
  EXPECT_EQ(Text(), Book({}));
}

// An earlier version's address book is taken over once, when it was
// written in this boot of the host; one from before the boot is set aside.
TEST_F(KeptBookTest, AnEarlierAddressBookIsTakenOverOrSetAside) {
  const std::string old = dir + "/defs/interface-aliases";
  const std::string text = R"({"jails":{"web":[{"iface":"em0","family":"inet","addr":"192.0.2.10/32"}]}})";
  std::filesystem::create_directories(dir + "/defs");
  ASSERT_TRUE(platform::WriteFileAtomic(testutil::HostFiles(), old, text, 0600).ok());
  HostBookDeps deps = Deps();
  deps.earlier_alias_file = old;
  HostBook taking(deps);
  EXPECT_EQ(taking.Recorded("web").aliases, (std::vector<IfaceAlias>{a}));
  EXPECT_EQ(Text(), Book({{"web", {a}}}));
  EXPECT_FALSE(std::filesystem::exists(old));

  std::filesystem::remove(file);
  ASSERT_TRUE(platform::WriteFileAtomic(testutil::HostFiles(), old, text, 0600).ok());
  const struct timespec before_boot[2] = {{kBoot.tv_sec - 3600, 0}, {kBoot.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before_boot, 0), 0);
  HostBook setting_aside(deps);
  EXPECT_TRUE(setting_aside.Recorded("web").aliases.empty());
  EXPECT_FALSE(std::filesystem::exists(old));
  base::Result<std::string> aside = base::ReadFile(old + ".earlier-boot", 1 << 20);
  ASSERT_TRUE(aside.ok());
  EXPECT_EQ(*aside, text);
}

// A book that does not read back fails what needs it, naming its file: the
// agent never forgets what it added by starting afresh.
TEST_F(KeptBookTest, AnUnreadableBookFailsEveryChange) {
  std::filesystem::create_directories(dir + "/defs");
  const std::string boot = R"({"boot":{"sec":1765638000,"usec":250000},)";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{", "host book " + file + ": "},
      {"", "host book " + file + ": "},
      {R"({"jails":{}})", "host book " + file + ": no \"boot\" stamp"},
      {boot + R"("jails":{"web":{"aliases":[{"iface":"em0","family":"inet","addr":"192.0.2.10"}],"mounts":[]}}})",
       "host book " + file + ": jail \"web\": 192.0.2.10 is not in its canonical form"},
      {boot + R"("jails":{"web":{"aliases":[{"iface":"em0; rm","family":"inet","addr":"192.0.2.10/32"}],)"
              R"("mounts":[]}}})",
       "host book " + file + ": jail \"web\": jail address \"em0; rm|192.0.2.10/32\": \"em0; rm\" is not an "
       "interface name"},
      {boot + R"("jails":{"web":{"aliases":[],"mounts":[{"target":"/dev","at":"dev","type":"devfs","fsid":[1,2]}]}}})",
       "host book " + file + ": jail \"web\": a mount entry that is not one the agent writes"},
  };

  for (const auto& [text, want] : bad) {
    ASSERT_TRUE(platform::WriteFileAtomic(testutil::HostFiles(), file, text, 0600).ok());
    auto book_on_disk = Open();
    EXPECT_EQ(book_on_disk->HoldAliases("web", {a}).message().rfind(want, 0), 0u) << text;
    EXPECT_EQ(book_on_disk->ReleaseAliases("web").message().rfind(want, 0), 0u) << text;
    EXPECT_TRUE(book_on_disk->Recorded("web").aliases.empty());
  }
  EXPECT_TRUE(fake.runs.empty());
}

}  // namespace
}  // namespace tarnwick::host::jail
