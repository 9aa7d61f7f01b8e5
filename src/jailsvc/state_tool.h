// "jail.state": the merged inventory of the host's jails, from this agent's
// definition store, /etc/jail.conf and /etc/jail.conf.d (exported by jail(8)'s
// own parser through the read-only runner, whose bound fails a file whose
// export is too large rather than cut it) and the kernel, with each jail's
// root facts. Every call reads every source afresh; a source that cannot be
// read is a problem in the answer, never a failed call. Takes no lock of the
// jail service, so it answers while a lifecycle action runs.
#pragma once

#include <memory>

#include "agent/documents.h"
#include "agentsvc/runtime.h"
#include "base/json.h"
#include "inventory/merge.h"
#include "jailsvc/kernel.h"
#include "jailsvc/definition_store.h"
#include "host/zfs/zfs.h"
#include "mcp/registry.h"
#include "platform/platform.h"

namespace tarnwick::jailsvc {

extern const char kStateHelp[];

// Answers with the inventory over the shared kernel adapter and store, with
// jail(8)'s parser run through the platform's programs and the roots read
// through its files and mounts, dataset sizes from `datasets` (the
// process's one lister). The platform's interfaces must outlive the handler.
mcp::ToolHandler JailStateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<DefinitionStore> store,
                                  agentsvc::Runtime& rt, const platform::Platform& platform,
                                  std::shared_ptr<host::zfs::Lister> datasets);

// The answer: the envelope's keys, then "problems" ([] when none) and
// "complete".
base::json::Value StateAnswer(const agent::InventoryEnvelope& envelope, const inventory::Inventory& inv);

}  // namespace tarnwick::jailsvc
