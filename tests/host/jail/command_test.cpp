/*
 * Tests RunInJail: it refuses jail names that are not plain, program paths that are not absolute,
 * and NUL-bearing or oversized arguments before anything runs. Accepted commands go to FakeJexec's
 * runner unchanged, with a deadline of clock plus timeout. Failures carry the command's output,
 * and a run that reaches its deadline is reported as a timeout in place of its own error.
 */
#include "host/jail/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/host_fakes.h"

namespace tarnwick::host::jail {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The all-digit "1234" passes with an empty argv only because nothing is run. With a program it is
// refused as not a plain name.
TEST(RunInJail, Refusals) {
  struct Case {
    std::string jail;
    std::vector<std::string> argv;
    std::string want;  // empty: runs
  };
  const std::vector<Case> cases = {
      {"1234", {}, ""},
      {"1234", {"/bin/sh"}, R"(refusing to run /bin/sh: "1234" is not a plain jail name)"},
      {"-web", {"/bin/sh"}, R"(refusing to run /bin/sh: "-web" is not a plain jail name)"},
      {"web 1", {"/bin/sh"}, R"(refusing to run /bin/sh: "web 1" is not a plain jail name)"},
      {std::string("web\0x", 5), {"/bin/sh"}, R"(refusing to run /bin/sh: "web\x00x" is not a plain jail name)"},
      {"web-1.a_b", {"/bin/sh", "-c", "true"}, ""},
      {"web", {"bin/sh"}, R"(refusing to run it: program "bin/sh" must be an absolute path inside the jail)"},
      {"web", {"/bin/sh", std::string("a\0b", 3)},
       "refusing to run it: an argument is longer than 4096 bytes or contains NUL"},
  };
  for (const Case& c : cases) {
    testutil::FakeJexec fake;
    base::Error err = RunInJail(fake.runner(), fake.clock(), c.jail, c.argv, 120s);
    EXPECT_EQ(err.message(), c.want) << c.jail;
    // One run is expected only when there is no error and argv is not empty. An empty argv
    // succeeds without calling the runner.
    EXPECT_EQ(fake.runs.size(), c.want.empty() && !c.argv.empty() ? 1u : 0u) << c.jail;
  }
}

TEST(RunInJail, PassesNameAndCommandUnchangedWithDeadline) {
  testutil::FakeJexec fake;
  // With the clock at 1000s and a 300s timeout, the deadline handed to the runner is 1300s.
  fake.now = TimePoint{} + 1000s;
  ASSERT_TRUE(RunInJail(fake.runner(), fake.clock(), "web", {"/bin/sh", "/etc/rc"}, 300s).ok());
  EXPECT_EQ(fake.runs[0], (std::vector<std::string>{"web", "/bin/sh", "/etc/rc"}));
  EXPECT_EQ(fake.deadline_seen, TimePoint{} + 1300s);
}

TEST(RunInJail, FailureCarriesTheOutputTail) {
  testutil::FakeJexec fake;
  // The whole 4096-byte output follows "program: error" in the message.
  fake.answer = {std::string(4096, 'x'), base::Error::New("exit status 1")};
  base::Error err = RunInJail(fake.runner(), fake.clock(), "web", {"/bin/false"}, 300s);
  EXPECT_EQ(err.message(), "/bin/false: exit status 1: " + std::string(4096, 'x'));
}

// The fake run takes 120s, which reaches kStopCommandTimeout (shown as 2m0s). The timeout message
// replaces "signal: killed" and drops the output.
TEST(RunInJail, DeadlineWinsOverTheRunsOwnResult) {
  testutil::FakeJexec fake;
  fake.takes = 120s;
  fake.answer = {"some output", base::Error::New("signal: killed")};
  base::Error err = RunInJail(fake.runner(), fake.clock(), "web", {"/bin/sleep", "600"}, kStopCommandTimeout);
  EXPECT_EQ(err.message(), "/bin/sleep did not finish within 2m0s");
}

}  // namespace
}  // namespace tarnwick::host::jail
