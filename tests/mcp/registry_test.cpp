/*
 * Tests the tool registry: listing in byte order, what each entry writes as JSON, replacing an
 * entry under the same name, how arguments reach a handler, and tools that answer later from
 * another thread. Each test builds its own registry and calls tools through handles returned by
 * Find. A handle keeps calling the tool it found even after that name is registered again.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::mcp {
namespace {

namespace json = base::json;

// Builds a plain handler that always answers with text as a JSON string. When seen is given, it
// first copies the arguments it received there, so a test can check what the registry passed on.
ToolHandler returning(std::string text, json::Value* seen = nullptr) {
  return [text, seen](const json::Value& args) -> base::Result<json::Value> {
    if (seen) *seen = args;
    return json::Value(text);
  };
}

// The tests pass only well-formed JSON here, so value() always holds a result.
json::Value Args(std::string_view text) { return json::Parse(text).value(); }

TEST(Registry, ListsSortedByBytes) {
  auto r = std::make_shared<Registry>();
  EXPECT_TRUE(r->List().empty());
  r->Register("jail.create", "d", nullptr, returning("x"));
  r->Register("agent.health", "", nullptr, returning("x"));
  // A supplied schema is written back as given, with its keys in byte order ("required" before
  // "type"). A null schema is written as an object schema with empty properties.
  r->Register("Zed", "", json::Parse(R"({"type":"object","required":["id"]})").value(), returning("x"));
  r->Register("", "", nullptr, returning("x"));
  auto list = r->List();
  ASSERT_EQ(list.size(), 4u);
  // Byte order puts the empty name first, and "Zed" before the lowercase names because 'Z' is 0x5A
  // and 'a' is 0x61.
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[1].name, "Zed");
  EXPECT_EQ(list[2].name, "agent.health");
  EXPECT_EQ(list[3].name, "jail.create");
  EXPECT_EQ(json::Write(list[1].ToJson()), R"({"name":"Zed","inputSchema":{"required":["id"],"type":"object"}})");
  // An empty description is left out of the JSON, while "d" below is written.
  EXPECT_EQ(json::Write(list[2].ToJson()),
            R"({"name":"agent.health","inputSchema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(json::Write(list[3].ToJson()),
            R"({"name":"jail.create","description":"d","inputSchema":{"properties":{},"type":"object"}})");
}

TEST(Registry, ReplacesWholeEntries) {
  auto r = std::make_shared<Registry>();
  r->RegisterWritten("t", "first", nullptr,
                     [](const json::Value&) -> base::Result<std::shared_ptr<const WrittenValue>> {
                       return WrittenValue::Of(json::Value(1));
                     });
  auto first = r->Find("t");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->written());
  EXPECT_EQ(first->CallWritten(json::Value())->get()->json(), "1");
  // Registering the same name again replaces the entry's description, kind and handler together,
  // and the list still holds one entry.
  r->Register("t", "second", nullptr, returning("plain"));
  auto list = r->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "second");
  auto second = r->Find("t");
  EXPECT_FALSE(second->written());
  EXPECT_FALSE(second->answers_later());
  EXPECT_EQ(second->Call(RequestContext::Background(), json::Value()).value(), json::Value("plain"));
  // A handle taken before still calls the tool it found, by its kind.
  EXPECT_EQ(first->Call(RequestContext::Background(), json::Value()).value(), json::Value(1));
}

TEST(Registry, ArgumentsAndUnknownTools) {
  auto r = std::make_shared<Registry>();
  json::Value seen;
  r->Register("t", "", nullptr, returning("x", &seen));
  auto t = r->Find("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Call(RequestContext::Background(), json::Value()).ok());
  // A null argument value reaches the handler as an empty object.
  EXPECT_EQ(json::Write(seen), "{}");
  // Any other value is passed on unchanged, including arrays and strings.
  for (std::string_view in : {"[]", "{\"a\":1}", "\"text\""}) {
    ASSERT_TRUE(t->Call(RequestContext::Background(), Args(in)).ok());
    EXPECT_EQ(json::Write(seen), in);
  }
  // Lookups match names exactly, so "T" does not find "t".
  EXPECT_FALSE(r->Find("T"));
  EXPECT_TRUE(r->Has("t"));
  EXPECT_FALSE(r->Has("T"));
}

// A tool that answers later, called directly, is waited for on the calling
// thread; it gets its arguments as any tool does, and a handle taken before
// the tool is replaced still calls the tool it found.
TEST(Registry, ToolsThatAnswerLater) {
  auto r = std::make_shared<Registry>();
  std::string seen;
  std::vector<std::thread> completers;
  r->RegisterDeferred("later", "", nullptr,
                      [&](const RequestContext&, const json::Value& args, std::shared_ptr<ToolCompletion> done) {
                        seen = json::Write(args);
                        // The completion runs on its own thread, so Call must block until Complete
                        // is called.
                        completers.emplace_back([done] { (void)done->Complete(json::Value("done")); });
                      });
  auto found = r->Find("later");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->answers_later());
  EXPECT_EQ(found->Call(RequestContext::Background(), json::Value()).value(), json::Value("done"));
  EXPECT_EQ(seen, "{}");
  r->Register("later", "", nullptr, returning("now"));
  EXPECT_FALSE(r->Find("later")->answers_later());
  EXPECT_EQ(found->Call(RequestContext::Background(), Args("{\"a\":1}")).value(), json::Value("done"));
  EXPECT_EQ(seen, "{\"a\":1}");
  EXPECT_FALSE(r->Find("nope"));
  // Each completer is joined before the vector is destroyed, because destroying a joinable
  // std::thread terminates the program.
  for (auto& t : completers) t.join();
}

}  // namespace
}  // namespace tarnwick::mcp
