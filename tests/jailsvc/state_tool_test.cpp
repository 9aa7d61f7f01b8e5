#include "jailsvc/state_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "jailsvc/fakes.h"
#include "jailsvc/read_only.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;

TEST(StateAnswer, TheEnvelopeThenProblemsAndCompleteness) {
  auto rt = testing::TestRuntime();
  state::Inventory inv;
  state::Jail web;
  web.name = "web";
  web.state = "defined";
  web.actions = {"start", "delete"};
  inv.items = {web};
  Value items = Value::Array();
  items.Push(state::ToJson(web));
  Value answer = StateAnswer(rt->Envelope("jail", items, 1), inv);
  std::vector<std::string> keys;
  for (const auto& m : answer.members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "systemId", "hostId", "hostname", "agentId", "service",
                                            "fetchedAtEpochMs", "kind", "count", "items", "problems", "complete"}));
  EXPECT_EQ(base::json::Write(*answer.Find("problems")), "[]");
  EXPECT_TRUE(answer.Find("complete")->as_bool());
  EXPECT_EQ(answer.Find("kind")->as_string(), "jail");
  EXPECT_EQ(answer.Find("count")->as_double(), 1);

  inv.problems = {{"kernel (jail_get)", "jail_get: operation not permitted", true}};
  inv.complete = false;
  answer = StateAnswer(rt->Envelope("jail", Value::Array(), 0), inv);
  EXPECT_EQ(base::json::Write(*answer.Find("problems")),
            R"J([{"source":"kernel (jail_get)","detail":"jail_get: operation not permitted","hidesJails":true}])J");
  EXPECT_FALSE(answer.Find("complete")->as_bool());
}

// The export is read up to a bound; past it the run fails instead of
// handing on a cut export.
TEST(BoundedRunner, AnExportPastTheBoundFails) {
  size_t limit_seen = 0;
  bool keep_tail_seen = true;
  std::string written;
  base::ProcessRunner fake = [&](const base::Command& cmd) {
    limit_seen = cmd.output_limit.max_bytes;
    keep_tail_seen = cmd.output_limit.keep_tail;
    base::ProcessResult r;
    r.started = true;
    r.exit_code = 0;
    r.output = written.substr(0, cmd.output_limit.max_bytes);
    r.output_truncated = written.size() > cmd.output_limit.max_bytes;
    return r;
  };
  written = std::string("name=web\x1f") + "path=/j\n";
  base::ProcessRunner bounded = BoundedRunner(fake, written.size());  // at the bound
  base::ProcessResult ok = bounded(base::Command{});
  EXPECT_EQ(limit_seen, 17u);
  EXPECT_FALSE(keep_tail_seen);
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.output, written);

  written += "name=db\n";
  base::ProcessResult over = bounded(base::Command{});
  EXPECT_EQ(over.error.message(), "jail(8)'s export is larger than 17 bytes");
  EXPECT_TRUE(over.output.empty());

  // Through the read-only runner, the file's problem names it.
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    return RunReadOnlyWith(bounded, program, args);
  };
  base::Result<std::string> got = run("/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e", "\x1f"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jail(8)'s export is larger than 17 bytes");
  EXPECT_EQ(kMaxExportBytes, 16u << 20);
}

}  // namespace
}  // namespace tarnwick::jailsvc
