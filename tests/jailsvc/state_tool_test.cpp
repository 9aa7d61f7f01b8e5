/*
 * Tests the jail.state answer and one of its sources. StateAnswer appends the inventory's problems
 * and completeness to the runtime's envelope, after every envelope member. A snapshot over
 * inventory sources runs the jail.conf parse through the read-only runner. When that child prints
 * without end, the run is cut off at the output bound, the jail.conf source becomes a problem, and
 * the definitions source still lists its jail.
 */
#include "jailsvc/state_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "inventory/fakes.h"
#include "jailsvc/fakes.h"
#include "jailsvc/read_only.h"
#include "testutil/plain_programs.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;

TEST(StateAnswer, TheEnvelopeThenProblemsAndCompleteness) {
  auto rt = testutil::TestRuntime();
  inventory::Inventory inv;
  inventory::Jail web;
  web.name = "web";
  web.state = "defined";
  web.actions = {"start", "delete"};
  inv.items = {web};
  Value items = Value::Array();
  items.Push(inventory::ToJson(web));
  // The envelope carries kind, items and count. StateAnswer adds problems and complete as the last
  // two members, as the exact key order below shows.
  Value answer = StateAnswer(rt->Envelope("jail", items, 1), inv);
  std::vector<std::string> keys;
  for (const auto& m : answer.members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "systemId", "hostId", "hostname", "agentId", "service",
                                            "fetchedAtEpochMs", "kind", "count", "items", "problems", "complete"}));
  EXPECT_EQ(base::json::Write(*answer.Find("problems")), "[]");
  EXPECT_TRUE(answer.Find("complete")->as_bool());
  EXPECT_EQ(answer.Find("kind")->as_string(), "jail");
  EXPECT_EQ(answer.Find("count")->as_double(), 1);

  // A problem is a source, a detail and whether it hides jails; it is written as source, detail
  // and hidesJails in that order.
  inv.problems = {{"kernel (jail_get)", "jail_get: operation not permitted", true}};
  // StateAnswer reports completeness as the inventory holds it; the test sets it false next to a
  // jail-hiding problem.
  inv.complete = false;
  answer = StateAnswer(rt->Envelope("jail", Value::Array(), 0), inv);
  EXPECT_EQ(base::json::Write(*answer.Find("problems")),
            R"J([{"source":"kernel (jail_get)","detail":"jail_get: operation not permitted","hidesJails":true}])J");
  EXPECT_FALSE(answer.Find("complete")->as_bool());
}

// jail.state reads each file's export through the read-only runner: a
// parser that prints past its bound is stopped there, and the answer names
// that file's source as a problem while the other sources still answer.
TEST(JailStateSource, AnExportPastTheBoundIsAProblemOfThatSource) {
  auto kernel = std::make_shared<inventory::testutil::Kernel>();
  auto definitions = std::make_shared<inventory::testutil::Definitions>();
  definitions->definitions =
      std::vector<model::JailDefinition>{inventory::testutil::MakeDefinition("web", "/jails/web")};
  // Counts launches of the child; the check of 1 below shows the bounded failure is not retried.
  std::atomic<int> runs{0};
  testutil::PlainPrograms programs;
  // A real child, with the runner's limits and deadline, printing without end.
  base::ProcessRunner endless = [&](const base::Command& cmd) {
    ++runs;
    // The runner's command is copied so its limits and deadline carry over; only the program and
    // arguments change, so yes prints "name=db" lines until stopped.
    base::Command c = cmd;
    c.path = "/usr/bin/yes";
    c.args = {"name=db"};
    return base::RunProcess(c);
  };
  inventory::Sources sources = inventory::Defaults(
      [&](const std::string& program, const std::vector<std::string>& args) {
        // Every program the sources run goes through RunReadOnlyWith with the steady clock and the
        // endless runner above.
        return RunReadOnlyWith(programs, base::SystemTime().steady, endless, program, args);
      },
      kernel, std::make_shared<inventory::testutil::Roots>(), definitions);
  sources.jail_conf = "/fixture/jail.conf";
  sources.jail_conf_dir = "";
  // Every stat succeeds with a zeroed struct, and the agent counts as root.
  sources.stat = [](const std::string&) -> base::Result<struct stat> { return (struct stat){}; };
  sources.is_root = [] { return true; };

  auto start = std::chrono::steady_clock::now();
  inventory::Inventory inv = sources.Snapshot();
  auto took = std::chrono::steady_clock::now() - start;
  // A run that ends in well under half the read-only limit was ended by the output bound, not by
  // its deadline.
  EXPECT_LT(took, kReadOnlyLimit / 2) << "stopped by the deadline, not at the bound";
  EXPECT_EQ(runs.load(), 1);
  // Only the definition's jail appears; none of the "name=db" lines yes printed became a jail.
  ASSERT_EQ(inv.items.size(), 1u);
  EXPECT_EQ(inv.items[0].name, "web");
  EXPECT_EQ(inv.items[0].state, "defined");
  auto p = std::find_if(inv.problems.begin(), inv.problems.end(),
                        [](const inventory::Problem& p) { return p.source == inventory::kJailConfSource; });
  ASSERT_NE(p, inv.problems.end());
  // 16777216 bytes is 16 MiB, the bound named in the detail along with the file the parse read.
  EXPECT_EQ(p->detail, "/fixture/jail.conf: jail(8) printed more than 16777216 bytes");
  EXPECT_TRUE(p->hides_jails);
  EXPECT_FALSE(inv.complete);
}

}  // namespace
}  // namespace tarnwick::jailsvc
