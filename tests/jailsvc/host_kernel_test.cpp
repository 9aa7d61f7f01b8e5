// The host kernel adapter over a private simulated host: the mount probe,
// the teardown's unmount step and what a stopped jail leaves behind.
#include "jailsvc/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"
#include "jailsvc/teardown.h"

namespace tarnwick::jailsvc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct HostKernelTest : ::testing::Test {
  simtest::SimEnv env;
  host::jail::fakes::FakeIfconfig ifconfig;
  host::jail::fakes::FakeJexec jexec;
  std::unique_ptr<HostKernel> kernel;

  void SetUp() override {
    HostKernelDeps deps;
    deps.host.jails = &env.jails();
    deps.host.mounts = &env.mounts();
    deps.host.files = &env.files();
    deps.host.run_ifconfig = [this](const std::vector<std::string>& args) { return ifconfig(args); };
    deps.host.alias_present = ifconfig.lookup();
    deps.host.run_jexec = jexec.runner();
    deps.host.now = jexec.clock();
    deps.sysctl = &env.sysctl();
    kernel = std::make_unique<HostKernel>(std::move(deps));
  }

  model::JailDefinition MakeDefinition() {
    model::JailDefinition s;
    s.name = "web01";
    s.root = env.Dir("roots/web01");
    env.Dir("roots/web01/dev");
    env.Dir("roots/web01/mnt/data");
    s.persist = true;
    s.ip4 = {"em0|192.0.2.10"};
    s.mounts = {{"devfs", "", "/dev", false}, {"nullfs", env.Dir("srv/data"), "/mnt/data", true}};
    return s;
  }
};

TEST_F(HostKernelTest, ProbeSeesMountPointsAndAbsentPaths) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(kernel->StartFromDefinition(s).error.ok());
  base::Result<Probe> dev = IsMountPoint(env.mounts(), s.root + "/dev/");
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  EXPECT_TRUE(dev->mounted);
  EXPECT_EQ(dev->info.type, "devfs");
  EXPECT_EQ(dev->info.from, "devfs");
  EXPECT_EQ(dev->info.path, s.root + "/dev");

  base::Result<Probe> plain = IsMountPoint(env.mounts(), s.root + "/mnt");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->mounted);
  EXPECT_EQ(plain->info.path, s.root + "/mnt");

  base::Result<Probe> absent = IsMountPoint(env.mounts(), s.root + "/nowhere/x");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->mounted);
  EXPECT_TRUE(absent->info.path.empty());
}

// A jail that died outside the agent: its mounts and its interface
// addresses both go, and the definition's teardown can run again.
TEST_F(HostKernelTest, ReleaseAfterADeathBehindTheAgentsBack) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = kernel->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);

  ASSERT_TRUE(kernel->ReleaseMounts(s).ok());
  EXPECT_THAT(env.Mounts(), IsEmpty());
  EXPECT_THAT(ifconfig.present, IsEmpty());
  EXPECT_TRUE(kernel->ReleaseMounts(s).ok());
}

TEST_F(HostKernelTest, ReleaseOfARunningJailStopsAtTheFirstUnmount) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(kernel->StartFromDefinition(s).error.ok());
  base::Error err = kernel->ReleaseMounts(s);
  EXPECT_EQ(err.message(), "jail \"web01\": " + s.root + "/mnt/data is still mounted and would not come down: it was "
                           "started meanwhile");
  EXPECT_EQ(env.Mounts().size(), 2u);
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
}

// Addresses are given back only for a jail confirmed stopped: a running
// jail of that name keeps the ones the alias book holds for it.
TEST_F(HostKernelTest, ReleaseLeavesARunningJailsAddresses) {
  model::JailDefinition s = MakeDefinition();
  s.mounts.clear();
  ASSERT_TRUE(kernel->StartFromDefinition(s).error.ok());
  EXPECT_EQ(kernel->ReleaseMounts(s).message(),
            "jail \"web01\": its interface addresses were left alone: it was started meanwhile");
  EXPECT_EQ(ifconfig.present.count("em0 192.0.2.10"), 1u);
  ASSERT_TRUE(kernel->StopFromDefinition(s).ok());
  EXPECT_THAT(ifconfig.present, IsEmpty());
}

// Two definitions over one root: the teardown of the stopped one leaves
// what the running one has mounted in its tree, a devfs alike, while what
// lies outside every running jail's tree still comes down.
TEST_F(HostKernelTest, ReleaseLeavesWhatARunningNeighbourUses) {
  model::JailDefinition running = MakeDefinition();
  running.ip4.clear();
  ASSERT_TRUE(kernel->StartFromDefinition(running).error.ok());
  model::JailDefinition stopped = running;
  stopped.name = "web02";
  stopped.mounts = {{"devfs", "", "/dev", false}};
  ASSERT_TRUE(kernel->ReleaseMounts(stopped).ok());
  EXPECT_EQ(env.Mounts().size(), 2u);

  ASSERT_EQ(env.jails().jail_remove(1), 0);
  ASSERT_TRUE(kernel->ReleaseMounts(stopped).ok());
  EXPECT_EQ(env.Mounts().size(), 1u);
}

TEST_F(HostKernelTest, BusyMountIsNeverForced) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = kernel->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok());
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);
  ASSERT_TRUE(env.store()
                  .UpdateMounts([](const sim::State&, sim::MountTable& t) {
                    for (const sim::MountRec& m : t.List()) t.SetBusy(m.fsid0, m.fsid1, true);
                  })
                  .ok());
  base::Error err = kernel->ReleaseMounts(s);
  EXPECT_THAT(err.message(), HasSubstr("/mnt/data is still mounted and would not come down: "));
  EXPECT_EQ(env.Mounts().size(), 2u);
}

TEST_F(HostKernelTest, ForwardsTheReaders) {
  model::JailDefinition s = MakeDefinition();
  ASSERT_TRUE(kernel->StartFromDefinition(s).error.ok());
  base::Result<std::vector<model::Jail>> list = kernel->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(kernel->Get("1")->meta.name, "web01");
  base::Result<std::vector<model::KernelJail>> prisons = kernel->Prisons();
  ASSERT_TRUE(prisons.ok()) << prisons.error().message();
  EXPECT_EQ(prisons->size(), 1u);
  EXPECT_TRUE(kernel->ProcessCounts().ok());
  ASSERT_TRUE(kernel->StopFromDefinition(s).ok());
  EXPECT_TRUE(kernel->List()->empty());
  EXPECT_THAT(kernel->Stop("web01").message(), HasSubstr("not found"));
}

}  // namespace
}  // namespace tarnwick::jailsvc
