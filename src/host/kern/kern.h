// Kernel readers: every prison the kernel holds, dying ones included, the
// number of processes in each jail, and the host's boot time.
//
// Both read through the platform's libjail and sysctl calls and keep no
// state between calls; concurrent calls each use their own parameter set and
// buffers. Nothing is logged; the caller decides what a failure means.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/jail.h"
#include "platform/sysctl.h"
#include "model/kernel_jail.h"

namespace tarnwick::host::kern {

// Process counts by jail id; jail id 0 counts the host's own processes. A
// jail id has an entry only when at least one process belongs to it.
using ProcessCountMap = std::map<int, int>;

// Every prison in ascending jail id order, dying ones included. A kernel
// without IPv4 jail support gives empty address lists. Fails with
// "libjail: %s", "jail_get: %s", or "jail_get answered jid %d after %d: the
// list would not end" when the kernel repeats or goes back.
base::Result<std::vector<model::KernelJail>> Prisons(platform::Jails& jails);

// Processes per jail from the kern.proc.proc table; a table that grows
// between the size query and the read is read again, up to 8 attempts.
// Fails with "sysctl kern.proc.proc: <system text>", or with the record-size
// message when the kernel's kinfo_proc is not the size built against.
base::Result<ProcessCountMap> ProcessCounts(platform::Sysctl& sysctl);

// When this boot of the host began (kern.boottime), which tells one boot
// from the next. Fails with "sysctl kern.boottime: <system text>".
base::Result<platform::FbTimeval> BootTime(platform::Sysctl& sysctl);

// ---- for tests ----
namespace detail {

// "%s: %w" of the operation and the system error `code`, wrapping it.
base::Error ErrnoError(std::string_view op, int code);

// The bytes up to the first NUL, or all of them.
std::string CString(std::span<const char> bytes);

// Each jail id's entry incremented once per occurrence.
ProcessCountMap CountByJID(std::span<const int32_t> jids);

}  // namespace detail

}  // namespace tarnwick::host::kern
