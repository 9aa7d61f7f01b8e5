/*
 * Table tests for three argument helpers of the agent service. RequireID pulls the id out of a
 * tool's arguments, JailDefinition::Decode fills a record from them, and AcceptedTask builds the
 * reply for a task that has just been accepted. Arguments are built from raw JSON text through
 * testutil::Args, so each case states the exact bytes a client sent.
 */
#include "agentsvc/args.h"

#include <gtest/gtest.h>

#include "model/jail_definition.h"
#include "testutil/tool_args.h"

namespace tarnwick::agentsvc {
namespace {

namespace json = base::json;

// Keys match in either letter case ("ID" works) and a repeated key keeps its last value. An id
// made only of a space is returned as given. Only an absent id, a null one, an empty one, no
// arguments at all, or the text null gives "id required".
TEST(RequireID, Table) {
  struct Case {
    std::string raw;  // the arguments as sent; empty for none
    std::string id;   // wanted id when err is empty
    std::string err;  // wanted error text; "*" is any decoder error
  } cases[] = {
      {R"({"id":"web01"})", "web01", ""},
      {R"({"ID":"web01"})", "web01", ""},
      {R"({"id":" "})", " ", ""},
      {R"({"id":"web01","name":"db"})", "web01", ""},
      {R"({"id":"a","id":"b"})", "b", ""},
      {"{}", "", "id required"},
      {"", "", "id required"},
      {"null", "", "id required"},
      {R"({"id":""})", "", "id required"},
      {R"({"id":null})", "", "id required"},
      {R"({"id":7})", "", "*"},
      {"[]", "", "*"},
      {R"("web01")", "", "*"},
  };
  // The three branches keep the decoder's own messages apart from the id check. A "*" case must
  // fail with a message that is not empty and is not "id required", so a wrongly typed value is
  // never reported as a missing id.
  for (const Case& c : cases) {
    base::Result<std::string> got = RequireID(testutil::Args(c.raw));
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.id) << c.raw;
    } else if (c.err == "*") {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_NE(got.error().message(), "id required") << c.raw;
      EXPECT_FALSE(got.error().message().empty()) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().message(), c.err) << c.raw;
    }
  }
}

// A record decoded from tool arguments: null ones leave it as it was.
TEST(DecodeArgs, Record) {
  model::JailDefinition definition;
  definition.hostname = "kept";
  ASSERT_TRUE(
      model::JailDefinition::Decode(testutil::Args(R"({"Name":"web01","root":"/j","hostname":null})"), definition)
          .ok());
  EXPECT_EQ(definition.name, "web01");
  EXPECT_EQ(definition.root, "/j");
  EXPECT_EQ(definition.hostname, "kept");

  // A default json Value decodes as no change at all, so the copy still compares equal to the
  // original afterwards.
  model::JailDefinition untouched = definition;
  EXPECT_TRUE(model::JailDefinition::Decode(base::json::Value(), untouched).ok());
  EXPECT_EQ(untouched, definition);
  // An array, a bare string, and a field of the wrong type ("persist" sent as a string) are each
  // refused.
  for (const char* raw : {"[]", R"({"persist":"yes"})", R"("web01")"}) {
    model::JailDefinition out;
    EXPECT_FALSE(model::JailDefinition::Decode(testutil::Args(raw), out).ok()) << raw;
  }
}

// Both the clock and the random source are fixed, so the whole reply is known byte for byte.
TEST(AcceptedTask, FixedSources) {
  // The id starts with this time as zero-padded hex (019b1c2d3e4f) and goes on with the random
  // bytes in hex. startedEpochMs is the same instant in decimal.
  const model::EpochMs now{0x19b1c2d3e4f};
  base::RandomSource random = [](size_t n) -> base::Result<std::string> { return std::string(n, '\xab'); };
  EXPECT_EQ(json::Write(AcceptedTask("jail.start", "web01", now, random).ToJson()),
            R"({"id":"019b1c2d3e4fabababababababab","action":"jail.start","status":"accepted",)"
            R"("target":{"kind":"","id":""},"startedEpochMs":1765704285775,"note":"web01"})");
  // With an empty note the "note" key is left out entirely. The target is still written, with an
  // empty kind and id.
  EXPECT_EQ(json::Write(AcceptedTask("jail.stop", "", now, random).ToJson()),
            R"({"id":"019b1c2d3e4fabababababababab","action":"jail.stop","status":"accepted",)"
            R"("target":{"kind":"","id":""},"startedEpochMs":1765704285775})");
}

}  // namespace
}  // namespace tarnwick::agentsvc
