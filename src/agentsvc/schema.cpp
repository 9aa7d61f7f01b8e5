/*
 * Builds the JSON Schema tables that describe tool inputs. Prop gives the common shape behind the
 * small property helpers. Param::RenderProp renders one argument, and Spec::RenderSchema gathers
 * those into one object schema together with its examples. PreflightSpec assembles a two-parameter
 * Spec for a preflight tool, and PreflightSchema renders it with a handler that only fails. No
 * state is shared between calls, and each call builds new tables.
 */
#include "agentsvc/schema.h"

#include <algorithm>
#include <utility>

namespace tarnwick::agentsvc {

namespace {

// Both keys are always set, so an empty description is still written as "".
json::Value Prop(std::string_view type, std::string_view description) {
  json::Value v = json::Value::Table();
  v.Set("type", type);
  v.Set("description", description);
  return v;
}

}  // namespace

json::Value PropString(std::string_view description) { return Prop("string", description); }
json::Value PropBool(std::string_view description) { return Prop("boolean", description); }
json::Value PropInt(std::string_view description) { return Prop("integer", description); }

json::Value PropEnum(std::string_view description, const std::vector<std::string>& values) {
  json::Value v = Prop("string", description);
  v.Set("enum", json::Value::StringArray(values));
  return v;
}

json::Value ObjectSchema(json::Value properties, const std::vector<std::string>& required) {
  json::Value v = json::Value::Table();
  v.Set("type", "object");
  v.Set("properties", std::move(properties));
  // A schema whose arguments are all optional carries no "required" key at all, not an empty list.
  v.SetIf(!required.empty(), "required", json::Value::StringArray(required));
  return v;
}

json::Value EmptyObjectSchema() {
  json::Value v = json::Value::Table();
  v.Set("type", "object");
  v.Set("properties", json::Value::Table());
  v.Set("additionalProperties", false);
  return v;
}

json::Value IDSchemaFor(std::string_view label, std::string_view hint) {
  std::string description(label);
  // IDSchemaFor("Jail", "its name") gives the "id" property the description "Jail — its name".
  description += " — ";
  description += hint;
  json::Value props = json::Value::Table();
  props.Set("id", PropString(description));
  return ObjectSchema(std::move(props), {"id"});
}

json::Value Param::RenderProp() const {
  json::Value v = json::Value::Table();
  v.Set("type", type.empty() ? std::string("string") : type);
  v.SetIf(!title.empty(), "title", title);

  // Any present enum_help, even an empty map, replaces the plain help. For example, help "Pick
  // one", values {start, stop} and help {start: "boots"} give "Pick one\nAllowed values:\n• start
  // — boots\n• stop".
  std::string description = help;
  if (!enum_values.empty() && enum_help) {
    description.clear();
    if (!help.empty()) description += help + "\n";
    description += "Allowed values:";
    for (const std::string& value : enum_values) {
      description += "\n• " + value;
      auto it = enum_help->find(value);
      if (it != enum_help->end() && !it->second.empty()) description += " — " + it->second;
    }
  }
  v.SetIf(!description.empty(), "description", description);

  if (!enum_values.empty()) {
    v.Set("enum", json::Value::StringArray(enum_values));
    // "x-enumDescriptions" follows the order of enum_values and holds "" for a value without help.
    // "x-enumHelp" copies the whole map, including keys that are not allowed values.
    if (enum_help) {
      json::Value texts = json::Value::Array();
      for (const std::string& value : enum_values) {
        auto it = enum_help->find(value);
        texts.Push(it == enum_help->end() ? std::string() : it->second);
      }
      v.Set("x-enumDescriptions", std::move(texts));
      v.Set("x-enumHelp", json::Value::TableOf(*enum_help));
    }
  }
  // A null default is treated as no default, so JSON null itself cannot be offered as a default.
  if (!default_value.is_null()) v.Set("default", default_value);
  return v;
}

json::Value Spec::RenderSchema() const {
  // With no parameters, any examples are dropped along with the properties.
  if (params.empty()) return EmptyObjectSchema();
  json::Value props = json::Value::Table();
  std::vector<std::string> required;
  for (const Param& p : params) {
    props.Set(p.name, p.RenderProp());
    if (p.required) required.push_back(p.name);
  }
  json::Value schema = ObjectSchema(std::move(props), required);
  if (!examples.empty()) {
    json::Value bare = json::Value::Array();
    json::Value titled = json::Value::Array();
    for (const Example& ex : examples) {
      // A null args becomes {}. The same arguments go into "examples" bare and into "x-examples"
      // with a title; the entry takes its copy before args is moved into bare.
      json::Value args = ex.args.is_null() ? json::Value::Table() : ex.args;
      json::Value entry = json::Value::Table();
      entry.Set("title", ex.title);
      entry.Set("arguments", args);
      bare.Push(std::move(args));
      titled.Push(std::move(entry));
    }
    schema.Set("examples", std::move(bare));
    schema.Set("x-examples", std::move(titled));
  }
  return schema;
}

Spec PreflightSpec(std::string_view prefix, const std::vector<std::string>& actions,
                   std::optional<std::map<std::string, std::string>> enum_help, mcp::ToolHandler handler) {
  const std::string p(prefix);
  Param action;
  action.name = "action";
  action.title = "Planned action";
  action.help =
      "The lifecycle step you are about to run after this check. This is not the preflight name — pick start if "
      "you will call " +
      p + ".start next.";
  action.type = "string";
  action.required = true;
  action.enum_values = actions;
  // An absent enum_help becomes an empty map, which still switches RenderProp to the bulleted
  // description and the x- keys.
  action.enum_help = enum_help ? std::move(*enum_help) : std::map<std::string, std::string>{};
  if (!actions.empty()) action.default_value = actions.front();

  Param id;
  id.name = "id";
  id.title = p + " name";
  id.help = "Name of the " + p + " this action targets. Copy from " + p +
            ".list (prefer name over jid). Leave blank when action is list or create. Example: \"web01\".";
  id.type = "string";

  // The example id is always the fixed name "web01".
  auto args = [](std::string_view act, bool with_id) {
    json::Value t = json::Value::Table();
    t.Set("action", act);
    if (with_id) t.Set("id", "web01");
    return t;
  };
  Spec spec;
  spec.params = {std::move(action), std::move(id)};
  // The list example is always added, even when "list" is not among the actions. The stop, start
  // and delete examples depend only on "stop" being present.
  spec.examples.push_back({"Before listing (no id)", args("list", false)});
  if (std::find(actions.begin(), actions.end(), "stop") != actions.end()) {
    spec.examples.push_back({"Before stop", args("stop", true)});
    spec.examples.push_back({"Before start", args("start", true)});
    spec.examples.push_back({"Before delete", args("delete", true)});
  }
  spec.handler = std::move(handler);
  return spec;
}

json::Value PreflightSchema(std::string_view prefix, const std::vector<std::string>& actions) {
  return PreflightSpec(prefix, actions, std::nullopt, detail::HandlerNotSet).RenderSchema();
}

namespace detail {

// Fails on every call, whatever the arguments.
base::Result<json::Value> HandlerNotSet(const json::Value&) { return base::Errorf("handler not set"); }

}  // namespace detail

}  // namespace tarnwick::agentsvc
