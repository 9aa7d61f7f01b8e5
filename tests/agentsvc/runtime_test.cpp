/*
 * Exercises the agent runtime and the agent.* tools it registers. A Tools fixture builds a Runtime
 * from a fixed identity, a fixed document clock and, when asked, a resource reporter that counts
 * its own calls. It then registers the tools and calls them by name with raw JSON arguments. The
 * tests pin which tools run the reporter and which only read the stored identity, and they fix the
 * exact bytes of the ping and health answers.
 */
#include "agentsvc/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/tool_args.h"

namespace tarnwick::agentsvc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

agent::Identity identity() {
  agent::Identity id;
  id.agent_id = "h1/jail/i1";
  id.system_id = id.host_id = "h1";
  id.hostname = "web";
  id.service = "jail";
  id.version = "0.2.20261004.4";
  id.protocol_version = "1";
  id.capabilities = agent::DefaultCapabilities("jail");
  return id;
}

// Both the epoch-milliseconds source and the text timestamp are fixed, so reportedAtEpochMs and
// checkedAt can be written into the expected JSON.
const agent::DocumentClock kClock{[] { return agent::EpochMs{1765432800000}; },
                          [] { return std::string("2025-12-11T06:00:00Z"); }};

struct Tools {
  int reports = 0;
  std::shared_ptr<Runtime> rt;
  mcp::Registry registry;

  // The reporter captures this, so it counts calls on this Tools object. Each call bumps reports
  // and returns that number as the jail count, which lets a test tell the first, second and third
  // refresh apart.
  explicit Tools(bool with_reporter) {
    ResourceReporter reporter;
    if (with_reporter) {
      reporter = [this](Runtime&) {
        ++reports;
        agent::ResourceReport r;
        r.counts["jail"] = reports;
        r.samples["jail"] = {"web"};
        return r;
      };
    }
    rt = std::make_shared<Runtime>(identity(), reporter, kClock, base::RandomBytes);
    Options opts;
    opts.service = "jail";
    opts.version = "0.2.20261004.4";
    RegisterAgentTools(registry, rt, opts, kClock);
  }
  std::string call(const std::string& name, const std::string& args = "{}") {
    // Find is dereferenced without a check, so name must be a registered tool. A failed call
    // records a test failure and yields an empty string.
    auto v = registry.Find(name)->Call(mcp::RequestContext::Background(), testutil::Args(args));
    EXPECT_TRUE(v) << v.error().message();
    return v ? base::json::Write(*v) : "";
  }
};

// The ping keys come out in alphabetical order and the unknown argument is ignored. reports stays
// 0 because ping does not run the reporter.
TEST(AgentTools, PingIsTheSortedIdentityWithoutResources) {
  Tools t(true);
  std::string ping = t.call("agent.ping", R"({"unknown":1})");
  EXPECT_EQ(ping,
            R"({"advertiseSource":"","agentId":"h1/jail/i1","endpoint":"","fqdn":"","hostId":"h1","hostname":"web",)"
            R"("instanceId":"","listen":"","mcpPath":"","mcpStreamPath":"","pid":0,"pong":true,"service":"jail",)"
            R"("streamEndpoint":"","systemId":"h1","version":"0.2.20261004.4"})");
  EXPECT_EQ(t.reports, 0);
}

// The answer is kept written; replacing the identity replaces it.
TEST(AgentTools, PingFollowsAReplacedIdentity) {
  Tools t(false);
  agent::Identity id = t.rt->ID();
  id.hostname = "db<1>";
  id.mcp_stream_path.clear();
  t.rt->SetIdentity(id);
  std::string ping = t.call("agent.ping");
  EXPECT_NE(ping.find(R"("hostname":"db\u003c1\u003e")"), std::string::npos) << ping;
  EXPECT_EQ(t.rt->PingAnswer()->json(), ping);
}

// The top level keeps a fixed order while the five details are sorted. checkedAt comes from the
// clock's text source, and the reporter is not run.
TEST(AgentTools, HealthCarriesFiveDetails) {
  Tools t(true);
  EXPECT_EQ(t.call("agent.health"),
            R"({"status":"ok","service":"jail","hostId":"h1","version":"0.2.20261004.4",)"
            R"("checkedAt":"2025-12-11T06:00:00Z","details":{"agentId":"h1/jail/i1","endpoint":"",)"
            R"("hostname":"web","service":"jail","systemId":"h1"}})");
  EXPECT_EQ(t.reports, 0);
}

// heartbeat, identity and register each run the reporter once, so the count goes 1, 2, 3. The ping
// in between leaves it alone, and the last report stays in the runtime's identity.
TEST(AgentTools, RefreshingToolsRunTheReporterEachTime) {
  Tools t(true);
  EXPECT_THAT(
      t.call("agent.heartbeat"),
      HasSubstr(R"("resources":{"counts":{"jail":1},"samples":{"jail":["web"]},"reportedAtEpochMs":1765432800000})"));
  EXPECT_THAT(t.call("agent.ping"), Not(HasSubstr("resources")));
  EXPECT_THAT(t.call("agent.identity"), HasSubstr(R"("resources":{"counts":{"jail":2})"));
  EXPECT_THAT(t.call("agent.register"), HasSubstr(R"("counts":{"jail":3})"));
  EXPECT_EQ(t.rt->ID().resources.counts.at("jail"), 3);
}

TEST(AgentTools, NoReporterMeansNoResources) {
  Tools t(false);
  // Without a reporter, RefreshResources returns an empty report and the identity output has no
  // resources key.
  EXPECT_TRUE(t.rt->RefreshResources().Empty());
  EXPECT_THAT(t.call("agent.identity"), Not(HasSubstr("resources")));
}

// Stamp and Envelope copy the host and agent fields from the current identity. The envelope keeps
// the kind it is given.
TEST(Runtime, StampAndEnvelope) {
  Tools t(false);
  model::HostStamp s = t.rt->Stamp();
  EXPECT_EQ(s.host_id, "h1");
  EXPECT_EQ(s.host_name, "web");
  EXPECT_EQ(s.agent_id, "h1/jail/i1");
  agent::InventoryEnvelope e = t.rt->Envelope("jail", base::json::Value::Array(), 0);
  EXPECT_EQ(e.kind, "jail");
  EXPECT_EQ(e.agent_id, "h1/jail/i1");
}

// The jail text carries a workflow sentence after the shared enum advice. The vm text ends on the
// generic *.list sentence.
TEST(Instructions, JailTextFollowsTheBaseText) {
  std::string text = ServiceInstructions("jail");
  EXPECT_THAT(text, HasSubstr("enums for constrained fields. Jail workflow: jail.list \u2192 jail.get"));
  EXPECT_THAT(text, ::testing::EndsWith("jail.preflight action enum before mutations."));
  EXPECT_THAT(ServiceInstructions("vm"), ::testing::EndsWith("Use domain *.list tools before mutating resources."));
}

}  // namespace
}  // namespace tarnwick::agentsvc
