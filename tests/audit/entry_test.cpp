/*
 * Checks how an audit Entry becomes one line of the trail and how its hash is derived. Serialize
 * writes the fields in a fixed order, with sorted keys inside tables, escaped markup characters
 * and compact numbers. ComputeHash takes the previous entry's hash, fills prev_entry_hash and
 * entry_hash, and returns an error when the entry cannot be written. ParseEntry reads a stored
 * line back, and New builds an entry from a time, a random source, an action, a target and a
 * result.
 */
#include "audit/entry.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tarnwick::audit {
namespace {

namespace json = base::json;

// A fully filled entry whose bytes and hash were worked out by hand from the
// trail's serialisation rules.
Entry KnownEntry() {
  Entry e;
  e.id = "0190f0c2a1b2c3d4e5f6a7b8c9d0";
  e.ts = 1700000000123;
  e.recorded = 1700000000123;
  e.actor.api_key_id = "tarnwick_ab12";
  e.actor.service_name = "bearer-token";
  e.actor.source_ip = "127.0.0.1";
  e.action = "jail.start";
  e.target = {"tool", "jail.start"};
  e.result = std::string(kSuccess);
  // Built as a record in the "wrong" order: the trail sorts every object.
  json::Value args = json::Value::Object();
  args.Set("z", 1);
  // The expected line writes these as 1e-7, 100, 1e+21, -0, 0.5 and -12345678901234567000, a value
  // past 64-bit integer range.
  args.Set("n", json::Value::Array({1e-7, 100.0, 1e21, -0.0, 0.5, -12345678901234567890.0}));
  args.Set("a", std::string("<\xc3\xa9>\xe2\x80\xa8\x01\n\xff/"));
  e.after["arguments"] = std::move(args);
  e.after["argsDigest"] = "ab";
  e.where = "127.0.0.1:9742";
  return e;
}

// legalHold is written even when false. Keys inside after and inside its tables are sorted, while
// the top-level fields keep their fixed order.
constexpr std::string_view kKnownLine =
    R"({"id":"0190f0c2a1b2c3d4e5f6a7b8c9d0","tsEpochMs":1700000000123,"recordedEpochMs":1700000000123,)"
    R"("actor":{"apiKeyId":"tarnwick_ab12","serviceName":"bearer-token","sourceIp":"127.0.0.1"},)"
    R"("action":"jail.start","target":{"kind":"tool","id":"jail.start"},"result":"success",)"
    R"("after":{"argsDigest":"ab","arguments":{"a":"\u003c)"
    "\xc3\xa9"
    R"(\u003e\u2028\u0001\n)"
    "\xef\xbf\xbd"
    R"(/","n":[1e-7,100,1e+21,-0,0.5,-12345678901234567000],"z":1}},"legalHold":false,"where":"127.0.0.1:9742"})";
constexpr std::string_view kKnownHash = "a50a6805381c98ac8822931503587214e57758477af1798ec8b594615ba74e9e";

// Before hashing, the line has neither prevEntryHash nor entryHash.
TEST(Entry, ExactBytesAndHashOfFirstEntry) {
  Entry e = KnownEntry();
  auto line = Serialize(e);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, kKnownLine);

  // With an empty previous hash, prevEntryHash is left out of the stored line even after hashing.
  ASSERT_FALSE(e.ComputeHash(""));
  EXPECT_EQ(e.entry_hash, kKnownHash);
  EXPECT_EQ(e.prev_entry_hash, "");
  // Stored: the same bytes with "entryHash" after where "prevEntryHash" would stand.
  std::string stored(kKnownLine);
  stored.insert(stored.find(R"(,"legalHold")"), R"(,"entryHash":")" + std::string(kKnownHash) + "\"");
  EXPECT_EQ(*Serialize(e), stored);
}

// The stale entry_hash is overwritten. recorded stays 0 because only ts was set, and an empty
// actor is written as {}.
TEST(Entry, ChainedHashCoversPreviousHashThenJson) {
  Entry e;
  e.id = "0190f0c2a1b2c3d4e5f6a7b8c9d1";
  e.ts = -5;
  e.result = std::string(kDenied);
  e.why = "unknown tool";
  e.entry_hash = "stale";
  std::string prev(64, 'a');
  ASSERT_FALSE(e.ComputeHash(prev));
  EXPECT_EQ(e.prev_entry_hash, prev);
  EXPECT_EQ(e.entry_hash, "c4e3b747cbc1ac97a0d26d20afb65c6263e64e1bcda06e8fb5e9cd931c0925c8");
  EXPECT_EQ(*Serialize(e),
            R"({"id":"0190f0c2a1b2c3d4e5f6a7b8c9d1","tsEpochMs":-5,"recordedEpochMs":0,"actor":{},)"
            R"("action":"","target":{"kind":"","id":""},"result":"denied","prevEntryHash":")" +
                prev + R"(","entryHash":")" + e.entry_hash + R"(","legalHold":false,"why":"unknown tool"})");
}

// Optional fields appear only when set, in the order before, signatureKey, retentionUntil. The
// actor holds just the two fields given.
TEST(Entry, OptionalFieldsInDeclaredOrder) {
  Entry e;
  e.before["k"] = true;
  e.signature_key = "sig";
  e.retention_until = 7;
  e.legal_hold = true;
  e.actor.user_id = "u";
  e.actor.user_agent = "ua";
  EXPECT_EQ(*Serialize(e),
            R"({"id":"","tsEpochMs":0,"recordedEpochMs":0,"actor":{"userId":"u","userAgent":"ua"},)"
            R"("action":"","target":{"kind":"","id":""},"result":"","before":{"k":true},)"
            R"("signatureKey":"sig","retentionUntil":7,"legalHold":true})");
}

TEST(Entry, DecodedArgumentsAreWrittenAsDoubles) {
  // Numbers read from a client's arguments are doubles, whatever their text;
  // repeated keys keep the last value.
  auto args = json::Parse(R"({"b":1.0,"a":[1E2,1e400,0.0000001,{"y":null,"x":"<"}],"b":2.50})");
  ASSERT_TRUE(args);
  Entry e;
  e.after["arguments"] = *args;
  // 1e400 has no JSON form: the entry cannot be serialised, and no hash is set.
  EXPECT_TRUE(e.ComputeHash(""));
  EXPECT_EQ(e.entry_hash, "");

  args = json::Parse(R"({"b":1.0,"a":[1E2,0.0000001,{"y":null,"x":"<"}],"b":2.50})");
  e.after["arguments"] = *args;
  // Doubles are written in shortest form: 1E2 becomes 100, 0.0000001 becomes 1e-7 and 2.50 becomes
  // 2.5. The nested object's keys are sorted.
  ASSERT_FALSE(e.ComputeHash(""));
  std::string line = *Serialize(e);
  EXPECT_NE(line.find(R"("after":{"arguments":{"a":[100,1e-7,{"x":"\u003c","y":null}],"b":2.5}})"),
            std::string::npos)
      << line;
}

TEST(Entry, ParseRoundTripsTheStoredLine) {
  Entry e = KnownEntry();
  ASSERT_FALSE(e.ComputeHash(std::string(64, 'b')));
  std::string line = *Serialize(e);
  auto back = ParseEntry(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*Serialize(*back), line);
  std::string stored = back->entry_hash;
  // Hashing the parsed entry again onto its own prev hash reproduces the stored hash, so a line
  // can be checked against itself.
  ASSERT_FALSE(back->ComputeHash(back->prev_entry_hash));
  EXPECT_EQ(back->entry_hash, stored);

  // Keys are matched without regard to letter case; unknown keys are ignored.
  auto loose = ParseEntry(R"({"ID":"x","TSEPOCHMS":3,"Actor":{"SOURCEIP":"::1"},"extra":[1],"legalhold":true})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->id, "x");
  EXPECT_EQ(loose->ts, 3);
  EXPECT_EQ(loose->actor.source_ip, "::1");
  EXPECT_TRUE(loose->legal_hold);

  // Refused inputs: empty or cut-off JSON, a non-object, a fractional timestamp, and an after or
  // actor of the wrong kind.
  for (std::string_view bad : {"", "{", "[1]", R"({"tsEpochMs":1.5})", R"({"after":[1]})", R"({"actor":"x"})"}) {
    EXPECT_FALSE(ParseEntry(bad)) << bad;
  }
}

// kMaxTableValueDepth levels of nested arrays survive writing, parsing and rewriting unchanged.
// The error below shows that limit as 9998.
TEST(Entry, TableValuesNoDeeperThanTheReaderTakes) {
  auto nested = [](size_t depth) {
    return *json::Parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  Entry e = KnownEntry();
  e.after["arguments"] = nested(kMaxTableValueDepth);
  ASSERT_FALSE(e.ComputeHash(""));
  auto line = Serialize(e);
  ASSERT_TRUE(line) << line.error().message();
  auto back = ParseEntry(*line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*Serialize(*back), *line);

  // One level more and the trail could not read its own last line back.
  e.after["arguments"] = nested(kMaxTableValueDepth + 1);
  base::Error err = e.ComputeHash("");
  EXPECT_EQ(err.message(), "audit: after \"arguments\" nests deeper than 9998 levels");
  // A failed hash leaves entry_hash empty, and Serialize refuses the entry too.
  EXPECT_TRUE(e.entry_hash.empty());
  EXPECT_FALSE(Serialize(e));
}

// The id has the same layout as the task id: the time in zero-padded hex, then the random bytes in
// hex. recorded equals ts, and everything not passed in stays empty.
TEST(Entry, NewStampsIdAndTimeFromTheSources) {
  base::RandomSource random = [](size_t n) -> base::Result<std::string> { return std::string(n, '\xab'); };
  Entry e = New(model::EpochMs{1700000000123}, random, "jail.stop", {"tool", "jail.stop"}, std::string(kFailure));
  EXPECT_EQ(e.id, "018bcfe5687babababababababab");
  EXPECT_EQ(e.ts, 1700000000123);
  EXPECT_EQ(e.recorded, e.ts);
  EXPECT_EQ(e.action, "jail.stop");
  EXPECT_EQ(e.target, (model::ResourceRef{"tool", "jail.stop"}));
  EXPECT_EQ(e.result, "failure");
  EXPECT_TRUE(e.after.empty());
  EXPECT_EQ(e.actor, Actor{});
  EXPECT_FALSE(e.legal_hold);
}

}  // namespace
}  // namespace tarnwick::audit
