// The real ifconfig and jexec runners, through the simulated host's
// programs (jailsim), so their argument lists and FreeBSD's wording meet the
// alias book and the command runner as on a real host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "host/jail/alias.h"
#include "host/jail/book.h"
#include "host/jail/command.h"
#include "sim/state.h"
#include "testutil/sim_env.h"

namespace tarnwick::host::jail {
namespace {

using sim::JailRec;
using sim::State;

// The simulated host's programs and interfaces over a state directory of
// the test's own (the jailsim children are given it on their command line),
// with a fresh state for each test.
class ProgramsTest : public ::testing::Test {
 protected:
  ProgramsTest() : programs_(env_.store(), testutil::Jailsim()), interfaces_(env_.store()) {}
  void SetUp() override {
    root_ = env_.Dir("jails/web");
    // jexec -l starts in root's home inside the jail.
    env_.Dir("jails/web/root");
    base::Error err = env_.store().Update([&](State& s) {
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

  // A book over the real ifconfig and the interfaces' addresses.
  std::unique_ptr<HostBook> Book() {
    return std::make_unique<HostBook>(
        [this](const std::vector<std::string>& args) { return RunIfconfig(programs_, args); },
        [this](const IfaceAlias& a) { return detail::AddressOnInterface(interfaces_, a); });
  }
  JexecRunner Jexec() {
    return [this](std::chrono::steady_clock::time_point deadline, const std::string& jail,
                  const std::vector<std::string>& argv) { return RunJexec(programs_, deadline, jail, argv); };
  }

  testutil::SimEnv env_;
  sim::SimPrograms programs_;
  sim::SimInterfaces interfaces_;
  std::string root_;
};

TEST_F(ProgramsTest, BookOverTheRealIfconfig) {
  std::unique_ptr<HostBook> owned = Book();
  HostBook& book = *owned;
  model::JailDefinition definition;
  definition.ip4 = {"em0|192.0.2.10"};
  definition.ip6 = {"em0|2001:db8::5"};
  base::Result<std::vector<IfaceAlias>> aliases = Aliases(definition);
  ASSERT_TRUE(aliases.ok());
  ASSERT_TRUE(book.HoldAliases("web", *aliases).ok());
  ASSERT_EQ(book.Recorded("web").aliases.size(), 2u);
  ASSERT_TRUE(book.HoldAliases("db", *aliases).ok());
  // Present already, put there by someone else as far as a fresh book can
  // tell: the host's addresses show it, so it is not recorded and releasing
  // leaves it on the interface (ifconfig itself would have added it again
  // without a word).
  std::unique_ptr<HostBook> fresh_owned = Book();
  HostBook& fresh = *fresh_owned;
  ASSERT_TRUE(fresh.HoldAliases("web", *aliases).ok());
  EXPECT_TRUE(fresh.Recorded("web").aliases.empty());
  ASSERT_TRUE(fresh.ReleaseAliases("web").ok());
  base::Result<bool> still = detail::AddressOnInterface(interfaces_, (*aliases)[1]);
  ASSERT_TRUE(still.ok()) << still.error().message();
  EXPECT_TRUE(*still);
  ASSERT_TRUE(book.ReleaseAliases("web").ok());
  ASSERT_TRUE(book.ReleaseAliases("db").ok());
  // Both are gone from the interface: adding them again adds them.
  std::unique_ptr<HostBook> again_owned = Book();
  HostBook& again = *again_owned;
  ASSERT_TRUE(again.HoldAliases("web", *aliases).ok());
  EXPECT_EQ(again.Recorded("web").aliases.size(), 2u);

  base::Error err = again.HoldAliases("x", {{"em9", "inet", "192.0.2.99/32"}});
  EXPECT_EQ(err.message(), "adding 192.0.2.99/32 to em9: exit status 1: ifconfig: interface em9 does not exist");
}

TEST_F(ProgramsTest, JexecKeepsTheTailOfAFailedCommand) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  base::Error err = RunInJail(Jexec(), now, "web",
                              {"/bin/sh", "-c", "i=0; while [ $i -lt 1000 ]; do printf 0123456789; i=$((i+1)); "
                                                "done; printf END >&2; exit 3"},
                              std::chrono::seconds(10));
  ASSERT_TRUE(err);
  std::string full;
  for (int i = 0; i < 1000; ++i) full += "0123456789";
  full += "END";
  EXPECT_EQ(err.message(), "/bin/sh: exit status 3: " + full.substr(full.size() - 4096));

  EXPECT_TRUE(RunInJail(Jexec(), now, "web", {"/bin/true"}, std::chrono::seconds(10)).ok());
  err = RunInJail(Jexec(), now, "db", {"/bin/true"}, std::chrono::seconds(10));
  EXPECT_EQ(err.message(), "/bin/true: exit status 1: jexec: jail \"db\" not found\n");
}

}  // namespace
}  // namespace tarnwick::host::jail
