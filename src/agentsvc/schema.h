// JSON Schema objects for tool inputs, and the declarative tool description
// that renders one from a list of described parameters and examples.
//
// A schema is a table (a JSON object whose keys are written sorted by
// bytes). Schemas are built once at registration and only read afterwards,
// so concurrent "tools/list" answers may share them. Every function here is
// pure and cannot fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/registry.h"

namespace tarnwick::agentsvc {

namespace json = base::json;

// {"type": "string", "description": description}; the description is
// written even when empty.
json::Value PropString(std::string_view description);
// {"type": "boolean", "description": description}
json::Value PropBool(std::string_view description);
// {"type": "integer", "description": description}
json::Value PropInt(std::string_view description);
// {"type": "string", "description": description, "enum": values}; "enum"
// is written even for an empty list.
json::Value PropEnum(std::string_view description, const std::vector<std::string>& values);
// {"type": "object", "properties": properties} plus "required" when
// `required` is not empty. Never forbids extra keys.
json::Value ObjectSchema(json::Value properties, const std::vector<std::string>& required);
// {"type": "object", "properties": {}, "additionalProperties": false}; a new
// table on every call.
json::Value EmptyObjectSchema();
// The schema of a tool whose only, required argument is "id", described as
// label + " — " + hint.
json::Value IDSchemaFor(std::string_view label, std::string_view hint);

// One described argument of a tool.
struct Param {
  std::string name;  // the argument's key
  std::string title;
  std::string help;
  std::string type;  // a JSON Schema type name; empty means "string"
  bool required = false;
  std::vector<std::string> enum_values;
  // Help per allowed value. Present (even empty) turns the description into
  // a bulleted list of the allowed values and adds "x-enumDescriptions" and
  // "x-enumHelp".
  std::optional<std::map<std::string, std::string>> enum_help;
  // Default value; null means none.
  json::Value default_value;

  // The property schema of this argument ("required" is collected by the
  // object schema, not written here).
  json::Value RenderProp() const;
};

// One example call of a tool.
struct Example {
  std::string title;
  // The example's arguments as a table; null stands for no arguments ({}).
  json::Value args;
};

// A declarative tool description.
struct Spec {
  std::vector<Param> params;
  std::vector<Example> examples;
  mcp::ToolHandler handler;

  // The input schema: EmptyObjectSchema when there are no parameters (the
  // examples are then not rendered); otherwise the object schema of the
  // parameters, with "examples" and "x-examples" when there is an example.
  json::Value RenderSchema() const;
};

// The description of the preflight tool of `prefix` ("jail" gives
// "jail.preflight"): a required "action" out of `actions` (defaulting to the
// first) and an optional "id", with examples. An absent `enum_help` counts as
// an empty table. `actions` should not be empty; if it is, "action" has no
// default.
Spec PreflightSpec(std::string_view prefix, const std::vector<std::string>& actions,
                   std::optional<std::map<std::string, std::string>> enum_help, mcp::ToolHandler handler);

// PreflightSpec with no enum help and detail::HandlerNotSet, rendered.
json::Value PreflightSchema(std::string_view prefix, const std::vector<std::string>& actions);

// ---- for tests ----
namespace detail {

// A tool handler that always fails with "handler not set"; stands in where a
// description is only rendered, never registered.
base::Result<json::Value> HandlerNotSet(const json::Value& args);

}  // namespace detail

}  // namespace tarnwick::agentsvc
