// "jail.state": the merged inventory of the host's jails, from this agent's
// definition store, /etc/jail.conf and /etc/jail.conf.d (exported by jail(8)'s
// own parser through the read-only runner) and the kernel, with each jail's
// root facts. Every call reads every source afresh; a source that cannot be
// read is a problem in the answer, never a failed call. Takes no lock of the
// jail service, so it answers while a lifecycle action runs.
#pragma once

#include <cstddef>
#include <memory>

#include "agent/documents.h"
#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/process.h"
#include "inventory/merge.h"
#include "jailsvc/kernel.h"
#include "jailsvc/spec_store.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

extern const char kStateHelp[];

// The most of jail(8)'s export of one file that is read; a larger export
// fails that file rather than be cut off mid-jail.
inline constexpr std::size_t kMaxExportBytes = 16 << 20;

// Answers with the inventory over the shared kernel adapter and store.
mcp::ToolHandler JailStateHandler(std::shared_ptr<Kernel> kernel, std::shared_ptr<SpecStore> store,
                                  agentsvc::Runtime& rt);

// The answer: the envelope's keys, then "problems" ([] when none) and
// "complete".
base::json::Value StateAnswer(const agent::InventoryEnvelope& envelope, const state::Inventory& inv);

// `run` with standard output kept to kMaxExportBytes; a run that wrote more
// fails and returns no output.
base::ProcessRunner BoundedRunner(base::ProcessRunner run, std::size_t max_bytes = kMaxExportBytes);

}  // namespace tarnwick::jailsvc
