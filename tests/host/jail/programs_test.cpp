// The real ifconfig and jexec runners, through the simulated host's
// programs (jailsim), so their argument lists and FreeBSD's wording meet the
// alias book and the command runner as on a real host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/jail/alias.h"
#include "host/jail/command.h"
#include "sim/state.h"
#include "testutil/sim_env.h"

namespace tarnwick::hostsys::jail {
namespace {

using sim::JailRec;
using sim::State;

// Points the process's simulated host (and so the jailsim children, which
// are given it on their command line) at a state directory of its own. The
// process keeps its choice once made, so the directory is one per test
// program and each test starts from a fresh state in it.
class ProgramsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new simtest::SimEnv;
    ::setenv("JAILSIM_DIR", (tmp_->tmp() + "/default-sim").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("JAILSIM_DIR");
    delete tmp_;
  }
  void SetUp() override {
    root_ = tmp_->Dir("jails/web");
    // jexec -l starts in root's home inside the jail.
    tmp_->Dir("jails/web/root");
    base::Error err = sim::Store(tmp_->tmp() + "/default-sim").Update([&](State& s) {
      s = State{};
      s.ifaces = {"lo0", "em0"};
      JailRec j;
      j.jid = s.next_jid++;
      j.name = "web";
      j.path = root_;
      j.SetParam("persist", "true");
      s.jails.push_back(j);
    });
    ASSERT_TRUE(err.ok()) << err.message();
  }

  static simtest::SimEnv* tmp_;
  std::string root_;
};

simtest::SimEnv* ProgramsTest::tmp_ = nullptr;

TEST_F(ProgramsTest, AliasBookOverTheRealIfconfig) {
  AliasBook book;  // runIfconfig
  domain::JailSpec spec;
  spec.ip4 = {"em0|192.0.2.10"};
  spec.ip6 = {"em0|2001:db8::5"};
  base::Result<std::vector<IfaceAlias>> aliases = Aliases(spec);
  ASSERT_TRUE(aliases.ok());
  ASSERT_TRUE(book.holdAliases("web", *aliases).ok());
  ASSERT_EQ(book.held("web").size(), 2u);
  ASSERT_TRUE(book.holdAliases("db", *aliases).ok());
  // Present already, put there by someone else as far as a fresh book can
  // tell: the host's addresses show it, so it is not recorded and releasing
  // leaves it on the interface (ifconfig itself would have added it again
  // without a word).
  AliasBook fresh;
  ASSERT_TRUE(fresh.holdAliases("web", *aliases).ok());
  EXPECT_TRUE(fresh.held("web").empty());
  ASSERT_TRUE(fresh.releaseAliases("web").ok());
  base::Result<bool> still = aliasPresent((*aliases)[1]);
  ASSERT_TRUE(still.ok()) << still.error().message();
  EXPECT_TRUE(*still);
  ASSERT_TRUE(book.releaseAliases("web").ok());
  ASSERT_TRUE(book.releaseAliases("db").ok());
  // Both are gone from the interface: adding them again adds them.
  AliasBook again;
  ASSERT_TRUE(again.holdAliases("web", *aliases).ok());
  EXPECT_EQ(again.held("web").size(), 2u);

  base::Error err = again.holdAliases("x", {{"em9", "inet", "192.0.2.99/32"}});
  EXPECT_EQ(err.message(), "adding 192.0.2.99/32 to em9: exit status 1: ifconfig: interface em9 does not exist");
}

TEST_F(ProgramsTest, JexecKeepsTheTailOfAFailedCommand) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  base::Error err = runInJail(runJexec, now, "web",
                              {"/bin/sh", "-c", "i=0; while [ $i -lt 1000 ]; do printf 0123456789; i=$((i+1)); "
                                                "done; printf END >&2; exit 3"},
                              std::chrono::seconds(10));
  ASSERT_TRUE(err);
  std::string full;
  for (int i = 0; i < 1000; ++i) full += "0123456789";
  full += "END";
  EXPECT_EQ(err.message(), "/bin/sh: exit status 3: " + full.substr(full.size() - 4096));

  EXPECT_TRUE(runInJail(runJexec, now, "web", {"/bin/true"}, std::chrono::seconds(10)).ok());
  err = runInJail(runJexec, now, "db", {"/bin/true"}, std::chrono::seconds(10));
  EXPECT_EQ(err.message(), "/bin/true: exit status 1: jexec: jail \"db\" not found\n");
}

}  // namespace
}  // namespace tarnwick::hostsys::jail
