// The change feed as a tool: "jail.watch", a long-poll over the process's
// event ring, fed by the kernel watcher on its own supervised thread.
//
// RegisterWatch is the first registration of the jail tools, so the watcher
// starts while the service is still starting, before the server listens.
// The ring and the watcher's status live as long as the process; the
// watcher's thread until the runtime stops (Runtime::Stop), which ends and
// joins it.
//
// Threading: a call holds no thread while it waits. It starts its wait on
// the ring and returns; a new event, the watcher leaving the running state,
// the end of its wait time or its client going away ends the wait at once,
// and the answer is written on one of the watch workers (or on the call's
// own thread when there was nothing to wait for).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/result.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"
#include "watch/kernel.h"
#include "watch/ring.h"
#include "watch/supervisor.h"

namespace tarnwick::jailsvc {

// The tool's description and input schema.
extern const char kWatchDescription[];
base::json::Value WatchSchema();

// The arguments of "jail.watch".
struct WatchArgs {
  std::string cursor;            // "cursor": empty on the first call
  std::optional<int64_t> wait_ms;  // "waitMs": absent or null means the longest wait

  static base::Error Decode(const base::json::Value& v, WatchArgs& out);
};

// The watcher's list of jails to watch: the ids above 0 of the running
// jails, in the kernel adapter's order.
std::function<base::Result<std::vector<int64_t>>()> JIDsFrom(std::shared_ptr<Kernel> kernel);

// The handler of "jail.watch" over a running watcher's status and ring, a
// tool that answers later. It answers {"agent", "cursor", "events",
// "resync"}.
mcp::DeferredToolHandler JailWatchHandler(std::shared_ptr<watch::WatcherStatus> status,
                                          std::shared_ptr<watch::Ring> ring, agentsvc::Runtime& rt);

// Creates the ring, starts the watcher over `kernel` and `kqueue` (the
// platform's, never null) and registers "jail.watch". `rt` must outlive the
// registry's use of the tool; `kernel` is kept by the watcher, and `kqueue`
// used by it, until the runtime stops.
// `wall` stamps the events that come without a time.
void RegisterWatch(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                   platform::Kqueue* kqueue, base::Clock wall);

}  // namespace tarnwick::jailsvc
