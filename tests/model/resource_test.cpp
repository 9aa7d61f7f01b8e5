/*
 * Pins the text and JSON forms of resource references, and how message parameters are set,
 * overridden and written.
 */
#include "model/resource.h"

#include <gtest/gtest.h>

#include "model/i18n.h"

namespace tarnwick {
namespace {

namespace json = base::json;

TEST(Ref, TextAndJson) {
  struct Case {
    model::ResourceRef ref;
    std::string text;
    std::string json;
  } cases[] = {
      {{"tool", "agent.ping"}, "tool:agent.ping", R"({"kind":"tool","id":"agent.ping"})"},
      {{"tool", "jail.start"}, "tool:jail.start", R"({"kind":"tool","id":"jail.start"})"},
      {{}, ":", R"({"kind":"","id":""})"},
  };
  // The text form is kind and id joined by a colon, so an empty reference becomes a lone ":" while
  // its JSON keeps both keys with empty values.
  for (const Case& c : cases) {
    EXPECT_EQ(c.ref.String(), c.text);
    EXPECT_EQ(json::Write(c.ref.ToJson()), c.json);
  }
}

TEST(Message, Json) {
  // A message with no parameters writes only its key, with no params object.
  EXPECT_EQ(json::Write(model::Message{"preflight.ok"}.ToJson()), R"({"key":"preflight.ok"})");

  // Parameters chain onto a fresh message, are written sorted, and a repeated
  // name keeps the last value.
  model::Message m = model::Message{"zfs.pool"}.P("state", "x").P("pool", "zroot").P("state", "ONLINE");
  EXPECT_EQ(json::Write(m.ToJson()), R"({"key":"zfs.pool","params":{"pool":"zroot","state":"ONLINE"}})");

  model::Message named{"k"};
  named.P("a", "<b>");
  EXPECT_EQ(json::Write(named.ToJson()), R"({"key":"k","params":{"a":"\u003cb\u003e"}})");
}

}  // namespace
}  // namespace tarnwick
