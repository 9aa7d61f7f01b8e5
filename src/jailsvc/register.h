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
#include "console/broker.h"
#include "console/shell.h"
#include "jailsvc/kernel.h"
#include "jailsvc/spec_store.h"
#include "mcp/registry.h"
#include "platform/kqueue.h"

namespace tarnwick::jailsvc {

// Where definitions live when TARNWICK_JAIL_DATA is unset or empty.
inline constexpr char kDefaultJailDataDir[] = "/var/db/tarnwick/jail";

// What the entry point hands over besides the runtime and the registry.
struct RegisterOptions {
  // The kernel adapter every tool shares; a HostKernel when null.
  std::shared_ptr<Kernel> kernel;
  // The environment; the process's when empty.
  std::function<std::string(const char*)> getenv;
  // The console broker "jail.console.attach" hands out links to; without
  // one the tool answers that there is no console.
  std::shared_ptr<console::Broker> console;
  // Starts the consoles' shells; the system's login shell when empty.
  console::Shell console_shell;
  // The kernel event queues the change watcher uses; the platform's when
  // null. Must live as long as the process (the watcher does).
  platform::Kqueue* kqueue = nullptr;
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
  std::shared_ptr<console::Broker> console = nullptr;
  console::Shell console_shell = nullptr;
};

// Registers the jail tools and starts the change watcher's thread (which
// reads the kernel on its own); registration itself touches neither the
// disk nor the kernel, and cannot fail.
base::Error RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry, RegisterOptions opts = {});

}  // namespace tarnwick::jailsvc
