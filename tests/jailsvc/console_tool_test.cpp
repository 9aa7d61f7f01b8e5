/*
 * Tests the jail.console.attach handler and the RunningJail and SameJail helpers. The fixture
 * builds a console broker over a fake kernel, a temporary run directory and fake shells, and Call
 * passes JSON arguments to a fresh handler with a chosen broker. The tests check that every
 * refusal yields one error text and creates nothing, that a running jail yields a one-time
 * /console/ path the broker redeems for that jail's socket, and that a socket whose jail has gone
 * only refuses until the jail is served again.
 */
#include "jailsvc/console_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console/fixture.h"
#include "jailsvc/fakes.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using testutil::FakeKernel;
using testutil::RunningJail;

class ConsoleToolTest : public ::testing::Test {
 protected:
  // run_ and shells_ are declared before kernel_ and broker_, so run_.dir() exists when the broker
  // is built; reordering the members would break that.
  ConsoleToolTest()
      : kernel_(std::make_shared<FakeKernel>()),
        broker_(NewConsoleBroker(kernel_, base::SystemTime().wall, base::RandomBytes, testutil::HostFiles(),
                                 run_.dir())) {}

  base::Result<base::json::Value> Call(const std::string& args, std::shared_ptr<console::Broker> broker) {
    auto handler = JailConsoleHandler(std::move(broker), kernel_, shells_.shell(), base::SystemTime().wall);
    return handler(testutil::Args(args));
  }
  base::Result<base::json::Value> Call(const std::string& args) { return Call(args, broker_); }

  console::testutil::RunDir run_;
  console::testutil::FakeShells shells_;
  std::shared_ptr<FakeKernel> kernel_;
  std::shared_ptr<console::Broker> broker_;
};

TEST_F(ConsoleToolTest, EveryFailureIsNoConsole) {
  kernel_->jails = {RunningJail("web", 4)};
  // Each refusal, including a missing broker, must give the identical message checked below.
  struct Case {
    const char* trace;
    std::string args;
    bool with_broker;
  } cases[] = {
      {"a jail that does not run", R"({"id":"db"})", true},
      {"no id", R"({})", true},
      {"an id that cannot name a console", R"({"id":"../web"})", true},
      {"not an object", "[]", true},
      {"no broker", R"({"id":"web"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    base::Result<base::json::Value> r = Call(c.args, c.with_broker ? broker_ : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "jail.console.attach: no console");
  }
  // Refusals must not even create the run directory.
  EXPECT_FALSE(std::filesystem::exists(run_.dir())) << "refusals create nothing";
}

TEST_F(ConsoleToolTest, ARunningJailGetsAOneTimePath) {
  kernel_->jails = {RunningJail("web", 4)};
  base::Result<base::json::Value> r = Call(R"({"id":"web"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string path = r->Find("path")->as_string();
  // The path is "/console/" followed by a 43-character token, which TakeWeb redeems once for the
  // jail's socket path.
  ASSERT_EQ(path.size(), 9u + 43u) << path;
  EXPECT_TRUE(path.starts_with("/console/"));
  EXPECT_EQ(broker_->TakeWeb(path.substr(9), std::chrono::system_clock::now()), run_.path("web"));
  // The socket serves the jail the tool found.
  base::UniqueFd c = console::testutil::DialUnix(run_.path("web"));
  // Dialing the socket starts a shell for the jail the tool found.
  EXPECT_TRUE(shells_.Next());
}

TEST_F(ConsoleToolTest, TheIdIsUsedAsGiven) {
  kernel_->jails = {RunningJail("web", 4)};
  ASSERT_TRUE(Call(R"({"id":"web"})").ok());
  // The id "4" gets its own socket named "4"; it is not resolved to the jail's name.
  ASSERT_TRUE(Call(R"({"id":"4"})").ok());
  EXPECT_TRUE(std::filesystem::is_socket(run_.path("web")));
  EXPECT_TRUE(std::filesystem::is_socket(run_.path("4")));
}

TEST_F(ConsoleToolTest, AServedSocketOutlivesItsJailOnlyAsARefusal) {
  kernel_->jails = {RunningJail("web", 4)};
  ASSERT_TRUE(Call(R"({"id":"web"})").ok());
  // The jail goes; another takes its id.
  kernel_->jails = {RunningJail("other", 4)};
  // The id now belongs to another jail, so the stale socket closes the connection without starting
  // a shell.
  base::UniqueFd c = console::testutil::DialUnix(run_.path("web"));
  EXPECT_TRUE(console::testutil::ClosedWithin(c.get()));
  EXPECT_EQ(shells_.started(), 0u);
  // "web" back under a new id: the stale socket is replaced and serves it.
  kernel_->jails = {RunningJail("other", 4), RunningJail("web", 9)};
  // Calling again for "web", now running under jid 9, replaces the stale socket, and the new one
  // serves the jail.
  ASSERT_TRUE(Call(R"({"id":"web"})").ok());
  base::UniqueFd c2 = console::testutil::DialUnix(run_.path("web"));
  EXPECT_TRUE(shells_.Next());
}

TEST(ConsoleJailCheck, RunningJailAndSameJail) {
  auto kernel = std::make_shared<FakeKernel>();
  model::Jail stopped = RunningJail("old", 3);
  stopped.status = "stopped";
  kernel->jails = {RunningJail("web", 4), stopped, RunningJail("7", 8)};
  // RunningJail matches by name and returns the jid with the name; a stopped or unknown jail gives
  // nullopt.
  EXPECT_EQ(RunningJail(*kernel, "web"), (console::JailRef{4, "web"}));
  EXPECT_EQ(RunningJail(*kernel, "old"), std::nullopt);
  EXPECT_EQ(RunningJail(*kernel, "nope"), std::nullopt);
  console::JailCheck same = SameJail(kernel);
  EXPECT_TRUE(same({4, "web"}));
  EXPECT_FALSE(same({4, "other"}));
  EXPECT_FALSE(same({3, "old"})) << "not running";
  // A jail named "7" does not stand in for jail id 7.
  EXPECT_FALSE(same({7, "7"}));
  EXPECT_TRUE(same({8, "7"}));
  // A failing kernel listing makes the check false, so a jail is refused rather than assumed.
  kernel->list_error = base::Error::New("kernel unreadable");
  EXPECT_FALSE(same({4, "web"}));
}

}  // namespace
}  // namespace tarnwick::jailsvc
