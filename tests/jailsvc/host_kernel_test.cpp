// The host kernel adapter over a private simulated host: every operation
// reaches the host-access layer (the teardown's own cases are its tests).
#include "jailsvc/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jailsvc/fakes.h"

namespace tarnwick::jailsvc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct HostKernelTest : ::testing::Test {
  testutil::SimEnv env;
  host::jail::testutil::FakeIfconfig ifconfig;
  host::jail::testutil::FakeJexec jexec;
  std::shared_ptr<HostKernel> kernel = testutil::SimKernel(env, jexec, &ifconfig);

  model::JailDefinition MakeDefinition() { return host::jail::testutil::Web01WithTwoMounts(env); }
};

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

// A jail that died outside the agent: the teardown takes down its mounts
// and gives back its addresses.
TEST_F(HostKernelTest, ForwardsTheTeardown) {
  model::JailDefinition s = MakeDefinition();
  StartResult started = kernel->StartFromDefinition(s);
  ASSERT_TRUE(started.error.ok()) << started.error.message();
  ASSERT_EQ(env.jails().jail_remove(started.jid), 0);
  ASSERT_TRUE(kernel->ReleaseMounts(s).ok());
  EXPECT_THAT(env.Mounts(), IsEmpty());
  EXPECT_THAT(ifconfig.present, IsEmpty());
}

}  // namespace
}  // namespace tarnwick::jailsvc
