// Registration of the jail tools: creates what they share for the life of
// the process (the definition store, the kernel adapter, the shared id
// schema) and registers every tool in a fixed order, once, before the
// protocol server exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "base/json.h"
#include "jailsvc/kernel.h"
#include "jailsvc/spec_store.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

// Where definitions live when TARNWICK_JAIL_DATA is unset or empty.
inline constexpr char kDefaultJailDataDir[] = "/var/db/tarnwick/jail";

// What the entry point hands over besides the runtime and the registry.
struct RegisterOptions {
  // The kernel adapter every tool shares; a HostKernel when null.
  std::shared_ptr<Kernel> kernel;
  // The environment; the process's when empty.
  std::function<std::string(const char*)> getenv;
};

// The store directory: TARNWICK_JAIL_DATA as it is when set and not empty,
// else the default. Not cleaned or checked.
std::string JailDataDir(const std::function<std::string(const char*)>& getenv);

// The objects every jail tool is built over.
struct Shared {
  agentsvc::Runtime& rt;
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<SpecStore> store;
  base::json::Value id_schema;
};

// Registers the jail tools; touches neither the disk nor the kernel, and
// cannot fail.
base::Error RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry, RegisterOptions opts = {});

}  // namespace tarnwick::jailsvc
