/*
 * Tests Sources::Snapshot, which gathers jails from the agent's definition store, from jail.conf
 * and each jail.conf.d entry (parsed by running jail(8)), and from the kernel's prison list and
 * process counts, then merges them into an Inventory of items and problems. Host builds Sources
 * from Defaults over fakes and replaces the stat, directory-listing and root checks with maps it
 * controls. The tests cover which files are parsed and in what order, how each failing source
 * becomes a problem that marks items unverified or the inventory incomplete, and that the sources
 * are read side by side while their results keep a fixed order. They also check that the root
 * reader is prepared before any source is read.
 */
#include "inventory/sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "inventory/fakes.h"
#include "testutil/temp_dir.h"

namespace tarnwick::inventory {
namespace {

// The separator jail(8) is run with after "-e"; the fake outputs put it between a jail's
// parameters on each line.
const std::string kSep(1, '\x1f');

// Sources over fakes: no jail.conf, no jail.conf.d, running as root.
struct Host {
  std::shared_ptr<testutil::Kernel> kernel = std::make_shared<testutil::Kernel>();
  std::shared_ptr<testutil::Definitions> definitions = std::make_shared<testutil::Definitions>();
  std::shared_ptr<testutil::Roots> roots = std::make_shared<testutil::Roots>();
  testutil::Jail8 jail8;
  // An entry of 0 makes stat succeed.
  std::map<std::string, int> stat_errno;                  // path -> errno; absent: ENOENT
  std::map<std::string, base::Result<std::vector<DirEntry>>> dirs;  // absent: ENOENT
  bool root = true;

  Sources sources() {
    Sources s = Defaults(jail8.runner(), kernel, roots, definitions);
    // Each errno becomes a PathErrno error, which yields texts such as "stat /etc/jail.conf:
    // permission denied" in the problems below.
    s.stat = [this](const std::string& p) -> base::Result<struct stat> {
      auto it = stat_errno.find(p);
      int code = it == stat_errno.end() ? ENOENT : it->second;
      if (code == 0) return (struct stat){};
      return base::Error::PathErrno("stat", p, code);
    };
    s.read_dir = [this](const std::string& d) -> base::Result<std::vector<DirEntry>> {
      auto it = dirs.find(d);
      if (it == dirs.end()) return base::Error::PathErrno("open", d, ENOENT);
      return it->second;
    };
    // These hooks capture this, so the Host must outlive every Sources it returns; root is read on
    // each call, so a test may change it after building Sources.
    s.is_root = [this] { return root; };
    return s;
  }
};

// Joins name:state pairs with spaces, e.g. "a:defined d:defined main:defined"; empty inventory
// gives "".
std::string names(const Inventory& inv) {
  std::string out;
  for (const Jail& j : inv.items) out += (out.empty() ? "" : " ") + j.name + ":" + j.state;
  return out;
}

// Serializes the problems as a JSON array, giving "[]" when there are none, so whole problem lists
// compare as one string.
std::string problems(const Inventory& inv) {
  base::json::Value v = base::json::Value::Array();
  for (const Problem& p : inv.problems) v.Push(ToJson(p));
  return base::json::Write(v);
}

TEST(Snapshot, DefaultsAreTheHostPaths) {
  // Defaults accepts null readers; it still supplies the host paths, the 5s root limit and working
  // hooks.
  Sources s = Defaults(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.jail_conf, "/etc/jail.conf");
  EXPECT_EQ(s.jail_conf_dir, "/etc/jail.conf.d");
  EXPECT_EQ(s.root_limit, std::chrono::seconds(5));
  EXPECT_TRUE(s.read_dir && s.stat && s.is_root);
}

TEST(Snapshot, NoJailConfAtAllIsNoProblem) {
  // jail.conf and jail.conf.d both stat or open as ENOENT here, so jail(8) never runs and no
  // problem is raised.
  Host h;
  h.definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("web", "/j/web")};
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(names(inv), "web:defined");
  EXPECT_EQ(problems(inv), "[]");
  EXPECT_TRUE(inv.complete);
  EXPECT_TRUE(h.jail8.runs.empty());
}

TEST(Snapshot, RunsJailsParserOnTheFileAndEveryConfEntryInByteOrder) {
  Host h;
  h.stat_errno["/etc/jail.conf"] = 0;
  // The listing mixes in a non-.conf name, a directory and a bare ".conf"; only the non-directory
  // .conf entries are parsed, ".conf" included, sorted by bytes so "." comes before "a", after
  // jail.conf itself.
  h.dirs.insert_or_assign("/etc/jail.conf.d", std::vector<DirEntry>{
      {"d.conf", false}, {"b.txt", false}, {"c.conf", true}, {"a.conf", false}, {".conf", false}});
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=main" + kSep + "path=/j/main\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/a.conf", std::string("name=a" + kSep + "path=/j/a\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/d.conf", std::string("name=d" + kSep + "path=/j/d\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/.conf", std::string(""));
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(h.jail8.FilesRun(), (std::vector<std::string>{"/etc/jail.conf", "/etc/jail.conf.d/.conf",
                                                          "/etc/jail.conf.d/a.conf", "/etc/jail.conf.d/d.conf"}));
  for (const auto& run : h.jail8.runs) {
    // Only the file argument varies between runs; the program, "-f", "-e" and the separator are
    // fixed.
    EXPECT_EQ(run, (std::vector<std::string>{"/usr/sbin/jail", "-f", run[2], "-e", kSep}));
  }
  // Items come out ordered by name, not by the files that defined them.
  EXPECT_EQ(names(inv), "a:defined d:defined main:defined");
  EXPECT_TRUE(inv.complete);
}

TEST(Snapshot, DefinitionsKeepFileOrderWhateverFinishesFirst) {
  Host h;
  h.stat_errno["/etc/jail.conf"] = 0;
  h.dirs.insert_or_assign("/etc/jail.conf.d", std::vector<DirEntry>{{"a.conf", false}, {"b.conf", false}});
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=web" + kSep + "path=/one\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/a.conf", std::string("name=web" + kSep + "path=/two\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/b.conf", std::string("name=web" + kSep + "path=/three\n"));
  // The slow settings make later files finish first; the merged item still takes its path from the
  // first file, /one, and lists its sources in file order.
  h.jail8.slow["/etc/jail.conf"] = std::chrono::milliseconds(100);
  h.jail8.slow["/etc/jail.conf.d/a.conf"] = std::chrono::milliseconds(50);
  Inventory inv = h.sources().Snapshot();
  ASSERT_EQ(inv.items.size(), 1u);
  EXPECT_EQ(inv.items[0].path, "/one");
  EXPECT_EQ(inv.items[0].sources,
            (std::vector<std::string>{"/etc/jail.conf", "/etc/jail.conf.d/a.conf", "/etc/jail.conf.d/b.conf"}));
}

TEST(Snapshot, AgentDefinitionsComeFirstAndNamelessOnesAreSkipped) {
  Host h;
  // The nameless agent definition is dropped; the named one merges with jail.conf's web into one
  // conflict item, with the agent first in origins and sources and its hostname kept.
  h.definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("", "/j/x"),
                                                                  testutil::MakeDefinition("web", "/j/web", "w.local")};
  h.stat_errno["/etc/jail.conf"] = 0;
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=web" + kSep + "path=/j/web\n"));
  Inventory inv = h.sources().Snapshot();
  ASSERT_EQ(inv.items.size(), 1u);
  EXPECT_EQ(inv.items[0].state, "conflict");
  EXPECT_EQ(inv.items[0].origins, (std::vector<Origin>{"agent", "jailconf"}));
  EXPECT_EQ(inv.items[0].sources, (std::vector<std::string>{"agent definition store", "/etc/jail.conf"}));
  EXPECT_EQ(inv.items[0].hostname, "w.local");
}

TEST(Snapshot, AFailingFileCostsOnlyItsOwnJails) {
  Host h;
  h.stat_errno["/etc/jail.conf"] = 0;
  h.dirs.insert_or_assign("/etc/jail.conf.d",
                          std::vector<DirEntry>{{"a.conf", false}, {"b.conf", false}, {"c.conf", false}});
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=main\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/a.conf",
                                 base::Error::New("exit status 1: jail: /etc/jail.conf.d/a.conf line 3: syntax error"));
  // The newline splits this file into two jails, and the second has no name; the test expects the
  // whole file, like the failing a.conf, to contribute no jails.
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/b.conf", std::string("name=b\npath=/j/seven\n"));
  h.jail8.files.insert_or_assign("/etc/jail.conf.d/c.conf", std::string("name=c\n"));
  // Files are exported side by side; what they give still comes in file order.
  h.jail8.slow["/etc/jail.conf.d/a.conf"] = std::chrono::milliseconds(100);
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(names(inv), "c:defined main:defined");
  // Both file failures fold into one jail.conf problem, joined with "; " in file order although
  // a.conf finishes last; because it hides jails, the inventory is incomplete and every item is
  // unverified.
  EXPECT_EQ(problems(inv),
            R"J([{"source":"jail.conf","detail":"/etc/jail.conf.d/a.conf: exit status 1: jail: )J"
            R"J(/etc/jail.conf.d/a.conf line 3: syntax error; /etc/jail.conf.d/b.conf defines a jail with no name",)J"
            R"J("hidesJails":true}])J");
  EXPECT_FALSE(inv.complete);
  for (const Jail& j : inv.items) EXPECT_TRUE(j.unverified) << j.name;
}

TEST(Snapshot, AnUnreadableDirectoryDropsEveryJailConfDefinition) {
  Host h;
  h.definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("web", "/j/web")};
  h.stat_errno["/etc/jail.conf"] = 0;
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=main\n"));
  // An unlistable directory drops the whole jail.conf source: jail.conf itself is not parsed
  // either, and the remaining agent jail is offered only "delete".
  h.dirs.insert_or_assign("/etc/jail.conf.d", base::Error::PathErrno("open", "/etc/jail.conf.d", EACCES));
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(names(inv), "web:defined");
  EXPECT_EQ(
      problems(inv),
      R"J([{"source":"/etc/jail.conf.d","detail":"open /etc/jail.conf.d: permission denied","hidesJails":true}])J");
  EXPECT_FALSE(inv.complete);
  EXPECT_TRUE(h.jail8.runs.empty());
  EXPECT_EQ(inv.items[0].actions, (std::vector<std::string>{"delete"}));
}

TEST(Snapshot, AJailConfThatCannotBeLookedAtEndsTheSource) {
  Host h;
  // A stat error other than ENOENT ends the jail.conf source before the directory's entries are
  // run.
  h.stat_errno["/etc/jail.conf"] = EACCES;
  h.dirs.insert_or_assign("/etc/jail.conf.d", std::vector<DirEntry>{{"a.conf", false}});
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(problems(inv),
            R"J([{"source":"/etc/jail.conf","detail":"stat /etc/jail.conf: permission denied","hidesJails":true}])J");
  EXPECT_TRUE(h.jail8.runs.empty());
}

TEST(Snapshot, EmptyPathsSkipTheirSource) {
  Host h;
  h.stat_errno["/etc/jail.conf"] = EACCES;
  h.dirs.insert_or_assign("/etc/jail.conf.d", base::Error::PathErrno("open", "/etc/jail.conf.d", EACCES));
  Sources s = h.sources();
  // With both paths empty, neither hook is consulted, so their errors never surface.
  s.jail_conf.clear();
  s.jail_conf_dir.clear();
  Inventory inv = s.Snapshot();
  EXPECT_EQ(problems(inv), "[]");
}

TEST(Snapshot, WithoutRootNoProcessCountIsReported) {
  Host h;
  // Without root, the counts are withheld even though the kernel supplied them; the problem does
  // not hide jails, so the inventory stays complete.
  h.root = false;
  h.kernel->prisons = std::vector<model::KernelJail>{{3, "web", "/j/web", "", {}, false}};
  h.kernel->counts = ProcessCountMap{{3, 4}};
  Inventory inv = h.sources().Snapshot();
  ASSERT_EQ(inv.items.size(), 1u);
  EXPECT_FALSE(inv.items[0].processes.has_value());
  EXPECT_EQ(inv.items[0].state, "unmanaged-running");
  EXPECT_EQ(problems(inv),
            R"J([{"source":"process counts (kern.proc)","detail":"the agent is not running as root, so the process )J"
            R"J(table may not show every process and counts are not reported; run the agent as root to report them",)J"
            R"J("hidesJails":false}])J");
  EXPECT_TRUE(inv.complete);
}

TEST(Snapshot, AFailingStoreLeavesEveryItemUnverified) {
  Host h;
  // The store failing hides jails, so the kernel's running jail is marked unverified and the
  // inventory is incomplete.
  h.definitions->definitions = base::Error::New("jail spec store: web.json: unexpected end of JSON input");
  h.kernel->prisons = std::vector<model::KernelJail>{{3, "web", "/j/web", "", {}, false}};
  h.kernel->counts = ProcessCountMap{{3, 1}};
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(names(inv), "web:running");
  EXPECT_TRUE(inv.items[0].unverified);
  EXPECT_EQ(problems(inv), R"J([{"source":"agent definition store","detail":"jail spec store: web.json: )J"
                           R"J(unexpected end of JSON input","hidesJails":true}])J");
  EXPECT_FALSE(inv.complete);
}

TEST(Snapshot, AFailingKernelLeavesDefinedJailsUnknownAndStillCountsProcesses) {
  Host h;
  h.definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("web", "/j/web")};
  // The prison list failing leaves the defined jail's state unknown, yet process counts are still
  // asked for exactly once and fail with their own problem.
  h.kernel->prisons = base::Error::New("jail_get: operation not permitted");
  h.kernel->counts = base::Error::New("sysctl kern.proc.proc: cannot allocate memory");
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(names(inv), "web:unknown");
  EXPECT_EQ(h.kernel->counts_calls, 1);
  EXPECT_EQ(problems(inv),
            R"J([{"source":"kernel (jail_get)","detail":"jail_get: operation not permitted","hidesJails":true},)J"
            R"J({"source":"process counts (kern.proc)","detail":"sysctl kern.proc.proc: cannot allocate memory",)J"
            R"J("hidesJails":false}])J");
  EXPECT_FALSE(inv.complete);
}

// Every source failing at once: the problems come in the sources' order
// whichever read finished first (jail(8)'s run here finishes last).
TEST(Snapshot, ProblemsKeepTheSourcesOrder) {
  Host h;
  // The problem order tested is store, jail.conf, kernel, process counts, even with jail(8)'s run
  // slowed to finish last.
  h.definitions->definitions = base::Error::New("jail spec store: web.json: unexpected end of JSON input");
  h.stat_errno["/etc/jail.conf"] = 0;
  h.jail8.files.insert_or_assign("/etc/jail.conf", base::Error::New("exit status 1: jail: syntax error"));
  h.jail8.slow["/etc/jail.conf"] = std::chrono::milliseconds(50);
  h.kernel->prisons = base::Error::New("jail_get: operation not permitted");
  h.kernel->counts = base::Error::New("sysctl kern.proc.proc: cannot allocate memory");
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(
      problems(inv),
      R"J([{"source":"agent definition store","detail":"jail spec store: web.json: unexpected end of JSON )J"
      R"J(input","hidesJails":true},)J"
      R"J({"source":"jail.conf","detail":"/etc/jail.conf: exit status 1: jail: syntax error","hidesJails":true},)J"
      R"J({"source":"kernel (jail_get)","detail":"jail_get: operation not permitted","hidesJails":true},)J"
      R"J({"source":"process counts (kern.proc)","detail":"sysctl kern.proc.proc: cannot allocate memory",)J"
      R"J("hidesJails":false}])J");
}

// Parties that each wait, at most 5 s, for all the others to arrive.
struct Meeting {
  // Arrive returns true only if all parties arrive within 5s; each arrival wakes earlier waiters
  // to recheck, and arrived never resets, so each Meeting serves one round.
  explicit Meeting(int n) : parties(n) {}
  const int parties;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Whether all the others came.
  bool Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(5), [this] { return arrived == parties; });
  }
};

struct MeetingKernel : testutil::Kernel {
  explicit MeetingKernel(std::shared_ptr<Meeting> m) : meeting(std::move(m)) {}
  std::shared_ptr<Meeting> meeting;
  std::atomic<bool> met{false};
  base::Result<std::vector<model::KernelJail>> Prisons() override {
    // Records whether the meeting happened before answering as the plain fake does.
    met = meeting->Arrive();
    return testutil::Kernel::Prisons();
  }
};

struct MeetingDefinitions : testutil::Definitions {
  explicit MeetingDefinitions(std::shared_ptr<Meeting> m) : meeting(std::move(m)) {}
  std::shared_ptr<Meeting> meeting;
  std::atomic<bool> met{false};
  base::Result<std::vector<model::JailDefinition>> List() override {
    // Records whether the meeting happened before answering as the plain fake does.
    met = meeting->Arrive();
    return testutil::Definitions::List();
  }
};

// The store, jail(8)'s parser (a process of its own) and the kernel are
// read at the same time, not in turn. Each waits for the others, so read in
// turn the first never meets them.
TEST(Snapshot, TheSourcesAreReadSideBySide) {
  // Three parties, the kernel, the store and the parser: read in turn, the first would wait 5s
  // alone and report false.
  auto meeting = std::make_shared<Meeting>(3);
  auto kernel = std::make_shared<MeetingKernel>(meeting);
  kernel->prisons = std::vector<model::KernelJail>{{3, "db", "/j/db", "", {}, false}};
  auto definitions = std::make_shared<MeetingDefinitions>(meeting);
  definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("app", "/j/app")};
  Host h;
  h.kernel = kernel;
  h.definitions = definitions;
  h.stat_errno["/etc/jail.conf"] = 0;
  h.jail8.files.insert_or_assign("/etc/jail.conf", std::string("name=web" + kSep + "path=/j/web\n"));
  Sources s = h.sources();
  std::atomic<bool> parser_met{false};
  // Wraps the fake runner captured by value; parser_met is captured by reference, which holds
  // because Snapshot returns before the test ends.
  s.run = [meeting, &parser_met, run = s.run](const std::string& program, const std::vector<std::string>& args) {
    parser_met = meeting->Arrive();
    return run(program, args);
  };
  Inventory inv = s.Snapshot();
  EXPECT_TRUE(kernel->met);
  EXPECT_TRUE(definitions->met);
  EXPECT_TRUE(parser_met);
  EXPECT_EQ(names(inv), "app:defined db:unmanaged-running web:defined");
}

// The root reader is prepared (its dataset listing begun) before any source
// is read, so what it shares is under way while they are.
TEST(Snapshot, TheRootReaderIsPreparedFirst) {
  struct PreparedRoots : testutil::Roots {
    mutable std::atomic<int> prepared{0};
    // Prepare is const in the reader's interface, so the counter is mutable.
    void Prepare() const override { ++prepared; }
  };
  struct CheckingDefinitions : testutil::Definitions {
    std::shared_ptr<PreparedRoots> roots;
    std::atomic<int> prepared_when_listed{-1};
    base::Result<std::vector<model::JailDefinition>> List() override {
      // Copies the prepare count at the moment the store is listed; 1 here means Prepare ran
      // before this read, and exactly once.
      prepared_when_listed = roots->prepared.load();
      return testutil::Definitions::List();
    }
  };
  auto roots = std::make_shared<PreparedRoots>();
  auto definitions = std::make_shared<CheckingDefinitions>();
  definitions->roots = roots;
  definitions->definitions = std::vector<model::JailDefinition>{testutil::MakeDefinition("web", "/j/web")};
  Host h;
  h.roots = roots;
  h.definitions = definitions;
  Inventory inv = h.sources().Snapshot();
  EXPECT_EQ(definitions->prepared_when_listed, 1);
  EXPECT_EQ(roots->prepared, 1);
  EXPECT_EQ(names(inv), "web:defined");
}

TEST(Snapshot, MissingReadersFailWithTheirOwnTexts) {
  Sources s = Defaults(nullptr, nullptr, nullptr, nullptr);
  s.jail_conf.clear();
  s.jail_conf_dir.clear();
  // Null readers fail only where needed: the kernel and process counts each report no kernel
  // reader, while a null store and root reader raise no problem.
  Inventory inv = s.Snapshot();
  EXPECT_EQ(problems(inv),
            R"J([{"source":"kernel (jail_get)","detail":"no kernel reader was configured","hidesJails":true},)J"
            R"J({"source":"process counts (kern.proc)","detail":"no kernel reader was configured",)J"
            R"J("hidesJails":false}])J");

  auto kernel = std::make_shared<testutil::Kernel>();
  kernel->prisons = std::vector<model::KernelJail>{{3, "web", "/j/web", "", {}, false}};
  // Without a root reader, every item's root facts carry the not-configured text instead of being
  // read.
  s = Defaults(nullptr, kernel, nullptr, nullptr);
  s.jail_conf.clear();
  s.jail_conf_dir.clear();
  inv = s.Snapshot();
  ASSERT_EQ(inv.items.size(), 1u);
  EXPECT_EQ(inv.items[0].userland_unknown, "jail roots are not read: no root reader was configured");
  EXPECT_EQ(inv.items[0].disk_unknown, "jail roots are not read: no root reader was configured");
}

TEST(Snapshot, RootFactsAreFilledIn) {
  Host h;
  h.definitions->definitions =
      std::vector<model::JailDefinition>{testutil::MakeDefinition("a", "/facts/a"),
                                         testutil::MakeDefinition("b", "/facts/b"), testutil::MakeDefinition("c", "")};
  // A zero byte count still appears as diskUsedBytes 0 in the JSON; an empty userland and an error
  // each become their own unknown text.
  h.roots->facts["/facts/a"] = {std::string("14.2-RELEASE-p3"), uint64_t{0}};
  h.roots->facts["/facts/b"] = {std::string(""), base::Error::New("the jail root is not a ZFS dataset")};
  Inventory inv = h.sources().Snapshot();
  ASSERT_EQ(inv.items.size(), 3u);
  EXPECT_EQ(base::json::Write(ToJson(inv.items[0])),
            R"J({"name":"a","state":"defined","path":"/facts/a","origins":["agent"],)J"
            R"J("sources":["agent definition store"],"userland":"14.2-RELEASE-p3","diskUsedBytes":0,)J"
            R"J("actions":["start","delete"]})J");
  EXPECT_EQ(inv.items[1].userland_unknown, "the jail root reported no userland release");
  EXPECT_EQ(inv.items[1].disk_unknown, "the jail root is not a ZFS dataset");
  EXPECT_EQ(inv.items[2].userland_unknown, "the jail has no root path");
  EXPECT_EQ(inv.items[2].disk_unknown, "the jail has no root path");
}

// The host's own directory listing: entries that are not directories and end
// in ".conf", a link included whatever it points at.
TEST(Snapshot, TheHostListingKeepsLinksAndDropsDirectories) {
  // Uses the real directory listing and stat on a temporary tree: c.conf is a directory and is
  // skipped, while d.conf, a link to that directory, is still run.
  std::string dir = testutil::MakeTempDir("inventory");
  std::ofstream(dir + "/jail.conf") << "";
  std::filesystem::create_directories(dir + "/jail.conf.d/c.conf");
  std::ofstream(dir + "/jail.conf.d/a.conf") << "";
  std::ofstream(dir + "/jail.conf.d/b.txt") << "";
  std::filesystem::create_directory_symlink(dir + "/jail.conf.d/c.conf", dir + "/jail.conf.d/d.conf");

  testutil::Jail8 jail8;
  Sources s = Defaults(jail8.runner(), std::make_shared<testutil::Kernel>(), nullptr, nullptr);
  s.jail_conf = dir + "/jail.conf";
  s.jail_conf_dir = dir + "/jail.conf.d";
  // Fixed so the outcome does not depend on which user runs the test.
  s.is_root = [] { return true; };
  Inventory inv = s.Snapshot();
  EXPECT_EQ(jail8.FilesRun(),
            (std::vector<std::string>{dir + "/jail.conf", dir + "/jail.conf.d/a.conf", dir + "/jail.conf.d/d.conf"}));

  // Nothing there at all is no problem.
  s.jail_conf = dir + "/missing.conf";
  // Both paths missing: no runs and no problem, as with the fakes.
  s.jail_conf_dir = dir + "/missing.d";
  jail8.runs.clear();
  inv = s.Snapshot();
  EXPECT_TRUE(jail8.runs.empty());
  EXPECT_EQ(problems(inv), "[]");

  // A file where the directory should be is a problem of the directory.
  s.jail_conf_dir = dir + "/jail.conf";
  // Pointing the directory at a regular file fails to open with "not a directory", reported under
  // the directory's own path as a hiding problem.
  inv = s.Snapshot();
  EXPECT_EQ(problems(inv), R"J([{"source":")J" + dir + R"J(/jail.conf","detail":"open )J" + dir +
                               R"J(/jail.conf: not a directory","hidesJails":true}])J");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::inventory
