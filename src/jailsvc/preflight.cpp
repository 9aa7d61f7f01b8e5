/*
 * Works out, for one planned jail action, an ordered list of pass or fail checks, reading only the
 * kernel adapter, the definition store and a stat seam. The handler decodes "action", "id" and
 * "args" and passes them to PreflightChecks, which sends each action to its own checks:
 * LifecycleChecks for start, stop and delete, and CreateChecks or UpdateChecks for the rest.
 * Create and update share LookUpDefinition, which reads in a fixed order and stops at the first
 * read that fails. The handler then gathers the list with the runtime's clock time under the
 * agent's id.
 */
#include "jailsvc/preflight.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "agentsvc/schema.h"
#include "base/text.h"
#include "jailsvc/running.h"
#include "jailsvc/schema.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;

// Each string is both a check's id and the key of its message, as Check sets them.
constexpr char kIdGiven[] = "jail.id_given";
constexpr char kKernelRead[] = "jail.kernel_read";
constexpr char kStoreRead[] = "jail.store_read";
constexpr char kRunning[] = "jail.running";
constexpr char kDefined[] = "jail.defined";
constexpr char kNotRunning[] = "jail.not_running";
constexpr char kRootExists[] = "jail.root_exists";
constexpr char kExists[] = "jail.exists";
constexpr char kSpecValid[] = "jail.spec_valid";
constexpr char kNameFree[] = "jail.name_free";
constexpr char kIdMatches[] = "jail.id_matches";
constexpr char kActionKnown[] = "jail.action_known";

struct PreflightArgs {
  std::string action;
  std::string id;
  Value args;  // "args", null when absent
};

// The reader keeps the first decoding error, so all three fields are read before that error is
// tested once.
base::Result<PreflightArgs> DecodeArgs(const Value& v) {
  PreflightArgs out;
  base::json::ObjectReader r(v);
  r.Text("action", out.action);
  r.Text("id", out.id);
  std::optional<Value> args;
  r.Any("args", args);
  if (base::Error err = r.error()) return err;
  if (args) out.args = std::move(*args);
  return out;
}

// Wraps one check for the many paths that end with a single result.
std::vector<model::PreflightCheck> Only(model::PreflightCheck c) { return {std::move(c)}; }

// The decoded definition and what the kernel and store say of its name;
// `checks` holds the failure that ended the look-up, if any.
struct DefinitionLookup {
  std::optional<model::JailDefinition> definition;
  std::string running;
  bool stored = false;
  std::vector<model::PreflightCheck> checks;
};

// The spec is decoded before any read, so an invalid spec is reported without touching the kernel
// or the store. On any failure `definition` stays empty, and that is what callers test.
DefinitionLookup LookUpDefinition(const Value& args, Kernel& kernel, DefinitionStore& store) {
  DefinitionLookup out;
  auto definition = DefinitionFromArgs(args);
  if (!definition) {
    out.checks = Only(Check(kSpecValid, false, definition.error().message()));
    return out;
  }
  const std::string& name = definition->name;
  auto running = RunningName(kernel, name);
  if (!running) {
    out.checks = Only(Check(kKernelRead, false, name));
    return out;
  }
  auto stored = DefinitionOf(store, name);
  if (!stored) {
    out.checks = Only(Check(kStoreRead, false, name));
    return out;
  }
  // Empty when the kernel runs no jail of that name.
  out.running = *running;
  out.stored = stored->has_value();
  out.definition = std::move(*definition);
  return out;
}

}  // namespace

// The NUL test comes first because c_str() would end the path at the NUL, so stat(2) would see a
// different, shorter path.
base::Result<struct stat> HostStat(const std::string& path) {
  struct stat st {};
  if (base::ContainsNUL(path)) return base::Error::PathErrno("stat", path, EINVAL);
  if (::stat(path.c_str(), &st) != 0) return base::Error::PathErrno("stat", path, errno);
  return st;
}

model::PreflightCheck Check(const std::string& id, bool pass, const std::string& subject) {
  model::PreflightCheck c;
  c.id = id;
  c.status = pass ? model::kPreflightPass : model::kPreflightFail;
  c.message = model::Message(id);
  if (!subject.empty()) c.message.P("subject", subject);
  return c;
}

// A stat that fails counts as "not a directory", so an unreadable root fails its check rather than
// the whole call.
bool IsDir(const StatFunc& stat, const std::string& path) {
  auto st = stat(path);
  return st && S_ISDIR(st->st_mode);
}

// The checks judge a name as the tools do: a definition stored under the
// id holding it makes digits its name rather than a jail id; a file holding
// another jail, or a name no file can carry, is no definition of the jail;
// a start is held to the tools' rules for a stored definition.
std::vector<model::PreflightCheck> LifecycleChecks(std::string_view action, const std::string& id, Kernel& kernel,
                                              DefinitionStore& store, const StatFunc& stat) {
  auto running = RunningName(kernel, id);
  if (!running) return Only(Check(kKernelRead, false, id));
  // A true answer here ends the checks with a failed store read against `id`.
  if (OnlyTheDefinedJail(store, id, *running)) return Only(Check(kStoreRead, false, id));
  const bool is_running = !running->empty();
  // `id` may be a jid: with "12" running as "web", the name is "web"; with nothing running, it
  // stays "12".
  const std::string name = is_running ? *running : id;
  auto file = StoredUnder(store, name);
  if (!file) return Only(Check(kStoreRead, false, name));
  std::optional<model::JailDefinition> def = *file;
  // A misnamed file counts as no definition for start, yet `file` still holds it for the delete
  // check below.
  if (def && Misnamed(name, *def)) def.reset();
  if (action == "stop") return Only(Check(kRunning, is_running, name));
  if (action == "start") {
    // FreeBSD lets a jail named by digits be only the jail of that id: while
    // another jail holds it, running or dying, the kernel refuses this one
    // as it refuses a running jail.
    bool free = !is_running;
    // The jid holder is read only when nothing runs under the name; a failed read is reported
    // against `id`, not `name`.
    if (free) {
      base::Result<IDHolder> holder = HolderOfItsJailID(kernel, name);
      if (!holder) return Only(Check(kKernelRead, false, id));
      free = holder->name.empty();
    }
    std::vector<model::PreflightCheck> checks = {Check(kDefined, def.has_value(), name),
                                            Check(kNotRunning, free, name)};
    // With no definition there is no root to stat, so start ends with just these two checks.
    if (!def) return checks;
    checks.push_back(Check(kRootExists, IsDir(stat, def->root), def->root));
    // A breach of the tool rules adds a failed spec check that carries the rule's error text.
    if (base::Error err = CheckToolRules(*def)) checks.push_back(Check(kSpecValid, false, err.message()));
    return checks;
  }
  // A file stored under the name that holds another jail is discarded alone.
  return Only(Check(kExists, is_running || file->has_value(), name));
}

std::vector<model::PreflightCheck> CreateChecks(const Value& args, Kernel& kernel, DefinitionStore& store,
                                           const StatFunc& stat) {
  DefinitionLookup l = LookUpDefinition(args, kernel, store);
  if (!l.definition) return l.checks;
  const std::string& name = l.definition->name;
  // The name is free only when no jail runs under it and no definition is stored for it.
  return {Check(kSpecValid, true, name), Check(kNameFree, l.running.empty() && !l.stored, name),
          Check(kRootExists, IsDir(stat, l.definition->root), l.definition->root)};
}

std::vector<model::PreflightCheck> UpdateChecks(const Value& args, Kernel& kernel, DefinitionStore& store,
                                           const StatFunc& stat) {
  DefinitionLookup l = LookUpDefinition(args, kernel, store);
  if (!l.definition) return l.checks;
  const std::string& name = l.definition->name;
  // As jail.update judges it: with its definition stored, digits are the
  // jail's name, not another jail's id.
  if (l.stored && l.running != name) l.running.clear();
  return {Check(kSpecValid, true, name), Check(kDefined, l.stored, name), Check(kNotRunning, l.running.empty(), name),
          Check(kRootExists, IsDir(stat, l.definition->root), l.definition->root)};
}

std::vector<model::PreflightCheck> PreflightChecks(std::string_view action, const std::string& id, const Value& args,
                                              Kernel& kernel, DefinitionStore& store, const StatFunc& stat) {
  // The one check is whether the kernel list can be read; with an empty subject its message has no
  // parameter.
  if (action == "list") return Only(Check(kKernelRead, kernel.List().ok(), ""));
  if (action == "get") {
    if (id.empty()) return Only(Check(kIdGiven, false, ""));
    auto running = RunningName(kernel, id);
    if (!running) return Only(Check(kKernelRead, false, id));
    // "get" asks the kernel alone; the store is not read.
    return Only(Check(kRunning, !running->empty(), id));
  }
  if (action == "start" || action == "stop" || action == "delete") {
    if (id.empty()) return Only(Check(kIdGiven, false, ""));
    return LifecycleChecks(action, id, kernel, store, stat);
  }
  if (action == "create") {
    std::vector<model::PreflightCheck> checks = CreateChecks(args, kernel, store, stat);
    // The args are decoded a second time; id_matches is added only when it fails, and only if the
    // spec decodes.
    if (!id.empty()) {
      auto definition = DefinitionFromArgs(args);
      if (definition && definition->name != id) checks.push_back(Check(kIdMatches, false, id));
    }
    return checks;
  }
  if (action == "update") return UpdateChecks(args, kernel, store, stat);
  // Any other action yields one failed check that names it.
  return Only(Check(kActionKnown, false, std::string(action)));
}

Value PreflightSchema() {
  Value schema = agentsvc::PreflightSchema("jail", {"list", "get", "create", "update", "start", "stop", "delete"});
  // Adds "args" under the "properties" member; a schema without that member is returned unchanged.
  for (auto& m : schema.members()) {
    if (m.first != "properties") continue;
    Value args = Value::Table();
    args.Set("type", "object");
    args.Set("description", "For create: the arguments you will pass to jail.create, checked here first.");
    m.second.Set("args", std::move(args));
  }
  return schema;
}

mcp::ToolHandler JailPreflightHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                      agentsvc::Runtime& rt, StatFunc stat) {
  // The runtime is captured by reference, so it must outlive the handler; the kernel and store are
  // shared.
  return [&rt, kernel = std::move(kernel), store = std::move(store),
          stat = std::move(stat)](const Value& args) -> base::Result<Value> {
    auto a = DecodeArgs(args);
    // Only a decoding failure makes the call fail; failed checks are still a successful answer.
    if (!a) return base::Wrapf(a.error(), "jail.preflight");
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    std::vector<model::PreflightCheck> checks = PreflightChecks(a->action, a->id, a->args, *kernel, *store, stat);
    v.Set("preflight", model::GatherPreflight(std::move(checks), rt.clock().now_ms()).ToJson());
    return v;
  };
}

}  // namespace tarnwick::jailsvc
