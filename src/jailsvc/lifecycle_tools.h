// The lifecycle tools: "jail.create" records a definition and starts the
// jail, "jail.start" starts a jail from its recorded definition, "jail.stop"
// stops a running jail and keeps its definition, "jail.delete" stops or
// tears down a jail and discards its definition.
//
// Each handler takes the lifecycle lock first and holds it until its answer
// or error is ready. The work is done when the answer is sent; the answer's
// task is "accepted" all the same. A failed start or stop command is not a
// failure: the tool succeeds with a "warning".
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

extern const char kCreateHelp[];
extern const char kStartHelp[];
extern const char kStopHelp[];
extern const char kDeleteHelp[];

mcp::ToolHandler JailCreateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt);
mcp::ToolHandler JailStartHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                  agentsvc::Runtime& rt);
mcp::ToolHandler JailStopHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                 agentsvc::Runtime& rt);
mcp::ToolHandler JailDeleteHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                   agentsvc::Runtime& rt);

// A failed start or stop command after a successful action becomes the
// warning (its full text); any other error stays the error.
struct Outcome {
  std::string warning;
  base::Error error;
};
Outcome CommandWarning(const base::Error& err);

// `answer` with "warning" set when `warning` is not empty.
base::json::Value WithWarning(base::json::Value answer, const std::string& warning);

// What a tool that records a definition (jail.create, jail.update) says
// when the jail must not be running and may be.
struct WhileRunning {
  // The text, of the quoted name, that wraps the cause when the kernel
  // cannot be read ("jail %q: could not tell whether it is running, so it
  // was not ...").
  fmt::format_string<std::string> unreadable;
  // The refusal, of the quoted name, when a jail of the definition's name
  // runs ("jail %q is running; ...").
  fmt::format_string<std::string> running;
  // The definition store: with a definition of the name stored, digits are
  // that jail's name, not another jail's id ("jail %q: the definition store
  // is unreadable: %w" when the store cannot tell). None: judged by the
  // kernel alone.
  DefinitionStore* store = nullptr;
};

// Refuses a decoded definition, as `words` say, while a jail of its name
// runs or when that cannot be told.
base::Error RefuseWhileRunning(Kernel& kernel, const model::JailDefinition& definition, const WhileRunning& words);

// Stops one running jail by its kernel name: from its definition when one is
// stored, else by removal from the kernel only. A file stored under this
// name that holds another jail, like a name no file can carry, is no
// definition of it.
base::Error StopJail(Kernel& kernel, DefinitionStore& store, const std::string& name);

// The teardown of a jail that is not running, before its definition goes:
// its recorded mounts, then its interface addresses. A definition stored
// under `id` that holds another jail tears nothing down: only the file goes.
base::Error ReleaseStopped(Kernel& kernel, DefinitionStore& store, const std::string& id);

}  // namespace tarnwick::jailsvc
