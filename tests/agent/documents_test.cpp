/*
 * Checks the JSON written for heartbeat, registration and inventory documents against a fixed
 * clock, and the capability list chosen by service kind.
 */
#include "agent/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both clock functions return constants, so timestamp fields can be compared exactly.
DocumentClock FixedClock() {
  return DocumentClock{[] { return EpochMs{1765432800000}; }, [] { return std::string("2025-12-11T06:00:00Z"); }};
}

TEST(Heartbeat, ResourcesOnlyWhenReported) {
  Identity id;
  id.agent_id = "h/jail/i";
  id.service = "jail";
  // With an empty report there is no resources key, while unset identity fields are still written
  // as empty strings.
  std::string empty = base::json::Write(NewHeartbeat(id, {}, FixedClock()).ToJson());
  EXPECT_EQ(empty, R"({"agentId":"h/jail/i","systemId":"","hostId":"","service":"jail","ts":1765432800000})");

  ResourceReport report;
  // A single zero count is enough for resources to appear; it takes the clock's time, and the load
  // fields that were never set stay out.
  report.counts["jail"] = 0;
  std::string counted = base::json::Write(NewHeartbeat(id, report, FixedClock()).ToJson());
  EXPECT_THAT(counted, HasSubstr(R"("resources":{"counts":{"jail":0},"reportedAtEpochMs":1765432800000})"));
  EXPECT_THAT(counted, Not(HasSubstr("load1")));

  // A report time that is already set wins over the clock's.
  report.reported_at_epoch_ms = 5;
  EXPECT_EQ(NewHeartbeat(id, report, FixedClock()).resources.reported_at_epoch_ms, 5);
}

TEST(Registration, FillsProtocolVersion) {
  Registration r = NewRegistration(Identity{}, FixedClock());
  std::string json = base::json::Write(r.ToJson());
  EXPECT_THAT(json, HasSubstr(R"("protocolVersion":"1")"));
  EXPECT_THAT(json, HasSubstr(R"("startedAtEpochMs":1765432800000,"startedAt":"2025-12-11T06:00:00Z")"));
}

TEST(Envelope, KeysAndOmissions) {
  Identity id;
  id.host_id = "h";
  // An empty hostname is still written, an empty kind is left out, and count comes from the
  // argument, not from the items.
  InventoryEnvelope e = WrapInventory(id, "", base::json::Value::Array(), 3, FixedClock());
  std::string json = base::json::Write(e.ToJson());
  EXPECT_THAT(json, HasSubstr(R"("hostname":"")"));
  EXPECT_THAT(json, Not(HasSubstr(R"("kind")")));
  EXPECT_THAT(json, HasSubstr(R"("count":3,"items":[])"));
}

TEST(Capabilities, ByExactServiceKind) {
  EXPECT_EQ(DefaultCapabilities("jail").size(), 9u);
  // Kind matching is case-sensitive: "jail" gets nine capabilities, while "Jail" falls back to the
  // three agent ones.
  EXPECT_EQ(DefaultCapabilities("Jail"), (std::vector<std::string>{"agent.ping", "agent.health", "agent.heartbeat"}));
}

}  // namespace
}  // namespace tarnwick::agent
