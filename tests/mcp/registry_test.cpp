#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::mcp {
namespace {

namespace json = base::json;

ToolHandler returning(std::string text, std::string* seen = nullptr) {
  return [text, seen](std::string_view raw) -> base::Result<json::Value> {
    if (seen) *seen = std::string(raw);
    return json::Value(text);
  };
}

TEST(Registry, ListsSortedByBytes) {
  auto r = NewRegistry();
  EXPECT_TRUE(r->List().empty());
  r->Register("jail.create", "d", nullptr, returning("x"));
  r->Register("agent.health", "", nullptr, returning("x"));
  r->Register("Zed", "", json::Parse(R"({"type":"object","required":["id"]})").value(), returning("x"));
  r->Register("", "", nullptr, returning("x"));
  auto list = r->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[1].name, "Zed");
  EXPECT_EQ(list[2].name, "agent.health");
  EXPECT_EQ(list[3].name, "jail.create");
  EXPECT_EQ(json::Write(list[1].ToJson()), R"({"name":"Zed","inputSchema":{"required":["id"],"type":"object"}})");
  EXPECT_EQ(json::Write(list[2].ToJson()), R"({"name":"agent.health","inputSchema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(json::Write(list[3].ToJson()),
            R"({"name":"jail.create","description":"d","inputSchema":{"properties":{},"type":"object"}})");
}

TEST(Registry, ReplacesWholeEntries) {
  auto r = NewRegistry();
  bool ctx_called = false;
  r->RegisterCtx("t", "first", nullptr, [&](const RequestContext& rc, std::string_view) -> base::Result<json::Value> {
    ctx_called = rc.caller.has_value();
    return json::Value(1);
  });
  RequestContext rc{base::Context::Background(), Caller{"id", "fp", "addr"}};
  EXPECT_EQ(r->CallContext(rc, "t", "{}").value(), json::Value(1));
  EXPECT_TRUE(ctx_called);
  r->Register("t", "second", nullptr, returning("plain"));
  auto list = r->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "second");
  EXPECT_EQ(r->CallContext(rc, "t", "{}").value(), json::Value("plain"));
}

TEST(Registry, ArgumentsAndUnknownTools) {
  auto r = NewRegistry();
  std::string seen;
  r->Register("t", "", nullptr, returning("x", &seen));
  for (std::string_view in : {"", "null"}) {
    ASSERT_TRUE(r->CallContext(RequestContext::Background(), "t", in).ok());
    EXPECT_EQ(seen, "{}") << in;
  }
  for (std::string_view in : {" null ", "[]", "{\"a\":1}", "not json"}) {
    ASSERT_TRUE(r->CallContext(RequestContext::Background(), "t", in).ok());
    EXPECT_EQ(seen, in);
  }
  auto err = r->CallContext(RequestContext::Background(), "T", "{}");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "unknown tool: T");
  EXPECT_TRUE(base::Is(err.error(), ErrUnknownTool()));
  EXPECT_TRUE(r->Has("t"));
  EXPECT_FALSE(r->Has("T"));
}

// A tool that answers later, called directly, is waited for on the calling
// thread; it gets its arguments as any tool does, and a handle taken before
// the tool is replaced still calls the tool it found.
TEST(Registry, ToolsThatAnswerLater) {
  auto r = NewRegistry();
  std::string seen;
  std::vector<std::thread> completers;
  r->RegisterDeferred("later", "", nullptr,
                      [&](const RequestContext&, std::string_view raw, std::shared_ptr<ToolCompletion> done) {
                        seen = raw;
                        completers.emplace_back([done] { (void)done->Complete(json::Value("done")); });
                      });
  auto found = r->Find("later");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->answers_later());
  EXPECT_EQ(r->CallContext(RequestContext::Background(), "later", "null").value(), json::Value("done"));
  EXPECT_EQ(seen, "{}");
  r->Register("later", "", nullptr, returning("now"));
  EXPECT_FALSE(r->Find("later")->answers_later());
  EXPECT_EQ(found->Call(RequestContext::Background(), "{\"a\":1}").value(), json::Value("done"));
  EXPECT_EQ(seen, "{\"a\":1}");
  EXPECT_FALSE(r->Find("nope"));
  for (auto& t : completers) t.join();
}

}  // namespace
}  // namespace tarnwick::mcp
