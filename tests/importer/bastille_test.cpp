#include "importer/bastille.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "sim/jailconf.h"
#include "testutil/host_files.h"
#include "testutil/private_host.h"
#include "testutil/temp_dir.h"

namespace tarnwick::importer {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// jail(8)'s parser as the simulated host runs it, in process.
base::OutputRunner SimRunner(int* runs = nullptr) {
  return [runs](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
    if (runs) ++*runs;
    if (program != kJailProgram || args.size() != 4) return base::Error::New("unexpected program");
    auto text = base::ReadFile(args[1], 1 << 20);
    if (!text) return text.error();
    auto r = sim::ExportJailConf(*text, args[1], args[3]);
    if (!r.ok) return base::Error::New("exit status 1: " + base::TrimSpace(r.err));
    return r.out;
  };
}

class BastilleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = testutil::MakeTempDir("importer");
    top_ = tmp_ + "/bastille";
    jails_ = top_ + "/jails";
    private_ = tmp_ + "/private";
    release_ = top_ + "/releases/14.1-RELEASE";
    fs::create_directories(jails_);
    fs::create_directories(private_);
    fs::create_directories(release_ + "/bin");
    b_ = Bastille::Host(testutil::HostFiles(), SimRunner(&runs_), jails_);
    b_.private_copy = [this](std::string_view data) { return PrivateCopyIn(testutil::HostFiles(), private_, data); };
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(private_)) << "a private copy was left behind";
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::string jail(const std::string& name) const { return jails_ + "/" + name; }

  // A jail configuration as Bastille writes one, with `extra` statements.
  std::string conf(const std::string& name, const std::string& extra = "", bool fstab = true) const {
    std::string s = name + " {\n";
    s += "  devfs_ruleset = 4;\n  enforce_statfs = 2;\n  exec.clean;\n";
    s += "  exec.consolelog = /var/log/bastille/" + name + "_console.log;\n";
    s += "  exec.start = '/bin/sh /etc/rc';\n  exec.stop = '/bin/sh /etc/rc.shutdown';\n";
    s += "  host.hostname = " + name + ";\n  mount.devfs;\n";
    if (fstab) s += "  mount.fstab = " + jail(name) + "/fstab;\n";
    s += "  path = " + jail(name) + "/root;\n  securelevel = 2;\n  osrelease = 14.1-RELEASE;\n";
    s += "  ip4.addr = \"em0|192.0.2.10/24\";\n";
    s += extra + "}\n";
    return s;
  }

  // A thin jail: its root holds the mount point of the release.
  void thin(const std::string& name, const std::string& extra = "") {
    fs::create_directories(jail(name) + "/root/.bastille");
    WriteFile(jail(name) + "/jail.conf", conf(name, extra));
    WriteFile(jail(name) + "/fstab", release_ + " " + jail(name) + "/root/.bastille nullfs ro 0 0\n");
  }
  // A thick jail: a whole root of its own and an empty fstab.
  void thick(const std::string& name) {
    fs::create_directories(jail(name) + "/root/bin");
    WriteFile(jail(name) + "/jail.conf", conf(name));
    WriteFile(jail(name) + "/fstab", "");
  }

  std::string PlanError(const std::string& name) {
    auto p = b_.Plan(name);
    return p ? "(planned)" : p.error().message();
  }

  std::string tmp_, top_, jails_, private_, release_;
  int runs_ = 0;
  Bastille b_;
};

TEST_F(BastilleTest, ThinJailPlan) {
  thin("web", "  allow.mount.nullfs;\n  allow.raw_sockets;\n");
  auto plan = b_.Plan("web");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const model::JailDefinition& s = plan->definition;
  EXPECT_EQ(plan->source, "bastille");
  EXPECT_EQ(s.name, "web");
  EXPECT_EQ(s.root, jail("web") + "/root");
  EXPECT_EQ(s.hostname, "web");
  EXPECT_TRUE(s.persist);
  // Bastille's alias with a network prefix would not start here.
  EXPECT_TRUE(s.ip4.empty());
  EXPECT_EQ(s.devfs_ruleset, 4);
  EXPECT_EQ(s.enforce_statfs, 2);
  EXPECT_EQ(s.secure_level, 2);
  EXPECT_EQ(s.exec_start, (std::vector<std::string>{"/bin/sh", "/etc/rc"}));
  EXPECT_EQ(s.exec_stop, (std::vector<std::string>{"/bin/sh", "/etc/rc.shutdown"}));
  EXPECT_TRUE(s.allow_raw_sockets);
  EXPECT_TRUE(s.allow_mount_nullfs);
  std::vector<model::JailMount> mounts = {
      {.type = "devfs", .source = "", .target = "/dev", .read_only = false},
      {.type = "nullfs", .source = release_, .target = "/.bastille", .read_only = true}};
  EXPECT_EQ(s.mounts, mounts);
  EXPECT_EQ(plan->not_carried,
            (std::vector<std::string>{
                "exec.clean", "exec.consolelog=/var/log/bastille/web_console.log", "osrelease=14.1-RELEASE",
                R"(ip4.addr=em0|192.0.2.10/24 (a start refuses it: jail address "em0|192.0.2.10/24": an interface )"
                R"(alias must be a single address (/32)))"}));
  // Its only address was left behind, so the plan says it has none.
  EXPECT_EQ(plan->warnings,
            (std::vector<std::string>{kBootWarning, kNoAddressWarning,
                                      "carried over these privileges: allow.raw_sockets, "
                                      "allow.mount.nullfs; drop any it does not need."}));
  EXPECT_EQ(base::json::Write(plan->ToJson()).substr(0, 30), R"({"source":"bastille","spec":{")");
}

TEST_F(BastilleTest, ThickJailPlanWarnsOfItsBootAndItsAddressOnly) {
  thick("db");
  auto plan = b_.Plan("db");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->warnings, (std::vector<std::string>{kBootWarning, kNoAddressWarning}));
  EXPECT_EQ(plan->definition.mounts.size(), 1u);
  // Two jails in one file: only the one named like the directory counts.
  WriteFile(jail("db") + "/jail.conf", conf("other") + conf("db", "  children.max = -1;\n"));
  plan = b_.Plan("db");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->definition.children_max, -1);
  EXPECT_EQ(plan->definition.hostname, "db");
  auto json = base::json::Write(plan->ToJson());
  EXPECT_NE(json.find(R"("notCarried":["exec.clean",)"), std::string::npos) << json;
}

// A plan warns of a jail left with no address only when its configuration
// gave it one and nothing of it was carried; a vnet jail sets its own up.
TEST_F(BastilleTest, NoAddressWarningOnlyWhenEveryAddressIsLeftBehind) {
  struct Case {
    std::string extra;
    bool warned;
  } cases[] = {
      {"", true},
      {"  ip6.addr = \"em0|2001:db8::5/64\";\n", true},
      {"  ip4.addr += \"192.0.2.11\";\n", false},
      {"  ip6.addr = \"em0|2001:db8::5\";\n", false},
      {"  vnet;\n", false},
  };
  for (const Case& c : cases) {
    thin("web", c.extra);
    auto plan = b_.Plan("web");
    ASSERT_TRUE(plan.ok()) << c.extra << plan.error().message();
    bool warned = std::count(plan->warnings.begin(), plan->warnings.end(), kNoAddressWarning) == 1;
    EXPECT_EQ(warned, c.warned) << c.extra;
  }
  // No address given at all, or one given as empty: nothing was left
  // behind to warn of.
  fs::create_directories(jail("bare") + "/root");
  for (const char* extra : {"", "  ip4.addr = \"\";\n", "  ip4.addr = \"\";\n  ip6.addr = \" , \";\n"}) {
    std::string bare = conf("bare", extra, false);
    const size_t at = bare.find("  ip4.addr = \"em0");
    bare.erase(at, bare.find(";\n", at) + 2 - at);
    WriteFile(jail("bare") + "/jail.conf", bare);
    auto plan = b_.Plan("bare");
    ASSERT_TRUE(plan.ok()) << extra << plan.error().message();
    EXPECT_EQ(plan->warnings, std::vector<std::string>{kBootWarning}) << extra;
    EXPECT_TRUE(plan->definition.ip4.empty() && plan->definition.ip6.empty()) << extra;
  }
}

TEST_F(BastilleTest, List) {
  Bastille absent = b_;
  absent.dir = tmp_ + "/nothing/jails";
  auto none = absent.List();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  thin("web");
  thick("db");
  thin("Alpha");
  thin(".hidden");
  fs::create_directories(jail("with blank"));
  WriteFile(jail("with blank") + "/jail.conf", conf("x"));
  fs::create_directories(jail("noconf"));
  fs::create_directories(jail("confdir/jail.conf"));
  fs::create_directories(jail("linked"));
  fs::create_symlink(jail("web") + "/jail.conf", jail("linked") + "/jail.conf");
  fs::create_directories(jail("broken"));
  fs::create_symlink(tmp_ + "/nowhere", jail("broken") + "/jail.conf");
  fs::create_directory_symlink(jail("web"), jail("dirlink"));
  WriteFile(jail("plainfile"), "x");
  auto names = b_.List();
  ASSERT_TRUE(names.ok()) << names.error().message();
  // Links are followed for the listing, wherever they lead: "linked" names
  // a file outside its own directory, which its plan refuses.
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "db", "dirlink", "linked", "web"}));
  EXPECT_EQ(runs_, 0);

  Bastille unreadable = b_;
  unreadable.dir = jail("plainfile");
  auto err = unreadable.List();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "reading " + jail("plainfile") + ": open " + jail("plainfile") + ": not a directory");
}

// Links in Bastille's tree: each row lays out one jail and says whether it
// is listed and what its plan comes to. A link is followed while it stays
// where the path must lie (jail.conf in its jail's directory, that directory
// in the jails directory); one that leads out is listed and refused when
// planned. The fstab is found as the kernel finds its name.
TEST_F(BastilleTest, LinksInTheTree) {
  const std::string outside = tmp_ + "/outside";
  fs::create_directories(outside + "/root");
  WriteFile(outside + "/secret.conf", conf("confout"));
  WriteFile(outside + "/jail.conf", conf("dirout"));
  // The jail's own fstab as thin() writes it, and the nullfs mount it gives.
  const std::vector<model::JailMount> thin_mounts = {
      {.type = "devfs", .source = "", .target = "/dev", .read_only = false},
      {.type = "nullfs", .source = release_, .target = "/.bastille", .read_only = true}};
  struct Layout {
    std::string name;
    std::function<void()> plant;
    bool listed;
    std::string want;  // the plan's error; "" when it plans
    std::string root;  // the planned root, resolved
  };
  std::vector<Layout> layouts = {
      {"relconf",
       [&] {
         thin("relconf");
         fs::rename(jail("relconf") + "/jail.conf", jail("relconf") + "/real.conf");
         fs::create_symlink("real.conf", jail("relconf") + "/jail.conf");
       },
       true, "", jail("relconf") + "/root"},
      {"absconf",
       [&] {
         thin("absconf");
         fs::create_directories(jail("absconf") + "/etc");
         fs::rename(jail("absconf") + "/jail.conf", jail("absconf") + "/etc/jail.conf");
         fs::create_symlink(jail("absconf") + "/etc/jail.conf", jail("absconf") + "/jail.conf");
       },
       true, "", jail("absconf") + "/root"},
      {"dirlink",
       [&] {
         thin("dirlink");
         fs::create_directories(jails_ + "/.store");
         fs::rename(jail("dirlink"), jails_ + "/.store/dirlink");
         fs::create_directory_symlink(".store/dirlink", jail("dirlink"));
       },
       true, "", jails_ + "/.store/dirlink/root"},
      {"confout",
       [&] {
         fs::create_directories(jail("confout") + "/root");
         fs::create_symlink(outside + "/secret.conf", jail("confout") + "/jail.conf");
       },
       true, jail("confout") + "/jail.conf is not inside " + jails_, ""},
      {"confup",
       [&] {
         fs::create_directories(jail("confup") + "/root");
         fs::create_symlink("../../../outside/secret.conf", jail("confup") + "/jail.conf");
       },
       true, jail("confup") + "/jail.conf is not inside " + jails_, ""},
      {"dirout", [&] { fs::create_directory_symlink(outside, jail("dirout")); },
       true, jail("dirout") + "/jail.conf is not inside " + jails_, ""},
      // Inside the tree, but in another jail's directory.
      {"confother",
       [&] {
         fs::create_directories(jail("confother") + "/root");
         fs::create_symlink("../relconf/real.conf", jail("confother") + "/jail.conf");
       },
       true, jail("confother") + "/jail.conf is not inside " + jails_, ""},
      {"broken",
       [&] {
         fs::create_directories(jail("broken"));
         fs::create_symlink("missing.conf", jail("broken") + "/jail.conf");
       },
       false, jail("broken") + "/jail.conf is not inside " + jails_, ""},
      // x/../fstab through the link x is the fstab beside x's target; the
      // one lexically beside x holds a mount that must not appear.
      {"dotdot",
       [&] {
         thin("dotdot", "  mount.fstab = " + jail("dotdot") + "/x/../fstab;\n");
         fs::create_directories(jail("dotdot") + "/sub/dir");
         fs::create_directory_symlink("sub/dir", jail("dotdot") + "/x");
         fs::rename(jail("dotdot") + "/fstab", jail("dotdot") + "/sub/fstab");
         WriteFile(jail("dotdot") + "/fstab", "tmpfs " + jail("dotdot") + "/root/LEXICAL tmpfs rw 0 0\n");
       },
       true, "", jail("dotdot") + "/root"},
      {"fsdirlink",
       [&] {
         thin("fsdirlink", "  mount.fstab = " + jail("fsdirlink") + "/etc/fstab;\n");
         fs::create_directories(jail("fsdirlink") + "/etc.real");
         fs::rename(jail("fsdirlink") + "/fstab", jail("fsdirlink") + "/etc.real/fstab");
         fs::create_directory_symlink("etc.real", jail("fsdirlink") + "/etc");
       },
       true, "", jail("fsdirlink") + "/root"},
      // x leads out, so x/../fstab is no longer in the jail's directory.
      {"dotdotout",
       [&] {
         thin("dotdotout", "  mount.fstab = " + jail("dotdotout") + "/x/../fstab;\n");
         fs::create_directory_symlink(outside + "/root", jail("dotdotout") + "/x");
       },
       true,
       jail("dotdotout") + "/jail.conf: mount.fstab " + jail("dotdotout") + "/x/../fstab is not inside " +
           jail("dotdotout"),
       ""},
  };
  for (Layout& l : layouts) l.plant();
  auto names = b_.List();
  ASSERT_TRUE(names.ok()) << names.error().message();
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(std::find(names->begin(), names->end(), l.name) != names->end(), l.listed);
    auto plan = b_.Plan(l.name);
    if (!l.want.empty()) {
      EXPECT_EQ(plan ? "(planned)" : plan.error().message(), l.want);
      continue;
    }
    if (!plan) {
      ADD_FAILURE() << plan.error().message();
      continue;
    }
    EXPECT_EQ(plan->definition.name, l.name);
    EXPECT_EQ(plan->definition.hostname, l.name);
    EXPECT_EQ(plan->definition.root, l.root);
    EXPECT_EQ(plan->definition.mounts, thin_mounts);
    EXPECT_EQ(base::json::Write(plan->ToJson()).find("LEXICAL"), std::string::npos);
  }
  EXPECT_EQ(runs_, 6);
}

// Each row plants one fault in an otherwise good tree and names the error
// the plan must fail with; nothing is parsed for a refused name or file, and
// no private copy outlives the plan.
TEST_F(BastilleTest, PlanFailures) {
  const std::string outside = tmp_ + "/outside";
  fs::create_directories(outside + "/root");
  WriteFile(outside + "/secret.conf", conf("evil"));
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;
    bool parsed = false;
  };
  std::vector<Case> cases = {
      {"we/b", [] {}, R"("we/b" is not a plain jail name)"},
      {"..", [] {}, R"(".." is not a plain jail name)"},
      {".hidden", [&] { thin(".hidden"); }, R"(".hidden" is not a plain jail name)"},
      {"a b", [] {}, R"("a b" is not a plain jail name)"},
      {"web\n", [] {}, R"("web\n" is not a plain jail name)"},
      {"ghost", [] {}, jail("ghost") + "/jail.conf is not inside " + jails_},
      {"evil",
       [&] {
         fs::create_directories(jail("evil"));
         fs::create_symlink(outside + "/secret.conf", jail("evil") + "/jail.conf");
       },
       jail("evil") + "/jail.conf is not inside " + jails_},
      {"out",
       [&] {
         WriteFile(outside + "/jail.conf", conf("out"));
         fs::create_directory_symlink(outside, jail("out"));
       },
       jail("out") + "/jail.conf is not inside " + jails_},
      // Read through the link, but the file defines the jail it was written for.
      {"alias",
       [&] {
         thin("real");
         fs::create_directory_symlink("real", jail("alias"));
       },
       jail("alias") + "/jail.conf: does not define a jail named \"alias\"", true},
      {"big",
       [&] {
         thin("big");
         WriteFile(jail("big") + "/jail.conf", conf("big") + std::string(kMaxConfBytes + 1 - conf("big").size(), '#'));
       },
       "reading " + jail("big") + "/jail.conf: not a regular file of at most 262144 bytes"},
      {"cdir",
       [&] {
         fs::create_directories(jail("cdir") + "/jail.conf");
       },
       "reading " + jail("cdir") + "/jail.conf: not a regular file of at most 262144 bytes"},
      {"fifo",
       [&] {
         fs::create_directories(jail("fifo"));
         ASSERT_EQ(::mkfifo((jail("fifo") + "/jail.conf").c_str(), 0600), 0);
       },
       "reading " + jail("fifo") + "/jail.conf: not a regular file of at most 262144 bytes"},
      {"inc", [&] { thin("inc", "  # see the INCLUDEd file\n"); },
       jail("inc") + "/jail.conf uses include or a line continuation; import it by hand"},
      {"inc2", [&] { thin("inc2", "  .include \"/etc/jail.conf\";\n"); },
       jail("inc2") + "/jail.conf uses include or a line continuation; import it by hand"},
      {"cont", [&] { thin("cont", "  exec.poststart = \"/bin/echo \\\n  hi\";\n"); },
       jail("cont") + "/jail.conf uses include or a line continuation; import it by hand"},
      {"lone",
       [&] {
         thin("lone");
         WriteFile(jail("lone") + "/jail.conf", conf("other"));
       },
       jail("lone") + "/jail.conf: does not define a jail named \"lone\"", true},
      {"syntax",
       [&] {
         thin("syntax");
         WriteFile(jail("syntax") + "/jail.conf", "syntax {\n  path = ;\n");
       },
       "", true},
      {"nopath",
       [&] {
         fs::create_directories(jail("nopath"));
         WriteFile(jail("nopath") + "/jail.conf", "nopath { host.hostname = x; }\n");
       },
       jail("nopath") + "/jail.conf names no jail or path", true},
      {"noroot",
       [&] {
         fs::create_directories(jail("noroot"));
         WriteFile(jail("noroot") + "/jail.conf", conf("noroot", "", false));
       },
       jail("noroot") + "/jail.conf: path " + jail("noroot") + "/root is not inside " + jail("noroot"), true},
      {"rootout",
       [&] {
         fs::create_directories(jail("rootout"));
         WriteFile(jail("rootout") + "/jail.conf", conf("rootout", "  path = " + outside + "/root;\n", false));
       },
       jail("rootout") + "/jail.conf: path " + outside + "/root is not inside " + jail("rootout"), true},
      {"rootlink",
       [&] {
         fs::create_directories(jail("rootlink"));
         fs::create_directory_symlink(outside + "/root", jail("rootlink") + "/root");
         WriteFile(jail("rootlink") + "/jail.conf", conf("rootlink", "", false));
       },
       jail("rootlink") + "/jail.conf: path " + jail("rootlink") + "/root is not inside " + jail("rootlink"), true},
      {"fsout",
       [&] {
         thin("fsout", "  mount.fstab = " + outside + "/fstab;\n");
         WriteFile(outside + "/fstab", "");
       },
       jail("fsout") + "/jail.conf: mount.fstab " + outside + "/fstab is not inside " + jail("fsout"), true},
      {"fsmissing",
       [&] {
         thin("fsmissing");
         fs::remove(jail("fsmissing") + "/fstab");
       },
       jail("fsmissing") + "/jail.conf: mount.fstab " + jail("fsmissing") + "/fstab is not inside " +
           jail("fsmissing"),
       true},
      {"fslink",
       [&] {
         thin("fslink");
         fs::rename(jail("fslink") + "/fstab", jail("fslink") + "/fstab.real");
         fs::create_symlink("fstab.real", jail("fslink") + "/fstab");
       },
       "reading " + jail("fslink") + "/fstab: open " + jail("fslink") + "/fstab: too many links", true},
      {"fsbig",
       [&] {
         thin("fsbig");
         WriteFile(jail("fsbig") + "/fstab", std::string(kMaxFstabBytes + 1, '#'));
       },
       "reading " + jail("fsbig") + "/fstab: not a regular file of at most 65536 bytes", true},
      {"fsline",
       [&] {
         thin("fsline");
         WriteFile(jail("fsline") + "/fstab", std::string(kMaxFstabBytes, 'x'));
       },
       jail("fsline") + "/fstab: a line longer than 65535 bytes", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const int runs_before = runs_;
    std::string got = PlanError(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("reading " + jail(c.name) + "/jail.conf: exit status 1: jail: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(runs_ - runs_before, c.parsed ? 1 : 0);
    EXPECT_TRUE(fs::is_empty(private_));
  }
}

TEST_F(BastilleTest, LimitsAtTheirEdges) {
  thin("edge");
  std::string text = conf("edge");
  WriteFile(jail("edge") + "/jail.conf", text + std::string(kMaxConfBytes - text.size(), '#'));
  WriteFile(jail("edge") + "/fstab", std::string(kMaxFstabBytes - 1, '#') + "\n");
  auto plan = b_.Plan("edge");
  EXPECT_TRUE(plan.ok()) << plan.error().message();
}

// jail(8)'s output is bounded: a runner that stops the parser past the limit
// and one that hands back too much both fail the plan, and the private copy
// goes in both cases.
TEST_F(BastilleTest, ParserOutputPastTheLimit) {
  thin("web");
  const std::string want = jail("web") + "/jail.conf: jail(8) printed more than 262144 bytes";
  std::vector<std::string> seen;
  b_.run = [&](const std::string&, const std::vector<std::string>& args) -> base::Result<std::string> {
    seen.push_back(args[1]);
    EXPECT_TRUE(fs::exists(args[1]));
    return base::Error::Wrap("exit status 1: " + base::ErrOutputLimit().message(), base::ErrOutputLimit());
  };
  EXPECT_EQ(PlanError("web"), want);
  std::string big = "name=web\x1fpath=" + jail("web") + "/root\n";
  big += std::string(kMaxExportBytes + 1 - big.size(), 'x');
  b_.run = [&](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> { return big; };
  EXPECT_EQ(PlanError("web"), want);
  big.pop_back();
  EXPECT_EQ(PlanError("web"), "(planned)");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(fs::exists(seen[0]));
  EXPECT_TRUE(seen[0].starts_with(private_ + "/tarnwick-import-")) << seen[0];

  b_.run = [](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
    return base::Error::New("signal: killed");
  };
  EXPECT_EQ(PlanError("web"), "reading " + jail("web") + "/jail.conf: signal: killed");
}

TEST_F(BastilleTest, ParserSeesExactlyTheCheckedBytes) {
  thin("web");
  std::string copied;
  b_.run = [&](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
    EXPECT_EQ(program, "/usr/sbin/jail");
    EXPECT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-f");
    EXPECT_EQ(args[2], "-e");
    EXPECT_EQ(args[3], "\x1f");
    struct stat st {};
    EXPECT_EQ(::stat(args[1].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::stat(base::DirName(args[1]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    copied = *base::ReadFile(args[1], 1 << 20);
    return SimRunner()(program, args);
  };
  ASSERT_TRUE(b_.Plan("web").ok());
  EXPECT_EQ(copied, conf("web"));

  b_.private_copy = [](std::string_view) -> base::Result<PrivateFile> { return base::Error::New("disk full"); };
  EXPECT_EQ(PlanError("web"), "copying " + jail("web") + "/jail.conf: disk full");
}

TEST_F(BastilleTest, NamesAnotherJail) {
  thin("x");
  b_.run = [&](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
    return "name=x\x1fname=y\x1fpath=" + jail("x") + "/root\n";
  };
  // The matching line is taken; its later name decides what it calls itself.
  EXPECT_EQ(PlanError("x"), jail("x") + "/jail.conf names its jail \"y\", not \"x\"");
}

// The reader checks where the configuration and the fstab lie and then
// reads them. Each row swaps something for a link just before one of the
// reads: a link that leads out of the jail's directory (or the jail's
// directory out of the jails directory) fails the read, one that stays
// inside is followed; no host file reaches the parser or the plan.
TEST_F(BastilleTest, LinkSwappedInAfterTheCheck) {
  const std::string outside = tmp_ + "/outside";
  WriteFile(outside + "/jail.conf", conf("web", "  exec.prestart = \"/bin/echo SECRET\";\n"));
  WriteFile(outside + "/fstab", "tmpfs /SECRET tmpfs rw 0 0\n");
  auto read = b_.read_file;
  std::string at;               // the read before which `swap` runs, by its last element
  std::function<void()> swap;   // runs once
  b_.read_file = [&](const std::string& top, const std::string& sub, const std::string& rel, std::size_t limit) {
    if (swap && base::BaseName(rel) == at) std::exchange(swap, nullptr)();
    return read(top, sub, rel, limit);
  };
  auto linkFor = [](const std::string& victim, const std::string& target) {
    fs::rename(victim, victim + ".old");
    fs::create_symlink(target, victim);
  };
  struct Case {
    std::string name, at;
    std::function<void()> swap;
    std::string want;  // the plan's error; "" when it plans
    bool parsed;
    std::function<void()> setup = nullptr;  // instead of a thin jail with etc/fstab
    std::string target = "/.bastille";      // of the nullfs mount, when it plans
  };
  std::vector<Case> cases = {
      {"conf", "jail.conf", [&] { linkFor(jail("conf") + "/jail.conf", outside + "/jail.conf"); },
       "reading " + jail("conf") + "/jail.conf: open " + jail("conf") + "/jail.conf: too many links", false},
      {"dir", "jail.conf", [&] { linkFor(jail("dir"), outside); },
       "reading " + jail("dir") + "/jail.conf: open " + jail("dir") + ": invalid cross-device link", false},
      {"dirup", "jail.conf", [&] { linkFor(jail("dirup"), "../../outside"); },
       "reading " + jail("dirup") + "/jail.conf: open " + jail("dirup") + ": invalid cross-device link", false},
      {"fstab", "fstab", [&] { linkFor(jail("fstab") + "/etc/fstab", outside + "/fstab"); },
       "reading " + jail("fstab") + "/etc/fstab: open " + jail("fstab") + "/etc/fstab: too many links", true},
      {"etc", "fstab", [&] { linkFor(jail("etc") + "/etc", outside); },
       "reading " + jail("etc") + "/etc/fstab: open " + jail("etc") + "/etc/fstab: invalid cross-device link", true},
      {"etcup", "fstab", [&] { linkFor(jail("etcup") + "/etc", "../../../outside"); },
       "reading " + jail("etcup") + "/etc/fstab: open " + jail("etcup") + "/etc/fstab: invalid cross-device link",
       true},
      // Inside, the link is followed: the fstab read is the one it leads to.
      {"etcin", "fstab",
       [&] {
         WriteFile(jail("etcin") + "/etc2/fstab",
                   release_ + " " + jail("etcin") + "/root/srv nullfs ro 0 0\n" + "tmpfs " + jail("etcin") +
                       "/root/tmp tmpfs rw 0 0\n");
         fs::create_directories(jail("etcin") + "/root/srv");
         linkFor(jail("etcin") + "/etc", "etc2");
       },
       "", true, nullptr, "/srv"},
      // The jail's directory, reached through a link, is re-pointed out
      // after its configuration was read: the root is not taken from there.
      {"moved", "jail.conf",
       [&] {
         fs::create_directories(outside + "/root");
         fs::remove(jail("moved"));
         fs::create_directory_symlink(outside, jail("moved"));
       },
       jail("moved") + "/jail.conf: path " + jail("moved") + "/root is not inside " + jail("moved"), true,
       [&] {
         fs::create_directories(jails_ + "/.moved/root");
         WriteFile(jails_ + "/.moved/jail.conf", conf("moved", "", false));
         fs::create_directory_symlink(".moved", jail("moved"));
       }},
      // The root swapped for a link between its check and the fstab's: a
      // mount point is placed by where the root then is.
      {"rootlink", "fstab",
       [&] {
         fs::create_directories(tmp_ + "/r/.bastille");
         linkFor(jail("rootlink") + "/root", tmp_ + "/r");
       },
       "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) {
      c.setup();
    } else {
      thin(c.name, "  mount.fstab = " + jail(c.name) + "/etc/fstab;\n");
      fs::create_directories(jail(c.name) + "/etc");
      fs::rename(jail(c.name) + "/fstab", jail(c.name) + "/etc/fstab");
    }
    at = c.at;
    swap = c.swap;
    const int runs_before = runs_;
    auto plan = b_.Plan(c.name);
    EXPECT_FALSE(swap) << "the swap never ran";
    EXPECT_EQ(runs_ - runs_before, c.parsed ? 1 : 0);
    if (!c.want.empty()) {
      EXPECT_EQ(plan ? "(planned)" : plan.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    ASSERT_EQ(plan->definition.mounts.size(), 2u);
    EXPECT_EQ(plan->definition.mounts[1].target, c.target);
  }
}

// The fstab is placed by the resolution of the jail's directory that its
// configuration was read through, never by a fresh one: the entry in the
// jails directory, a link, re-pointed to another jail's directory inside
// that directory after the read (as the configuration is parsed, or just
// as the fstab is placed for its read), does not bring the other jail's
// fstab into this plan. The root is named by its real path, so only the
// fstab goes through the link.
TEST_F(BastilleTest, TheFstabIsConfinedByTheResolutionItsReadUsed) {
  const std::string a = jails_ + "/.a", b = jails_ + "/.b";
  fs::create_directories(a + "/root/.bastille");
  fs::create_directories(b + "/root/srv");
  std::string c = conf("web", "  mount.fstab = " + jail("web") + "/fstab;\n", false);
  const std::string path_line = "  path = " + jail("web") + "/root;\n";
  c.replace(c.find(path_line), path_line.size(), "  path = " + a + "/root;\n");
  WriteFile(a + "/jail.conf", c);
  WriteFile(a + "/fstab", release_ + " " + a + "/root/.bastille nullfs ro 0 0\n");
  WriteFile(b + "/fstab", release_ + " " + b + "/root/srv nullfs rw 0 0\n");
  auto repoint = [&](const std::string& to) {
    fs::remove(jail("web"));
    fs::create_directory_symlink(to, jail("web"));
  };
  repoint(".a");
  auto plan = b_.Plan("web");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->definition.mounts.size(), 2u);
  EXPECT_EQ(plan->definition.mounts[1].target, "/.bastille");

  // Re-pointed while the configuration is parsed.
  auto run = b_.run;
  b_.run = [&](const std::string& program, const std::vector<std::string>& args) {
    repoint(".b");
    return run(program, args);
  };
  EXPECT_EQ(PlanError("web"), jail("web") + "/jail.conf: mount.fstab " + jail("web") + "/fstab is not inside " +
                                  jail("web"));

  // Re-pointed as the fstab's directory is placed for its read: the
  // directory's second resolution (the first found the configuration).
  repoint(".a");
  b_.run = run;
  auto resolve = b_.resolve;
  int resolved = 0;
  b_.resolve = [&](const std::string& path) {
    if (path == jail("web") && ++resolved == 2) repoint(".b");
    return resolve(path);
  };
  EXPECT_EQ(PlanError("web"), "reading " + jail("web") + "/fstab: " + b + " is not inside " + a);
}

// Reads only what lies beneath, by what the kernel opened: any descriptor
// onto one of the `outside` files or directories is counted.
struct OutsideSpy : testutil::ForwardingFiles {
  std::set<std::pair<dev_t, ino_t>> outside;
  std::atomic<int> opened{0};
  OutsideSpy() : ForwardingFiles(testutil::HostFiles()) {}
  int openat(int fd, const char* path, int flags) override {
    int r = inner.openat(fd, path, flags);
    struct stat st {};
    if (r >= 0 && ::fstat(r, &st) == 0 && outside.count({st.st_dev, st.st_ino})) ++opened;
    return r;
  }
};

// Many plans of one jail whose files and directories (the entry in the
// jails directory, the jail's directory itself, jail.conf and the file it
// links to, the fstab's directory and the fstab) are swapped between their
// own and links that lead out, absolute or up past the jails directory:
// first every pair of tree states, one while the paths are checked and
// another before each read; then 400 plans while a thread swaps them without
// pause. Nothing outside is ever opened, and no host text reaches the
// parser or a plan.
TEST_F(BastilleTest, ManyPlansOverATreeSwappedUnderThem) {
  const std::string outside = tmp_ + "/outside";
  const std::string secret_conf = conf("web", "  exec.prestart = \"/bin/echo SECRET\";\n");
  for (const char* f : {"/secret.conf", "/web-data/jail.conf", "/web-data/real.conf"}) {
    WriteFile(outside + f, secret_conf);
  }
  for (const char* f : {"/fstab", "/web-data/etc.real/fstab"}) WriteFile(outside + f, "tmpfs /SECRET tmpfs rw 0 0\n");
  fs::create_directories(outside + "/web-data/root/.bastille");
  // The jail lives in jails/.web-data, reached through the link jails/web.
  const std::string real = jails_ + "/.web-data";
  const std::string named = jail("web");
  const std::string text = conf("web", "  mount.fstab = " + named + "/etc/fstab;\n");
  fs::create_directories(real + "/root/.bastille");
  fs::create_directories(real + "/etc.real");
  WriteFile(tmp_ + "/real.conf", text);
  WriteFile(tmp_ + "/fstab", release_ + " " + named + "/root/.bastille nullfs ro 0 0\n");

  auto check = [](const std::string& path, const std::error_code& ec) {
    if (ec) ADD_FAILURE() << path << ": " << ec.message();
  };
  // Replaces `path` by a link to `target`, or by a copy of the file `copy`,
  // in one rename, so a reader sees the old or the new, never nothing.
  auto place = [&](const std::string& path, const std::string& target, const std::string& copy = "") {
    const std::string tmp = path + ".new";
    std::error_code ec;
    fs::remove(tmp, ec);
    if (copy.empty()) {
      fs::create_symlink(target, tmp, ec);
    } else {
      fs::copy_file(copy, tmp, ec);
    }
    if (!ec) fs::rename(tmp, path, ec);
    check(path, ec);
  };
  // Moves the directory `dir` aside and puts a link to `target` in its
  // place; back() undoes it.
  auto swapDir = [&](const std::string& dir, const std::string& target) {
    std::error_code ec;
    fs::rename(dir, dir + ".away", ec);
    if (!ec) fs::create_symlink(target, dir, ec);
    check(dir, ec);
  };
  auto back = [&](const std::string& dir) {
    std::error_code ec;
    if (!fs::is_symlink(dir, ec)) return;
    fs::remove(dir, ec);
    if (!ec) fs::rename(dir + ".away", dir, ec);
    check(dir, ec);
  };
  auto inside = [&](bool conf_is_file) {
    back(real);
    back(real + "/etc.real");
    place(named, ".web-data");
    place(real + "/real.conf", "", tmp_ + "/real.conf");
    if (conf_is_file) {
      place(real + "/jail.conf", "", tmp_ + "/real.conf");
    } else {
      place(real + "/jail.conf", "real.conf");
    }
    place(real + "/etc", "etc.real");
    place(real + "/etc.real/fstab", "", tmp_ + "/fstab");
  };
  // Each state is the inside tree (0 and 1) with one thing swapped.
  std::vector<std::function<void()>> swaps = {
      [] {},
      [] {},
      [&] { place(named, outside + "/web-data"); },
      [&] { place(named, "../../outside/web-data"); },
      [&] { swapDir(real, outside + "/web-data"); },
      [&] { swapDir(real, "../../outside/web-data"); },
      [&] { place(real + "/jail.conf", outside + "/secret.conf"); },
      [&] { place(real + "/jail.conf", "../../../outside/secret.conf"); },
      [&] { place(real + "/real.conf", outside + "/secret.conf"); },
      [&] { place(real + "/etc", outside + "/web-data/etc.real"); },
      [&] { place(real + "/etc", "../../../outside/web-data/etc.real"); },
      [&] { swapDir(real + "/etc.real", outside + "/web-data/etc.real"); },
      [&] { place(real + "/etc.real/fstab", outside + "/fstab"); },
  };
  auto state = [&](size_t i) {
    inside(i == 1);
    swaps[i]();
  };
  state(0);

  OutsideSpy spy;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    spy.outside.insert({st.st_dev, st.st_ino});
  }
  std::function<void()> at_read;
  b_.read_file = [&](const std::string& top, const std::string& sub, const std::string& rel, std::size_t limit) {
    if (at_read) at_read();
    return ReadBeneath(spy, top, sub, rel, limit);
  };
  std::atomic<int> secret_parsed{0};
  auto parse = SimRunner(&runs_);
  b_.run = [&](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
    auto copied = base::ReadFile(args[1], 1 << 20);
    if (copied && copied->find("SECRET") != std::string::npos) ++secret_parsed;
    return parse(program, args);
  };
  auto planned = [&]() -> bool {
    auto plan = b_.Plan("web");
    if (!plan) return false;
    EXPECT_EQ(base::json::Write(plan->ToJson()).find("SECRET"), std::string::npos);
    EXPECT_EQ(plan->definition.root, real + "/root");
    return true;
  };

  for (size_t check = 0; check < swaps.size(); ++check) {
    for (size_t read = 0; read < swaps.size(); ++read) {
      SCOPED_TRACE(testing::Message() << "checked in state " << check << ", read in state " << read);
      state(check);
      at_read = [&, read] { state(read); };
      bool ok = planned();
      at_read = nullptr;
      // Inside throughout, it plans; unless jail.conf, checked as a file,
      // has become a link: the file's own name is never followed.
      if (check < 2 && read < 2 && !(check == 1 && read == 0)) {
        EXPECT_TRUE(ok);
      }
    }
  }
  EXPECT_EQ(spy.opened, 0);
  EXPECT_EQ(secret_parsed, 0);

  state(0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (size_t i = 0; !stop; ++i) {
      state(i % swaps.size());
      std::this_thread::yield();
    }
  });
  // Stops and joins the swapper on every way out of the test.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, swapper};
  for (int i = 0; i < 400; ++i) planned();
  EXPECT_EQ(spy.opened, 0);
  EXPECT_EQ(secret_parsed, 0);
}

TEST_F(BastilleTest, FstabLines) {
  thin("web");
  const std::string root = jail("web") + "/root";
  fs::create_directories(root + "/srv/data");
  fs::create_directories(root + "/data");
  fs::create_directories(root + "/home");
  fs::create_directories(jail("web") + "/root2real");
  fs::create_directory_symlink("root", jail("web") + "/alias");
  // A sibling whose name merely extends the root's, reaching into it.
  fs::create_directory_symlink("root/data", jail("web") + "/root2");
  fs::create_directory_symlink("/etc", root + "/escape");
  fs::create_directories(top_ + "/shared");
  fs::create_directory_symlink("/usr", top_ + "/usrlink");
  WriteFile(jail("web") + "/fstab",
            "# Bastille's fstab\n"
            "\n"
            "   \t\n" +
                release_ + " " + root + "/.bastille nullfs ro 0 0\n" +
                top_ + "/shared " + root + "/srv/data nullfs rw 0 0\n" +
                top_ + "/shared " + jail("web") + "/alias/srv nullfs rw,ro 0 0\n" +
                top_ + "/shared " + jail("web") + "/root2 nullfs noro\n" +
                top_ + "/shared " + root + "//srv/./data/ nullfs ro\n" +
                "tmpfs " + root + "/tmp tmpfs rw,mode=1777 0 0\n" +
                "/home " + root + "/home nullfs rw 0 0\n" +
                top_ + "/usrlink " + root + "/srv nullfs ro 0 0\n" +
                top_ + "/../etc " + root + "/srv nullfs ro 0 0\n" +
                top_ + "/shared " + jail("web") + "/root2real nullfs ro 0 0\n" +
                top_ + "/shared " + root + "/escape nullfs ro 0 0\n" +
                top_ + "/shared " + root + "/absent nullfs ro 0 0\n" +
                top_ + "/shared " + root + "/srv nullfs\n");
  auto plan = b_.Plan("web");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  auto nullfs = [](std::string source, std::string target, bool ro) {
    return model::JailMount{
        .type = "nullfs", .source = std::move(source), .target = std::move(target), .read_only = ro};
  };
  std::vector<model::JailMount> want = {
      {.type = "devfs", .source = "", .target = "/dev", .read_only = false},
      nullfs(release_, "/.bastille", true),
      nullfs(top_ + "/shared", "/srv/data", false),
      nullfs(top_ + "/shared", "/srv", true),
      nullfs(top_ + "/shared", "/data", false),
      nullfs(top_ + "/shared", "/srv/data", true),
  };
  EXPECT_EQ(plan->definition.mounts, want);
  std::vector<std::string> left = {
      "exec.clean",
      "exec.consolelog=/var/log/bastille/web_console.log",
      "osrelease=14.1-RELEASE",
      R"(ip4.addr=em0|192.0.2.10/24 (a start refuses it: jail address "em0|192.0.2.10/24": an interface alias )"
      R"(must be a single address (/32)))",
      "fstab: a tmpfs mount at " + root + "/tmp",
      "fstab: nullfs from /home (outside " + top_ + ") at " + root + "/home; re-add it after import if it is intended",
      "fstab: nullfs from " + top_ + "/usrlink (outside " + top_ + ") at " + root +
          "/srv; re-add it after import if it is intended",
      "fstab: nullfs from " + top_ + "/../etc (outside " + top_ + ") at " + root +
          "/srv; re-add it after import if it is intended",
      "fstab: a nullfs mount at " + jail("web") + "/root2real",
      "fstab: a nullfs mount at " + root + "/escape",
      "fstab: a nullfs mount at " + root + "/absent",
      "fstab: a line that is not an fstab entry",
  };
  EXPECT_EQ(plan->not_carried, left);
}

// The production reader at Bastille's own place, in a private host whose
// /usr/local/bastille is a fixture tree.
TEST(BastilleHost, ReadsTheFixedTreeInAPrivateHost) {
  std::string root = testutil::MakeTempDir("bastille-host");
  std::string jails = root + "/usr/local/bastille/jails";
  std::string tmpdir = root + "/tmp";
  fs::create_directories(tmpdir);
  fs::create_directories(root + "/usr/local/bastille/releases/14.1-RELEASE");
  fs::create_directories(jails + "/web/root/.bastille");
  const std::string fixed = "/usr/local/bastille/jails/web";
  WriteFile(jails + "/web/jail.conf", "web {\n  path = " + fixed + "/root;\n  mount.fstab = " + fixed +
                                          "/fstab;\n  host.hostname = web;\n  persist;\n}\n");
  WriteFile(jails + "/web/fstab",
            "/usr/local/bastille/releases/14.1-RELEASE " + fixed + "/root/.bastille nullfs ro 0 0\n");
  fs::create_directories(jails + "/evil");
  fs::create_symlink("/etc/passwd", jails + "/evil/jail.conf");
  EXPECT_TRUE(testutil::RunInPrivateHost(root, [&] {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    Bastille b = Bastille::Host(testutil::HostFiles(), SimRunner());
    auto names = b.List();
    ASSERT_TRUE(names.ok()) << names.error().message();
    // evil is listed, as its jail.conf is a regular file through its link,
    // and refused when planned.
    EXPECT_EQ(*names, (std::vector<std::string>{"evil", "web"}));
    auto plan = b.Plan("web");
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->definition.root, fixed + "/root");
    ASSERT_EQ(plan->definition.mounts.size(), 1u);
    EXPECT_EQ(plan->definition.mounts[0].source, "/usr/local/bastille/releases/14.1-RELEASE");
    EXPECT_EQ(plan->definition.mounts[0].target, "/.bastille");
    EXPECT_EQ(b.Plan("evil").error().message(),
              "/usr/local/bastille/jails/evil/jail.conf is not inside /usr/local/bastille/jails");
    EXPECT_TRUE(fs::is_empty(tmpdir));
  }, std::chrono::seconds(20)));
  fs::remove_all(root);
}

TEST(Inside, AtPathElementBoundaries) {
  struct {
    std::string path, root;
    bool inside;
    std::string rel;
  } cases[] = {
      {"/jails/web", "/jails/web", true, ""},
      {"/jails/web/", "/jails/web", true, ""},
      {"/jails/web/root", "/jails/web", true, "root"},
      {"/jails//web/./root/", "/jails/web/", true, "root"},
      {"/jails/web2", "/jails/web", false, ""},
      {"/jails/web2/root", "/jails/web", false, ""},
      {"/jails", "/jails/web", false, ""},
      {"/jails/web/../db", "/jails/web", false, ""},
      {"/x", "/", true, "x"},
      {"/", "/", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
    if (c.inside) {
      EXPECT_EQ(RelativeTo(c.path, c.root), c.rel) << c.path;
    }
  }
}

// Each row reads `rel` beneath `sub` beneath top/: links that stay beneath
// the directory are followed, except a final one; none leads out.
TEST(ReadBeneath, ConfinedBoundedReads) {
  std::string tmp = testutil::MakeTempDir("beneath");
  const std::string top = tmp + "/top";
  WriteFile(top + "/a/file", "12345");
  fs::create_directory_symlink("a", top + "/b");
  fs::create_directory_symlink(top + "/a", top + "/abs");
  fs::create_symlink("file", top + "/a/link");
  fs::create_symlink("../b/file", top + "/a/uplink");
  fs::create_directory_symlink("..", top + "/a/up");
  fs::create_directory_symlink("../..", top + "/a/out");
  fs::create_directory_symlink(tmp, top + "/a/absout");
  WriteFile(tmp + "/outside", "secret");
  auto& files = testutil::HostFiles();
  struct {
    std::string sub, rel;
    std::size_t limit;
    std::string want;  // the bytes, or "error: " and the error
  } cases[] = {
      {"", "a/file", 5, "12345"},
      {"a", "file", 5, "12345"},
      {"", "a//file", 5, "12345"},
      {"", "b/file", 5, "12345"},
      {"b", "file", 5, "12345"},
      {"b", "up/b/file", 5, "error: open " + top + "/b/up/b/file: invalid cross-device link"},
      {"", "a/../a/file", 5, "12345"},
      {"", "a/file", 4, "error: not a regular file of at most 4 bytes"},
      {"", "a", 100, "error: not a regular file of at most 100 bytes"},
      {"a", "", 100, "error: not a regular file of at most 100 bytes"},
      {"", "a/link", 100, "error: open " + top + "/a/link: too many links"},
      {"a", "uplink", 100, "error: open " + top + "/a/uplink: too many links"},
      {"", "abs/file", 100, "error: open " + top + "/abs/file: invalid cross-device link"},
      {"abs", "file", 100, "error: open " + top + "/abs: invalid cross-device link"},
      {"a", "up/a/file", 100, "error: open " + top + "/a/up/a/file: invalid cross-device link"},
      {"", "a/out/outside", 100, "error: open " + top + "/a/out/outside: invalid cross-device link"},
      {"", "a/absout/outside", 100, "error: open " + top + "/a/absout/outside: invalid cross-device link"},
      {"", "a/../../outside", 100, "error: open " + tmp + "/outside: invalid cross-device link"},
      {"", tmp + "/outside", 100, "error: open " + top + tmp + "/outside: invalid cross-device link"},
      {"", "a/missing", 100, "error: open " + top + "/a/missing: no such file or directory"},
      {"", std::string("a/fi\0le", 7), 100, "error: open " + top + std::string("/a/fi\0le", 8) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    auto got = ReadBeneath(files, top, c.sub, c.rel, c.limit);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.sub << " | " << c.rel;
  }
  // A file that reports fewer bytes than it holds (as /proc's do) is read
  // no further than the limit.
  EXPECT_EQ(ReadBeneath(files, "/proc/self", "", "status", 100).error().message(),
            "grew past 100 bytes while being read");
  auto st = StatFollowing(files, top + "/a/link");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISREG(st->st_mode));
  st = StatFollowing(files, top + "/a/absout/outside");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(StatFollowing(files, top + "/nothing").error().message(),
            "stat " + top + "/nothing: no such file or directory");
  fs::remove_all(tmp);
}

TEST(PrivateCopy, WritesAndRemoves) {
  std::string tmp = testutil::MakeTempDir("private");
  auto copy = PrivateCopyIn(testutil::HostFiles(), tmp, "abc");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*base::ReadFile(copy->path, 10), "abc");
  EXPECT_EQ(base::BaseName(copy->path), "jail.conf");
  EXPECT_TRUE(base::BaseName(base::DirName(copy->path)).starts_with("tarnwick-import-"));
  copy->remove();
  EXPECT_TRUE(fs::is_empty(tmp));
  auto bad = PrivateCopyIn(testutil::HostFiles(), tmp + "/missing", "abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::IsErrno(bad.error(), ENOENT));
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tarnwick::importer
