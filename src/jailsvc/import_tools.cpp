/*
 * Registers the jail import tools (list, plan and apply) over one shared, read-only map of named
 * sources. Each handler decodes "source" and "name" and finds the source; plan and apply then ask
 * it for a plan and run preflight checks against the kernel, the definition store and the file
 * system. Plan only reports the verdict. Apply holds the lifecycle mutex through planning,
 * checking and writing, refuses a plan that is not viable, and removes whatever a failed write
 * left. On the host the only source is bastille, whose programs run through a runner that bounds
 * their output.
 */
#include "jailsvc/import_tools.h"

#include <mutex>
#include <vector>

#include "agentsvc/schema.h"
#include "base/process.h"
#include "base/text.h"
#include "importer/bastille.h"
#include "jailsvc/lifecycle_lock.h"
#include "jailsvc/read_only.h"
#include "jailsvc/running.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;

struct ImportArgs {
  std::string source;
  std::string name;

  // Reads both fields from the object; the result is the reader's error, if it recorded one.
  static base::Error Decode(const Value& v, ImportArgs& out) {
    base::json::ObjectReader r(v);
    r.Text("source", out.source);
    r.Text("name", out.name);
    return r.error();
  }
};

std::vector<std::string> SourceNames(const ImportSources& sources) {
  std::vector<std::string> names;
  for (const auto& [name, _] : sources) names.push_back(name);  // a std::map is sorted by bytes
  return names;
}

// Empty when the message has no "subject" parameter, which gives a blocker text ending in "()".
std::string SubjectOf(const model::Message& m) {
  auto it = m.params.find("subject");
  return it == m.params.end() ? "" : it->second;
}

Value ChecksJson(const std::vector<model::PreflightCheck>& checks) {
  Value list = Value::Array();
  for (const model::PreflightCheck& c : checks) list.Push(c.ToJson());
  return list;
}

}  // namespace

// Output is bounded at importer::kMaxExportBytes by RunReadOnlyWith; the programs, clock and
// runner are passed in, so tests can replace them.
base::Result<std::string> RunBoundedParser(platform::Programs& programs, const base::SteadyClock& steady,
                                           const base::ProcessRunner& run, const std::string& program,
                                           const std::vector<std::string>& args) {
  return RunReadOnlyWith(programs, steady, run, program, args, importer::kMaxExportBytes);
}

ImportSources HostImportSources(const platform::Platform& platform) {
  platform::Programs* programs = platform.programs;
  // The lambda captures the programs pointer and the steady clock by value, so platform.programs
  // must outlive the bastille source.
  auto bastille = std::make_shared<importer::Bastille>(importer::Bastille::Host(
      *platform.files, [programs, steady = platform.time.steady](const std::string& program,
                                                                 const std::vector<std::string>& args) {
        return RunBoundedParser(*programs, steady, base::RunProcess, program, args);
      }));
  return {{"bastille", std::move(bastille)}};
}

// The list tool passes need_name false, while plan and apply require a name. An unknown source is
// refused with every known name joined by ", ". The request's source pointer points into
// `sources`, which must outlive the request.
base::Result<ImportRequest> ReadImportArgs(const Value& args, const ImportSources& sources, bool need_name) {
  ImportArgs a;
  if (base::Error err = ImportArgs::Decode(args, a)) return base::Wrapf(err, "jail import");
  auto it = sources.find(a.source);
  if (it == sources.end()) {
    return base::Errorf("jail import: source {} is not one of: {}", base::Quote(a.source),
                        base::Join(SourceNames(sources), ", "));
  }
  if (need_name && a.name.empty()) return base::Errorf("jail import: name the jail to import");
  return ImportRequest{it->second.get(), std::move(a.name)};
}

base::Result<importer::Plan> PlanFor(const Value& args, const ImportSources& sources) {
  auto req = ReadImportArgs(args, sources, true);
  if (!req) return req.error();
  auto plan = req->source->Plan(req->name);
  // A plan failure is wrapped with the source's own name and the quoted jail name.
  if (!plan) return base::Wrapf(plan.error(), "jail import: {} {}", req->source->Name(), base::Quote(req->name));
  return plan;
}

// If the kernel or the store cannot be read, the verdict holds only that one check, passed false.
// Otherwise it holds three checks: no running jail has the name, no stored definition has it, and
// the planned root is a directory.
model::PreflightResult ImportChecks(Kernel& kernel, DefinitionStore& store, const StatFunc& stat,
                                    const importer::Plan& plan, model::EpochMs now) {
  const std::string& name = plan.definition.name;
  auto running = RunningName(kernel, name);
  if (!running) return model::GatherPreflight({Check("jail.kernel_read", false, name)}, now);
  auto stored = store.Get(name);
  if (!stored) return model::GatherPreflight({Check("jail.store_read", false, name)}, now);
  return model::GatherPreflight({Check("jail.not_running", running->empty(), name),
                            Check("jail.name_free", !stored->has_value(), name),
                            Check("jail.root_exists", IsDir(stat, plan.definition.root), plan.definition.root)},
                           now);
}

mcp::ToolHandler JailImportListHandler(std::shared_ptr<const ImportSources> sources, agentsvc::Runtime& rt) {
  return [sources = std::move(sources), &rt](const Value& args) -> base::Result<Value> {
    // Listing needs only the source, so no name is required.
    auto req = ReadImportArgs(args, *sources, false);
    if (!req) return req.error();
    auto jails = req->source->List();
    if (!jails) return base::Wrapf(jails.error(), "jail import: {}", req->source->Name());
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    v.Set("jails", Value::StringArray(*jails));
    v.Set("source", req->source->Name());
    return v;
  };
}

mcp::ToolHandler JailImportPlanHandler(std::shared_ptr<const ImportSources> sources, std::shared_ptr<Kernel> kernel,
                                       std::shared_ptr<DefinitionStore> store, StatFunc stat, agentsvc::Runtime& rt) {
  return [sources = std::move(sources), kernel = std::move(kernel), store = std::move(store), stat = std::move(stat),
          &rt](const Value& args) -> base::Result<Value> {
    auto plan = PlanFor(args, *sources);
    if (!plan) return plan.error();
    // Plan runs these checks without the lifecycle lock, so its verdict describes the moment of
    // the call; apply checks again under the lock.
    model::PreflightResult verdict = ImportChecks(*kernel, *store, stat, *plan, rt.clock().now_ms());
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    v.Set("checks", ChecksJson(verdict.checks));
    v.Set("plan", plan->ToJson());
    v.Set("viable", verdict.viable);
    return v;
  };
}

mcp::ToolHandler JailImportApplyHandler(std::shared_ptr<const ImportSources> sources, std::shared_ptr<Kernel> kernel,
                                        std::shared_ptr<DefinitionStore> store, StatFunc stat, agentsvc::Runtime& rt) {
  return [sources = std::move(sources), kernel = std::move(kernel), store = std::move(store), stat = std::move(stat),
          &rt](const Value& args) -> base::Result<Value> {
    // Held across planning, checking and storing: no other changing jail
    // tool can start the jail or take its name in between.
    std::lock_guard lock(LifecycleMutex());
    auto plan = PlanFor(args, *sources);
    if (!plan) return plan.error();
    const std::string& name = plan->definition.name;
    model::PreflightResult verdict = ImportChecks(*kernel, *store, stat, *plan, rt.clock().now_ms());
    if (!verdict.viable) {
      // Each blocker becomes "ID (SUBJECT)", and the blockers are joined by "; " into the refusal.
      std::vector<std::string> blockers;
      for (const model::PreflightBlocker& b : verdict.blockers) {
        blockers.push_back(b.id + " (" + SubjectOf(b.message) + ")");
      }
      return base::Errorf("jail import of {} refused: {}", base::Quote(name), base::Join(blockers, "; "));
    }
    if (base::Error err = store->Put(plan->definition)) {
      // The name was free (checked under the lock), so whatever a failed
      // write left under it (a file renamed into place whose directory
      // could not be flushed) is this write's: a failed import stores
      // nothing.
      (void)store->Delete(name);
      return base::Wrapf(err, "jail import of {}", base::Quote(name));
    }
    Value v = Value::Table();
    v.Set("agent", rt.ID().ToJson());
    v.Set("imported", true);
    v.Set("plan", plan->ToJson());
    return v;
  };
}

// Without a name (the list tool) only "source" is required; the source enum lists the map's keys
// in their sorted order.
Value ImportSchema(const ImportSources& sources, bool with_name) {
  Value props = Value::Table();
  props.Set("source", agentsvc::PropEnum("The manager whose jail you are importing.", SourceNames(sources)));
  std::vector<std::string> required = {"source"};
  if (with_name) {
    props.Set("name", agentsvc::PropString("The jail's name in that manager."));
    required.push_back("name");
  }
  return agentsvc::ObjectSchema(std::move(props), required);
}

void RegisterImportWith(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                        std::shared_ptr<DefinitionStore> store, ImportSources sources, StatFunc stat) {
  // One immutable copy of the sources is shared by all three handlers; plan and apply also share
  // the kernel, the store and the stat function.
  auto shared = std::make_shared<const ImportSources>(std::move(sources));
  registry.Register("jail.import.list", kImportListHelp, ImportSchema(*shared, false),
                    JailImportListHandler(shared, rt));
  registry.Register("jail.import.plan", kImportPlanHelp, ImportSchema(*shared, true),
                    JailImportPlanHandler(shared, kernel, store, stat, rt));
  registry.Register("jail.import.apply", kImportApplyHelp, ImportSchema(*shared, true),
                    JailImportApplyHandler(shared, kernel, store, stat, rt));
}

void RegisterImport(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                    std::shared_ptr<DefinitionStore> store, const platform::Platform& platform) {
  // On the host, bastille is the only source and HostStat answers the root check.
  RegisterImportWith(rt, registry, std::move(kernel), std::move(store), HostImportSources(platform), HostStat);
}

}  // namespace tarnwick::jailsvc
