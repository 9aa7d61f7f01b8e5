// Registration of the jail tools: creates what they share for the life of
// the process (the definition store, the kernel adapter, the shared id
// schema) and registers every tool in a fixed order, once, before the
// protocol server exists.
//
// Every tool's handler factory takes its parts in one order: what the tool
// alone reads (its import sources, its watcher's status and ring), the
// kernel adapter, the definition store, other seams, the runtime, and last
// any seam with a default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "base/json.h"
#include "console/broker.h"
#include "console/shell.h"
#include "host/zfs/zfs.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"
#include "platform/platform.h"

namespace tarnwick::jailsvc {

// Where definitions live when TARNWICK_JAIL_DATA is unset or empty.
inline constexpr char kDefaultJailDataDir[] = "/var/db/tarnwick/jail";

// What the entry point hands over besides the runtime and the registry.
struct RegisterOptions {
  // The platform every tool reaches the host through: the files and
  // programs of the import and state tools, the roots' mounts, the ZFS
  // datasets, the consoles' terminals, the change watcher's kernel event
  // queues and the clock. Its interfaces must live as long as the process
  // (the watcher does).
  platform::Platform platform;
  // The kernel adapter every tool shares; never null.
  std::shared_ptr<Kernel> kernel;
  // The definition store's directory (see JailDataDir).
  std::string data_dir;
  // The console broker "jail.console.attach" hands out links to; without
  // one the tool answers that there is no console.
  std::shared_ptr<console::Broker> console;
  // Starts the consoles' shells; the login shell over the platform's
  // terminals when empty.
  console::Shell console_shell;
};

// The store directory: `setting` (TARNWICK_JAIL_DATA as the entry point
// read it) as it is when not empty, else the default. Not cleaned or
// checked.
std::string JailDataDir(std::string_view setting);

// TARNWICK_JAIL_DATA (`setting`, as the entry point read it) judged at
// start, where a mistake can still stop the agent before it listens rather
// than fail every jail.create: the store's directory (JailDataDir), made
// absolute against the working directory `cwd` when relative (a log line
// says what it means then; an empty `cwd` leaves it relative). Refused, naming the variable, when something
// that is not a directory is there (reached through `files`); one that does
// not exist yet is made when a tool first writes.
base::Result<std::string> JudgeJailDataDir(std::string_view setting, std::string_view cwd, platform::Files& files);

// The file of the host book, beside the definitions in `data_dir` (its name
// ends in no ".json", so no listing takes it for one): a restarted agent
// still knows which mounts it made and which addresses it added.
std::string HostBookFile(std::string_view data_dir);
// The address book an earlier version of the agent kept there, which the
// host book takes over.
std::string AliasBookFile(std::string_view data_dir);

// The objects every jail tool is built over.
struct Shared {
  agentsvc::Runtime& rt;
  platform::Platform platform;
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<DefinitionStore> store;
  std::shared_ptr<host::zfs::Lister> datasets;
  base::json::Value id_schema;
  std::shared_ptr<console::Broker> console = nullptr;
  console::Shell console_shell = nullptr;
};

// Registers the jail tools and starts the change watcher's thread (which
// reads the kernel on its own); registration itself touches neither the
// disk nor the kernel, and cannot fail.
base::Error RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry, RegisterOptions opts);

}  // namespace tarnwick::jailsvc
