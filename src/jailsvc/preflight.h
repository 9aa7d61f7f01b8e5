// The advisory preflight checks: what would stand in the way of one jail
// action now. They only read the kernel's jail list, the definition store
// and the status of a jail root; they take no lock (the lifecycle lock
// included), change nothing, and no action depends on them. A check that
// cannot be made (a kernel or store read that fails) fails, and the list
// stops there. The check builder and the directory test also serve the
// import checks.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/result.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"
#include "model/preflight.h"

namespace tarnwick::jailsvc {

inline constexpr char kPreflightHelp[] =
    "Preflight check before a jail lifecycle action (Tarnwick Rule #8).\n\nPick action from the enum (what you plan "
    "to do next) and set id to the target jail; for create, pass the create arguments as args. Answers viable true "
    "or false with the checks made: start needs the jail defined here, not running, and its root on disk; stop "
    "needs it running (and a readable definition store, for its mounts); delete needs it defined or running; "
    "create needs a valid spec, a free name and an existing root. A check that could not be made fails.";

// The status of a path, symbolic links followed.
using StatFunc = std::function<base::Result<struct stat>(const std::string& path)>;
// stat(2) of the host.
base::Result<struct stat> HostStat(const std::string& path);

// A check named `id`: PASS when `pass`, else FAIL; its message has the key
// `id` and, when `subject` is not empty, the one parameter "subject".
model::PreflightCheck Check(const std::string& id, bool pass, const std::string& subject);

// Whether `path`'s status can be read and it is a directory.
bool IsDir(const StatFunc& stat, const std::string& path);

// The ordered checks of `action` ("list", "get", "create", "update",
// "start", "stop" or "delete", compared exactly) for the jail `id`, with the
// create or update arguments `args` (null when none were given).
std::vector<model::PreflightCheck> PreflightChecks(std::string_view action, const std::string& id,
                                                   const base::json::Value& args, Kernel& kernel,
                                                   DefinitionStore& store, const StatFunc& stat);
std::vector<model::PreflightCheck> LifecycleChecks(std::string_view action, const std::string& id, Kernel& kernel,
                                              DefinitionStore& store, const StatFunc& stat);
std::vector<model::PreflightCheck> CreateChecks(const base::json::Value& args, Kernel& kernel, DefinitionStore& store,
                                           const StatFunc& stat);
std::vector<model::PreflightCheck> UpdateChecks(const base::json::Value& args, Kernel& kernel, DefinitionStore& store,
                                           const StatFunc& stat);

// The input schema of "jail.preflight".
base::json::Value PreflightSchema();

// "jail.preflight": {"agent", "preflight"}; fails only on arguments that do
// not decode ("jail.preflight: <decoder's error>").
mcp::ToolHandler JailPreflightHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                      agentsvc::Runtime& rt, StatFunc stat = HostStat);

}  // namespace tarnwick::jailsvc
