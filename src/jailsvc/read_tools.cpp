#include "jailsvc/read_tools.h"

#include "agentsvc/args.h"
#include "agentsvc/schema.h"
#include "base/text.h"
#include "jailsvc/running.h"

namespace tarnwick::jailsvc {

using base::json::Value;

const char kListHelp[] =
    "List all jails on this host (kernel jail_get / libjail \u2014 not jail(8)).\n\nSTART HERE when you don't know "
    "what exists.\nReturns an inventory envelope: agent identity + items[] with name, jid, path, hostname, ips, "
    "state.\nUse each item's name as id for jail.get / jail.start / jail.stop / jail.delete.\nNo arguments.";
const char kGetHelp[] =
    "Get one jail by name or jid.\n\nFill id from jail.list (name preferred).\nReturns full jail record stamped "
    "with host/agent metadata.\nErrors if the jail does not exist.";
const char kDefinitionHelp[] = "A jail's stored definition, exactly as jail.update takes it back. Read-only.";

namespace {

// The inventory envelope of "jail" records. The items are moved in after
// the envelope is written, so a long list is never copied.
Value Envelope(agentsvc::Runtime& rt, Value items, int64_t count) {
  Value v = rt.Envelope("jail", Value(), count).ToJson();
  v.Set("items", std::move(items));
  return v;
}

}  // namespace

mcp::ToolHandler JailListHandler(std::shared_ptr<Kernel> kernel, agentsvc::Runtime& rt) {
  // The arguments are never read: whatever the caller sends, the list is
  // answered.
  return [kernel, &rt](const Value&) -> base::Result<Value> {
    base::Result<std::vector<model::Jail>> jails = kernel->List();
    if (!jails) return jails.error();
    model::StampJails(*jails, rt.Stamp());
    Value items = Value::Array();
    items.items().reserve(jails->size());
    for (const model::Jail& j : *jails) items.Push(j.ToJson());
    return Envelope(rt, std::move(items), static_cast<int64_t>(jails->size()));
  };
}

mcp::ToolHandler JailGetHandler(std::shared_ptr<Kernel> kernel, agentsvc::Runtime& rt) {
  return [kernel, &rt](const Value& args) -> base::Result<Value> {
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id) return id.error();
    base::Result<model::Jail> jail = kernel->Get(*id);
    if (!jail) return jail.error();
    jail->meta.Stamp(rt.Stamp());
    return Envelope(rt, jail->ToJson(), 1);
  };
}

mcp::ToolHandler JailDefinitionHandler(std::shared_ptr<DefinitionStore> store, agentsvc::Runtime& rt) {
  return [store, &rt](const Value& args) -> base::Result<Value> {
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id) return id.error();
    // As jail.update takes it back: a file holding another jail is no
    // definition of the one it is named after; a name no file can carry is
    // the store's refusal.
    base::Result<std::optional<model::JailDefinition>> definition = ReadDefinitionOf(*store, *id);
    if (!definition)
      return base::Wrapf(definition.error(), "jail {}: the definition store is unreadable", base::Quote(*id));
    if (!*definition) return base::Errorf("jail {} is not defined here", base::Quote(*id));
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    v.Set("definition", (*definition)->ToJson());
    return v;
  };
}

Value DefinitionSchema() {
  Value props = Value::Table();
  props.Set("id", agentsvc::PropString("The jail's name."));
  return agentsvc::ObjectSchema(std::move(props), {"id"});
}

}  // namespace tarnwick::jailsvc
