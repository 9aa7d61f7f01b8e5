#include "jailsvc/schema.h"

#include "agentsvc/schema.h"
#include "base/text.h"
#include "model/address_entry.h"

namespace tarnwick::jailsvc {

using base::json::Value;

namespace {

const std::vector<std::string> kIPCModes = {"inherit", "new", "disable"};

constexpr char kMountsHelp[] =
    "Extra mounts applied on start, removed on stop (e.g. a nullfs of shared host storage, or devfs).";

}  // namespace

Value IDSchema() {
  return agentsvc::IDSchemaFor("Jail name or jid",
                               "Copy the exact name (preferred) or jid from jail.list. Example: \"web01\".");
}

Value StrArraySchema(std::string_view description) {
  Value items = Value::Table();
  items.Set("type", "string");
  Value v = Value::Table();
  v.Set("type", "array");
  v.Set("description", description);
  v.Set("items", std::move(items));
  return v;
}

Value MountsArraySchema() {
  Value props = Value::Table();
  props.Set("type", agentsvc::PropEnum("Mount type.", {"nullfs", "devfs"}));
  props.Set("source", agentsvc::PropString("Host source path (nullfs); omit for devfs."));
  props.Set("target", agentsvc::PropString("Absolute in-jail mountpoint, e.g. \"/usr/local/storage\"."));
  props.Set("readOnly", agentsvc::PropBool("Mount read-only (nullfs)."));
  Value v = Value::Table();
  v.Set("type", "array");
  v.Set("description", kMountsHelp);
  v.Set("items", agentsvc::ObjectSchema(std::move(props), {"type", "target"}));
  return v;
}

Value JailDefinitionSchema() {
  Value p = Value::Table();
  p.Set("name", agentsvc::PropString("Unique jail name (the id for later tools). Example: \"web01\"."));
  p.Set("root", agentsvc::PropString(
                    "Absolute path to the jail root (a mounted ZFS dataset). Example: \"/jails/web01\"."));
  p.Set("hostname", agentsvc::PropString("host.hostname inside the jail."));
  p.Set("ip4", StrArraySchema("IPv4 addresses, each \"addr\" or \"iface|addr\". Example: [\"em0|10.0.0.5\"]."));
  p.Set("ip6", StrArraySchema("IPv6 addresses, same forms as ip4."));
  p.Set("vnet", agentsvc::PropBool("Give the jail its own virtual network stack (vnet)."));
  p.Set("allowMlock", agentsvc::PropBool("allow.mlock -- Postgres huge pages, Java memory_lock."));
  p.Set("allowVmm", agentsvc::PropBool("allow.vmm -- nested bhyve inside the jail."));
  p.Set("allowSysvipc", agentsvc::PropBool("allow.sysvipc -- legacy blanket System V IPC."));
  p.Set("sysvshm", agentsvc::PropEnum("sysvshm mode.", kIPCModes));
  p.Set("sysvsem", agentsvc::PropEnum("sysvsem mode.", kIPCModes));
  p.Set("sysvmsg", agentsvc::PropEnum("sysvmsg mode.", kIPCModes));
  p.Set("enforceStatfs", agentsvc::PropInt("enforce_statfs: 0, 1 or 2."));
  p.Set("childrenMax", agentsvc::PropInt("children.max: nested jails allowed."));
  p.Set("mounts", MountsArraySchema());
  p.Set("execStart", StrArraySchema("Command run inside the jail once it is up, as an argv, e.g. [\"/bin/sh\", "
                                    "\"/etc/rc\"] to start its services. Omit for an empty jail."));
  p.Set("execStop", StrArraySchema("Command run inside the jail before it is stopped, as an argv, e.g. "
                                   "[\"/bin/sh\", \"/etc/rc.shutdown\"]."));
  return agentsvc::ObjectSchema(std::move(p), {"name", "root"});
}

base::Error CheckToolRules(const model::JailDefinition& definition) {
  // Every entry's address reaches the kernel's address-list parameter, whose
  // text form separates addresses by commas: an entry holding one would hand
  // the kernel addresses the definition does not list as entries (and that
  // the host book never sees).
  for (const auto& [key, entries] : {std::pair{"ip4", &definition.ip4}, std::pair{"ip6", &definition.ip6}}) {
    for (const std::string& entry : *entries) {
      if (entry.find(',') != std::string::npos) {
        return base::Errorf("jailspec {}: {} entry {} holds a comma; give each address as an entry of its own",
                            base::Quote(definition.name), key, base::Quote(entry));
      }
    }
  }
  // The interface aliases a start would put up, by the start's own check and
  // in its words: a definition stored with one the start refuses (an alias
  // with a network prefix) would only ever fail to start.
  base::Result<std::vector<model::IfaceAlias>> aliases = model::Aliases(definition);
  if (!aliases) return aliases.error();
  return {};
}

base::Result<model::JailDefinition> DefinitionFromArgs(const Value& args) {
  model::JailDefinition definition;
  if (base::Error err = model::JailDefinition::Decode(args, definition)) return err;
  // Every jail the tools create or update outlives its processes.
  definition.persist = true;
  if (base::Error err = definition.Validate()) return err;
  if (base::Error err = CheckToolRules(definition)) return err;
  return definition;
}

}  // namespace tarnwick::jailsvc
