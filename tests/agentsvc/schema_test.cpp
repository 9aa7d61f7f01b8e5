/*
 * Pins the exact JSON written for tool input schemas: the small builders, Param::RenderProp for
 * one property, Spec::RenderSchema for a tool's whole input, and PreflightSchema and PreflightSpec
 * for the check a client runs before a lifecycle step. Every comparison goes through json::Write.
 * Object keys come out sorted ("b" is set before "a" yet written after it), while arrays such as
 * required, enum and the examples keep the order they were given.
 */
#include "agentsvc/schema.h"

#include <gtest/gtest.h>

namespace tarnwick::agentsvc {
namespace {

// An empty description is still written. IDSchemaFor joins its two texts with " — " and makes id
// the only required property.
TEST(SchemaBuilders, ExactJson) {
  struct Case {
    json::Value schema;
    std::string want;
  } cases[] = {
      {PropString(""), R"({"description":"","type":"string"})"},
      {PropBool("on"), R"({"description":"on","type":"boolean"})"},
      {PropInt("n"), R"({"description":"n","type":"integer"})"},
      {PropEnum("m", {}), R"({"description":"m","enum":[],"type":"string"})"},
      {PropEnum("m", {"new", "inherit"}), R"({"description":"m","enum":["new","inherit"],"type":"string"})"},
      {ObjectSchema(json::Value::Table(), {}), R"({"properties":{},"type":"object"})"},
      {ObjectSchema(json::Value::Table().Set("b", PropInt("x")).Set("a", PropBool("y")), {"b", "a"}),
       R"({"properties":{"a":{"description":"y","type":"boolean"},"b":{"description":"x","type":"integer"}},)"
       R"("required":["b","a"],"type":"object"})"},
      {EmptyObjectSchema(), R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {IDSchemaFor("Jail name or jid", "from jail.list"),
       R"({"properties":{"id":{"description":"Jail name or jid — from jail.list","type":"string"}},)"
       R"("required":["id"],"type":"object"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Write(c.schema), c.want);
}

// Changing one returned schema must not leak into the result of the next call.
TEST(SchemaBuilders, EmptyObjectSchemaIsFreshEachCall) {
  json::Value a = EmptyObjectSchema();
  a.Set("type", "changed");
  EXPECT_EQ(json::Write(EmptyObjectSchema()), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

// Param is built by position. The cases show the order as name, title, description, type, a
// required flag, enum values, an optional help table and a default.
TEST(RenderProp, DescriptionAndEnumKeys) {
  using Help = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Param param;
    std::string want;
  } cases[] = {
      {"help for the second value only",
       {"mode", "", "IPC mode", "", false, {"new", "inherit"}, Help{{"inherit", "share the host's"}}, {}},
       R"({"description":"IPC mode\nAllowed values:\n• new\n• inherit — share the host's",)"
       R"("enum":["new","inherit"],"type":"string","x-enumDescriptions":["","share the host's"],)"
       R"("x-enumHelp":{"inherit":"share the host's"}})"},
      {"no help table",
       {"mode", "Mode", "IPC mode", "", false, {"new", "inherit"}, std::nullopt, {}},
       R"({"description":"IPC mode","enum":["new","inherit"],"title":"Mode","type":"string"})"},
      {"empty help, empty table",
       {"mode", "", "", "", false, {"new"}, Help{}, "new"},
       R"({"default":"new","description":"Allowed values:\n• new","enum":["new"],"type":"string",)"
       R"("x-enumDescriptions":[""],"x-enumHelp":{}})"},
      {"table without enum is ignored",
       {"n", "", "count", "integer", true, {}, Help{{"a", "b"}}, 3},
       R"({"default":3,"description":"count","type":"integer"})"},
      {"nothing but the type", {"n", "", "", "", false, {}, std::nullopt, {}}, R"({"type":"string"})"},
      {"false default is written", {"f", "", "", "boolean", false, {}, std::nullopt, false},
       R"({"default":false,"type":"boolean"})"},
  };
  // When a help table is present, the description gains an "Allowed values:" list with one bullet
  // per enum value, adding " — help" only where help exists. x-enumDescriptions then holds one
  // entry per enum value, empty where there is no help. Without a table neither extra key appears,
  // a table without an enum is ignored, an empty type renders as string, and a false default is
  // still written.
  for (const Case& c : cases) EXPECT_EQ(json::Write(c.param.RenderProp()), c.want) << c.what;
}

TEST(RenderSchema, ParamsAndExamples) {
  // A Spec with no params renders exactly as EmptyObjectSchema, and its examples are dropped.
  Spec none;
  none.examples = {{"ignored", json::Value::Table().Set("a", 1)}};
  EXPECT_EQ(json::Write(none.RenderSchema()), json::Write(EmptyObjectSchema()));

  Spec definition;
  definition.params = {{"name", "", "Jail name", "", true, {}, std::nullopt, {}},
                 {"persist", "", "", "boolean", false, {}, std::nullopt, {}},
                 {"root", "", "Root", "", true, {}, std::nullopt, {}}};
  // Only params with the required flag set go into "required", in param order.
  EXPECT_EQ(json::Write(definition.RenderSchema()),
            R"({"properties":{"name":{"description":"Jail name","type":"string"},"persist":{"type":"boolean"},)"
            R"("root":{"description":"Root","type":"string"}},"required":["name","root"],"type":"object"})");

  definition.params = {{"persist", "", "", "boolean", false, {}, std::nullopt, {}}};
  // Each example is written twice: as bare arguments under "examples" and, with its title, under
  // "x-examples". An example with default arguments becomes {}.
  definition.examples = {{"Second", json::Value::Table().Set("persist", true)}, {"No args", {}}};
  EXPECT_EQ(json::Write(definition.RenderSchema()),
            R"({"examples":[{"persist":true},{}],"properties":{"persist":{"type":"boolean"}},"type":"object",)"
            R"("x-examples":[{"arguments":{"persist":true},"title":"Second"},{"arguments":{},"title":"No args"}]})");
}

// With actions but no stop, the action default is the first action and there is a single example,
// which lists without an id. Both helps are empty, so x-enumDescriptions is two empty strings.
TEST(Preflight, SchemaWithoutStop) {
  EXPECT_EQ(
      json::Write(PreflightSchema("jail", {"list", "get"})),
      R"j({"examples":[{"action":"list"}],"properties":{"action":{"default":"list",)j"
      R"j("description":"The lifecycle step you are about to run after this check. This is not the preflight name — )j"
      R"j(pick start if you will call jail.start next.\nAllowed values:\n• list\n• get","enum":["list","get"],)j"
      R"j("title":"Planned action","type":"string","x-enumDescriptions":["",""],"x-enumHelp":{}},)j"
      R"j("id":{"description":"Name of the jail this action targets. Copy from jail.list (prefer name over jid). )j"
      R"j(Leave blank when action is list or create. Example: \"web01\".","title":"jail name","type":"string"}},)j"
      R"j("required":["action"],"type":"object","x-examples":[{"arguments":{"action":"list"},)j"
      R"j("title":"Before listing (no id)"}]})j");
}

// Having stop among the actions adds examples for stop, start and delete against the sample id
// web01, even though start and delete are not in the list given here.
TEST(Preflight, ExamplesWithStop) {
  json::Value schema = PreflightSchema("jail", {"create", "stop"});
  const json::Value* examples = schema.Find("examples");
  ASSERT_NE(examples, nullptr);
  EXPECT_EQ(json::Write(*examples),
            R"([{"action":"list"},{"action":"stop","id":"web01"},{"action":"start","id":"web01"},)"
            R"({"action":"delete","id":"web01"}])");
  const json::Value* titled = schema.Find("x-examples");
  ASSERT_NE(titled, nullptr);
  std::vector<std::string> titles;
  for (const json::Value& e : titled->items()) titles.push_back(e.Find("title")->as_string());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Before listing (no id)", "Before stop", "Before start", "Before delete"}));
}

// With no actions, the action property has neither a default nor an enum.
TEST(Preflight, NoActionsHasNoDefault) {
  json::Value schema = PreflightSchema("jail", {});
  const json::Value* action = schema.Find("properties")->Find("action");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->Find("default"), nullptr);
  EXPECT_EQ(action->Find("enum"), nullptr);
}

// The handler passed in is stored and called as is. The help map feeds the enum bullets, and the
// title of the id param is built from the service name.
TEST(Preflight, SpecKeepsHandlerAndHelp) {
  bool called = false;
  Spec definition = PreflightSpec("vm", {"start"}, std::map<std::string, std::string>{{"start", "boot it"}},
                            [&](const json::Value&) -> base::Result<json::Value> {
                              called = true;
                              return json::Value(true);
                            });
  ASSERT_TRUE(definition.handler);
  EXPECT_TRUE(definition.handler(json::Value::Table()).ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(definition.params.at(0).RenderProp().Find("description")->as_string(),
            "The lifecycle step you are about to run after this check. This is not the preflight name — pick start if "
            "you will call vm.start next.\nAllowed values:\n• start — boot it");
  EXPECT_EQ(definition.params.at(1).title, "vm name");
  EXPECT_EQ(definition.examples.size(), 1u);

  // HandlerNotSet fails with "handler not set" for the table it is given.
  auto r = detail::HandlerNotSet(json::Value::Table());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "handler not set");
}

}  // namespace
}  // namespace tarnwick::agentsvc
