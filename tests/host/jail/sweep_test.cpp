// Fail-at-step-N sweeps of starting and stopping a jail from its
// definition: the Nth platform call (jail, mount and file calls, ifconfig
// and jexec runs, counted together) fails, for N = 0, 1, ... until the
// operation makes no more calls than N; after every failure the host must be
// exactly as before (its state dump, the interface addresses and the alias
// book compared). A stop that fails after the jail's removal cannot restore
// it: there every other step must still be done, and only the mount whose
// unmount failed be left.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/jail/host.h"
#include "testutil/fail_steps.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"

namespace tarnwick::host::jail {
namespace {

using testutil::FailingFiles;
using testutil::FailingJails;
using testutil::FailingMounts;

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    HostDeps d;
    d.jails = &jails_;
    d.mounts = &mounts_;
    d.files = &files_;
    d.run_ifconfig = [this](const std::vector<std::string>& a) -> RunOutcome {
      if (steps_.Fail()) return {"ifconfig: injected failure", base::Error::New("exit status 1")};
      return ifconfig_(a);
    };
    d.alias_present = [this](const IfaceAlias& a) -> base::Result<bool> {
      if (steps_.Fail()) return base::Error::New("reading the addresses of " + a.iface + ": injected failure");
      return ifconfig_.lookup()(a);
    };
    d.run_jexec = [this](std::chrono::steady_clock::time_point deadline, const std::string& jail,
                         const std::vector<std::string>& argv) -> RunOutcome {
      if (steps_.Fail()) return {"jexec: injected failure", base::Error::New("exit status 1")};
      return jexec_.runner()(deadline, jail, argv);
    };
    d.now = jexec_.clock();
    host_ = std::make_unique<Host>(std::move(d));
  }

  // A definition that makes every kind of call: two addresses, two mounts
  // of either type, a start and a stop command.
  model::JailDefinition MakeDefinition() {
    model::JailDefinition s;
    s.name = "web";
    s.root = env_.Dir("jails/web");
    s.persist = true;
    env_.Dir("jails/web/dev");
    env_.Dir("jails/web/srv");
    s.ip4 = {"em0|192.0.2.10/32"};
    s.ip6 = {"em0|2001:db8::5"};
    s.mounts = {{"devfs", "", "/dev", false}, {"nullfs", env_.Dir("data"), "/srv", true}};
    s.exec_start = {"/bin/sh", "/etc/rc"};
    s.exec_stop = {"/bin/sh", "/etc/rc.shutdown"};
    return s;
  }

  // Everything a start or stop changes: the simulated host, the interface
  // addresses and the alias book.
  std::string Dump() {
    return env_.Dump() + "addresses " + base::Join(std::vector<std::string>(ifconfig_.present.begin(),
                                                                           ifconfig_.present.end()),
                                                  ",") +
           "\nheld " + std::to_string(host_->book().Recorded("web").aliases.size()) + "\n";
  }

  testutil::SimEnv env_;
  testutil::FailSteps steps_;
  FailingJails jails_{env_.jails(), steps_};
  FailingMounts mounts_{env_.mounts(), steps_};
  FailingFiles files_{env_.files(), steps_};
  testutil::FakeIfconfig ifconfig_;
  testutil::FakeJexec jexec_;
  std::unique_ptr<Host> host_;
};

TEST_F(SweepTest, StartLeavesNothingBehindWhereverItFails) {
  model::JailDefinition definition = MakeDefinition();
  const std::string stopped = Dump();
  // A clean run: how many calls a start makes.
  StartResult clean = host_->StartFromDefinition(definition);
  ASSERT_TRUE(clean.error.ok()) << clean.error.message();
  const int calls = steps_.count();
  ASSERT_GT(calls, 8);
  const std::string running = Dump();
  ASSERT_TRUE(host_->StopFromDefinition(definition).ok());
  ASSERT_EQ(Dump(), stopped);

  for (int n = 0; n <= calls; ++n) {
    steps_.Reset(n);
    StartResult r = host_->StartFromDefinition(definition);
    steps_.Reset(-1);
    if (r.error.ok() || base::Is(r.error, ErrStartCommand())) {
      // Started (a failed start command leaves the jail running, by design).
      EXPECT_GT(r.jid, 0) << "step " << n;
      EXPECT_EQ(Dump(), running) << "step " << n;
      ASSERT_TRUE(host_->StopFromDefinition(definition).ok()) << "step " << n;
    } else {
      EXPECT_EQ(r.jid, 0) << "step " << n;
      EXPECT_TRUE(base::IsErrno(r.error, EIO) || r.error.message().find("injected failure") != std::string::npos)
          << "step " << n << ": " << r.error.message();
    }
    EXPECT_EQ(Dump(), stopped) << "step " << n << ": " << r.error.message();
    if (n == calls) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    }
  }
}

TEST_F(SweepTest, StopReportsEveryFailureAndLeavesAStoppableHost) {
  model::JailDefinition definition = MakeDefinition();
  const std::string stopped = Dump();
  ASSERT_TRUE(host_->StartFromDefinition(definition).error.ok());
  const std::string running = Dump();
  steps_.Reset(-1);
  ASSERT_TRUE(host_->StopFromDefinition(definition).ok());
  const int calls = steps_.count();
  ASSERT_GT(calls, 6);
  ASSERT_EQ(Dump(), stopped);

  for (int n = 0; n <= calls; ++n) {
    steps_.Reset(-1);
    ASSERT_TRUE(host_->StartFromDefinition(definition).error.ok()) << "step " << n;
    ASSERT_EQ(Dump(), running);
    steps_.Reset(n);
    base::Error err = host_->StopFromDefinition(definition);
    steps_.Reset(-1);
    if (err.ok() || base::Is(err, ErrStopCommand())) {
      // Stopped (a failed stop command is a warning).
      EXPECT_EQ(Dump(), stopped) << "step " << n;
      continue;
    }
    // A failed stop is reported. Before the jail is removed it leaves the
    // host exactly as it was, and a second stop takes it down.
    if (Dump() == running) {
      EXPECT_TRUE(host_->StopFromDefinition(definition).ok()) << "step " << n;
      EXPECT_EQ(Dump(), stopped) << "step " << n;
      continue;
    }
    // After the removal nothing can bring the jail back: every other step
    // is still done, and what is left is the one object whose step failed:
    // a mount, or an interface address (which the alias book no longer
    // holds, so nothing of the agent's would remove it).
    size_t mounts = env_.Mounts().size();
    size_t addresses = ifconfig_.present.size();
    EXPECT_EQ(mounts + addresses, 1u) << "step " << n << ": " << err.message() << "\n" << Dump();
    (void)host_->ReleaseMounts(definition);
    ifconfig_.present.clear();
    EXPECT_EQ(Dump(), stopped) << "step " << n << ": " << err.message();
  }
}

}  // namespace
}  // namespace tarnwick::host::jail
