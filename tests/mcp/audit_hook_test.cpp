/*
 * Tests the tool-call auditor. It checks which argument names count as sensitive and how
 * `detail::ArgSummary` reduces a call's raw arguments to the entry's `after` table. Most tools get
 * their top-level keys listed; opted-in tools get the full arguments with sensitive values
 * redacted; both get a digest and size and depth limits. It checks how `CallAuditor::Record` fills
 * entries from the request context, the clock and the random source. It also checks what happens
 * when the trail fails or is absent, and that very deep arguments are named but not recorded.
 */
#include "mcp/audit_hook.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace tarnwick::mcp {
namespace {

namespace json = base::json;
using testutil::FakeTrail;
using testutil::Fixture;
using testutil::LogCapture;

// Renders an audit table as JSON text, so expected summaries can be compared as strings.
std::string after(const audit::Table& t) {
  json::Value v = json::Value::Table();
  for (const auto& [k, x] : t) v.Set(k, x);
  return json::Write(v);
}

// The expected digest comes from a fresh `FakeTrail`'s `Digest`, which must match the `argsDigest`
// that `ArgSummary` writes.
std::string digest(std::string_view raw) { return FakeTrail().Digest(raw); }

TEST(AuditHook, Sensitive) {
  // Sensitive names match whatever their case and separators, whether dashes, underscores or camel
  // case.
  for (std::string_view n : {"Api-Key", "PRIVATE_KEY", "sessionToken", "db_passwd", "pass-word", "\u212Aey_secret",
                             "credentials", "PassPhrase"}) {
    EXPECT_TRUE(detail::IsSensitive(n)) << n;
  }
  // Names that only look like a sensitive one, or that use a dot or a space as separator, are not
  // treated as sensitive.
  for (std::string_view n : {"author", "private.key", "api key", "name", "tok"})
    EXPECT_FALSE(detail::IsSensitive(n)) << n;
}

TEST(AuditHook, Summaries) {
  FakeTrail trail;
  // Only `jail.create` has its full arguments recorded. Every other tool gets keys only.
  const std::vector<std::string> opted = {"jail.create"};
  std::string keys70 = "{";
  // This builds 70 keys, `k00` to `k69`. Only 64 are listed, so 6 are counted as omitted.
  for (int i = 0; i < 70; ++i) keys70 += (i ? "," : "") + fmt::format("\"k{:02}\":1", i);
  keys70 += "}";
  std::string long_name(200, 'n');
  // The JSON string is 65534 `x` characters plus two quotes, exactly 65536 bytes. That fits the
  // limit, while one trailing space makes it 65537 bytes and omitted.
  std::string big_opted = "\"" + std::string(65536 - 2, 'x') + "\"";
  struct Case {
    std::string tool;
    std::optional<std::string> raw;
    std::string want;  // without argsDigest
  } cases[] = {
      {"t", R"({"b":1,"a":{"password":"x"}})", R"({"argumentKeys":["a","b"]})"},
      {"jail.create", R"({"b":1,"a":{"password":"x","n":[{"Token":5}],"f":1.50}})",
       R"({"arguments":{"a":{"f":1.5,"n":[{"Token":"[redacted]"}],"password":"[redacted]"},"b":1}})"},
      {"jail.create", R"({"secret":{"deep":1},"x":1e21,"y":0.0000001})",
       R"({"arguments":{"secret":"[redacted]","x":1e+21,"y":1e-7}})"},
      {"jail.create", "[1,\"a\"]", R"({"arguments":[1,"a"]})"},
      {"jail.create", "{bad", R"({})"},
      {"jail.create", R"({"size":1e400})", R"({})"},
      {"jail.create", big_opted, R"({"arguments":")" + std::string(65534, 'x') + "\"}"},
      {"jail.create", big_opted + " ", R"({"argumentsOmitted":"65537 bytes, over the 65536 limit"})"},
      {"t", "[1]", R"({})"},
      {"t", "null", R"({"argumentKeys":[]})"},
      {"t", "{}", R"({"argumentKeys":[]})"},
      {"t", R"({"a":1,"a":2})", R"({"argumentKeys":["a"]})"},
      {"t", "{\"" + long_name + "\":1}", R"({"argumentKeys":[")" + std::string(128, 'n') + "...\"]}"},
  };
  for (const Case& c : cases) {
    // Every case keeps `argsDigest`, taken over the raw text exactly as it was sent, including the
    // bad and oversized inputs.
    auto t = detail::ArgSummary(trail, c.tool, c.raw, opted);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)["argsDigest"].as_string(), digest(*c.raw));
    t->erase("argsDigest");
    EXPECT_EQ(after(*t), c.want) << c.raw->substr(0, 40);
  }
  auto t = detail::ArgSummary(trail, "t", keys70, opted);
  EXPECT_EQ((*t)["argumentKeysOmitted"], json::Value(6));
  EXPECT_EQ((*t)["argumentKeys"].items().size(), 64u);
  EXPECT_EQ((*t)["argumentKeys"].items()[63].as_string(), "k63");
  // Absent arguments and empty text give no summary at all, not even a digest.
  EXPECT_FALSE(detail::ArgSummary(trail, "t", std::nullopt, opted).has_value());
  EXPECT_FALSE(detail::ArgSummary(trail, "t", std::string(), opted).has_value());
}

TEST(AuditHook, Entries) {
  Fixture f;
  // A source that returns only `0x01` bytes makes the entry id predictable.
  base::RandomSource ones = [](size_t n) -> base::Result<std::string> { return std::string(n, '\x01'); };
  CallAuditor hook(f.trail, {"ghost"}, f.opts.addr, f.opts.now, ones);
  auto rc = f.Ctx();
  hook.Record(rc, "nope", std::string(R"({"x":1})"), "denied", "unknown tool");
  hook.Record(rc, "ghost", std::nullopt, "denied", "unknown tool");
  // A background context has no caller, so the actor is marked `unidentified`.
  hook.Record(RequestContext::Background(), "echo", std::nullopt, "success", "");
  // A caller known only by a fingerprint is recorded under `fp:` followed by that fingerprint.
  RequestContext fp{base::Context::Background(), Caller{"", "0123456789ab", ""}};
  hook.Record(fp, "echo", std::nullopt, "failure", "boom");
  auto e = f.trail->Entries();
  ASSERT_EQ(e.size(), 4u);
  // Stamped and named by the clock and the random source handed in.
  EXPECT_EQ(e[0].ts, model::EpochMsOf(f.clock));
  EXPECT_EQ(e[0].recorded, e[0].ts);
  EXPECT_EQ(e[0].id, model::NewULIDLike(e[0].ts, ones));
  EXPECT_EQ(e[0].action, "nope");
  EXPECT_EQ(e[0].target.kind, "tool");
  EXPECT_EQ(e[0].target.id, "nope");
  EXPECT_EQ(e[0].result, "denied");
  // The reason passed for `nope` is not stored. The entry points to the service log instead, while
  // the `ghost` entry keeps its reason as given.
  EXPECT_EQ(e[0].why, "failed; see the service log for the reason");
  EXPECT_EQ(e[0].where, "127.0.0.1:9742");
  EXPECT_EQ(e[0].actor.api_key_id, "tarnwick_ab12");
  EXPECT_EQ(e[0].actor.service_name, "bearer-token");
  EXPECT_EQ(e[0].actor.source_ip, "192.0.2.7");
  EXPECT_EQ(after(e[0].after), R"({"argsDigest":")" + digest(R"({"x":1})") + R"(","argumentKeys":["x"]})");
  EXPECT_FALSE(e[0].legal_hold);
  EXPECT_EQ(e[1].why, "unknown tool");
  EXPECT_TRUE(e[1].after.empty());
  EXPECT_EQ(e[2].actor, (audit::Actor{"", "", "unidentified", "", ""}));
  EXPECT_TRUE(e[2].why.empty());
  EXPECT_EQ(e[3].actor, (audit::Actor{"", "fp:0123456789ab", "bearer-token", "", ""}));

  LogCapture log;
  // When the trail write fails, `Record` logs the failure and returns; it does not fail the call.
  f.trail->fail = base::Error::New("audit: trail is closed");
  hook.Record(rc, "echo", std::nullopt, "success", "");
  EXPECT_TRUE(log.Has("mcp: AUDIT WRITE FAILED for echo: audit: trail is closed"));

  // With no trail, `Record` does nothing, and the log still holds only the one line from before.
  CallAuditor none(nullptr, {"echo"}, f.opts.addr, f.opts.now, f.opts.random);
  none.Record(rc, "echo", std::nullopt, "success", "");  // nothing to do, nothing logged
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(AuditHook, DeepArgumentsDoNotCrash) {
  FakeTrail trail;
  // `nest(d)` builds `d` nested empty arrays, so the depth is exactly `d`.
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::thread t([&] {
    auto s = detail::ArgSummary(trail, "t", nest(audit::kMaxTableValueDepth), {"t"});
    EXPECT_TRUE(s.has_value() && s->count("arguments"));
    // Deeper arguments would make an entry the trail cannot read back at
    // its next opening: they are named, not recorded.
    auto deeper = detail::ArgSummary(trail, "t", nest(audit::kMaxTableValueDepth + 1), {"t"});
    ASSERT_TRUE(deeper.has_value());
    EXPECT_FALSE(deeper->count("arguments"));
    // The message puts one past the limit at 9999 levels, so the limit is 9998 and `nest` of the
    // limit plus one gives 9999.
    EXPECT_EQ(deeper->at("argumentsOmitted"), json::Value("nested 9999 levels deep, over the 9998 limit"));
  });
  t.join();
}

}  // namespace
}  // namespace tarnwick::mcp
