// The import tools: "jail.import.list" names the jails another manager
// defines on this host, "jail.import.plan" shows what one would become and
// whether it can be imported now (a dry run), and "jail.import.apply"
// stores that definition so this agent owns the jail from then on.
//
// Only apply changes anything: it holds the lifecycle lock across planning
// (afresh, from the manager's files), the import checks and the one store
// write, so no other changing jail tool runs in between; a refused or failed
// apply leaves the store and the host as they were. It never starts the
// jail and never touches the other manager's files. The list and plan tools
// take no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "importer/plan.h"
#include "jailsvc/kernel.h"
#include "jailsvc/preflight.h"
#include "jailsvc/definition_store.h"
#include "mcp/registry.h"
#include "platform/platform.h"
#include "model/preflight.h"

namespace tarnwick::jailsvc {

inline constexpr char kImportListHelp[] =
    "List the jails another manager defines on this host, which can be imported. Read-only.";
inline constexpr char kImportPlanHelp[] =
    "Dry run of importing one jail: the native definition it would become, every setting it would NOT carry over "
    "(redo those by hand), what to do outside this agent afterwards, and whether it can be applied now. Changes "
    "nothing.";
inline constexpr char kImportApplyHelp[] =
    "Import one jail: write the native definition from jail.import.plan, so this agent owns it from now on. It "
    "must not be running (stop it first) and its name must be free here. Nothing is started, and the other "
    "manager's files are left untouched.";

// The import sources by name; built once, at registration, and only read
// afterwards.
using ImportSources = std::map<std::string, std::shared_ptr<importer::Source>>;

// The host's sources: "bastille" over /usr/local/bastille/jails, its parser
// run through the read-only jail(8) runner and stopped past the export limit.
// Files and programs are the platform's.
ImportSources HostImportSources(const platform::Platform& platform);

// jail(8)'s parser through the read-only runner, asking it for the
// importer's smaller bound on the output (the child is stopped at the first
// byte past it).
base::Result<std::string> RunBoundedParser(platform::Programs& programs, const base::SteadyClock& steady,
                                           const base::ProcessRunner& run, const std::string& program,
                                           const std::vector<std::string>& args);

struct ImportRequest {
  importer::Source* source = nullptr;
  std::string name;
};

// The source and jail name of the raw arguments; `need_name` makes an empty
// name an error. Errors: "jail import: <decoder's error>", "jail import:
// source %q is not one of: %s", "jail import: name the jail to import".
base::Result<ImportRequest> ReadImportArgs(const base::json::Value& args, const ImportSources& sources,
                                           bool need_name);

// The plan of the named jail, or "jail import: %s %q: <source's error>".
base::Result<importer::Plan> PlanFor(const base::json::Value& args, const ImportSources& sources);

// Whether the plan's definition can be stored now: not running, its name
// free here and its root a directory; a kernel or store read that fails is
// the one failing check. The verdict is dated `now`.
model::PreflightResult ImportChecks(Kernel& kernel, DefinitionStore& store, const StatFunc& stat,
                                    const importer::Plan& plan, model::EpochMs now);

mcp::ToolHandler JailImportListHandler(std::shared_ptr<const ImportSources> sources, agentsvc::Runtime& rt);
mcp::ToolHandler JailImportPlanHandler(std::shared_ptr<const ImportSources> sources, std::shared_ptr<Kernel> kernel,
                                       std::shared_ptr<DefinitionStore> store, StatFunc stat, agentsvc::Runtime& rt);
mcp::ToolHandler JailImportApplyHandler(std::shared_ptr<const ImportSources> sources, std::shared_ptr<Kernel> kernel,
                                        std::shared_ptr<DefinitionStore> store, StatFunc stat, agentsvc::Runtime& rt);

// The three input schemas: the list tool's needs "source", the others
// "source" and "name".
base::json::Value ImportSchema(const ImportSources& sources, bool with_name);

// Registers the three tools, in order, over the host's sources (through
// `platform`) and stat.
void RegisterImport(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                    std::shared_ptr<DefinitionStore> store, const platform::Platform& platform);
// As RegisterImport, over the given sources and file-status function.
void RegisterImportWith(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                        std::shared_ptr<DefinitionStore> store, ImportSources sources, StatFunc stat);

}  // namespace tarnwick::jailsvc
