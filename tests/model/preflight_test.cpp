/*
 * Pins how GatherPreflight turns a list of checks into a verdict. FAIL checks become blockers and
 * WARN checks become warnings, each in the order given, and every check is kept in checks. Any
 * blocker makes the result not viable. The fixture's fixed clock shows that the given time comes
 * back as fetchedAt, next to a ttlMs of 30000.
 */
#include "model/preflight.h"

#include <gtest/gtest.h>

namespace tarnwick::model {
namespace {

namespace json = base::json;

class GatherTest : public ::testing::Test {
 protected:
  static constexpr EpochMs kNow = 1765000000123;
};

// Builds a check whose message key is "m." plus its id, so each entry in the written JSON can be
// traced back to its check.
PreflightCheck C(std::string id, std::string status) {
  return PreflightCheck{id, std::move(status), Message{"m." + id}};
}

TEST_F(GatherTest, NoChecks) {
  // With no checks there are no blockers, so the result is viable and all three lists are written
  // empty.
  PreflightResult r = GatherPreflight({}, kNow);
  EXPECT_EQ(json::Write(r.ToJson()),
            R"({"viable":true,"blockers":[],"warnings":[],"checks":[],"ttlMs":30000,"fetchedAt":1765000000123})");
}

TEST_F(GatherTest, FailsAndWarningsInCheckOrder) {
  // Two FAILs around a PASS and a WARN. The blockers are a then d, the single warning is c, and
  // checks keeps all four with their statuses.
  PreflightResult r = GatherPreflight({C("a", "FAIL"), C("b", "PASS"), C("c", "WARN"), C("d", "FAIL")}, kNow);
  EXPECT_FALSE(r.viable);
  EXPECT_EQ(json::Write(r.ToJson()),
            R"({"viable":false,)"
            R"("blockers":[{"id":"a","message":{"key":"m.a"}},{"id":"d","message":{"key":"m.d"}}],)"
            R"("warnings":[{"id":"c","message":{"key":"m.c"}}],)"
            R"("checks":[{"id":"a","status":"FAIL","message":{"key":"m.a"}},)"
            R"({"id":"b","status":"PASS","message":{"key":"m.b"}},)"
            R"({"id":"c","status":"WARN","message":{"key":"m.c"}},)"
            R"({"id":"d","status":"FAIL","message":{"key":"m.d"}}],)"
            R"("ttlMs":30000,"fetchedAt":1765000000123})");
}

TEST_F(GatherTest, StatusIsCaseSensitive) {
  // Only the exact strings FAIL and WARN count. Every other spelling, padding or unknown status is
  // still kept as a check, but it neither blocks nor warns.
  for (const char* status : {"fail", "Warn", "warn", "FAIL ", "", "SKIP"}) {
    PreflightResult r = GatherPreflight({C("x", status)}, kNow);
    EXPECT_TRUE(r.viable) << status;
    EXPECT_TRUE(r.blockers.empty()) << status;
    EXPECT_TRUE(r.warnings.empty()) << status;
    EXPECT_EQ(r.checks.size(), 1u) << status;
  }
}

TEST(PreflightJson, OptionalKeys) {
  // Filled optional keys appear; the verdict never fills them.
  PreflightBlocker b{"x", Message{"k"}, Message{"d"}, Message{"r"}};
  // The optional keys follow the message, in the order detail then remediation.
  EXPECT_EQ(json::Write(b.ToJson()),
            R"({"id":"x","message":{"key":"k"},"detail":{"key":"d"},"remediation":{"key":"r"}})");
  PreflightWarning w{"x", Message{"k"}, "slow"};
  EXPECT_EQ(json::Write(w.ToJson()), R"({"id":"x","message":{"key":"k"},"impact":"slow"})");
}

}  // namespace
}  // namespace tarnwick::model
