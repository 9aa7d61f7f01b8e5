// The agent's own DNS stub resolver (c-ares): reads /etc/hosts and
// /etc/resolv.conf itself, never the C library's resolver, and gives up at a
// deadline, set on and measured by `steady`. A name that does not exist wraps
// ErrNoSuchHost(), so callers can tell it apart from a resolver that failed.
#pragma once

#include <string>
#include <vector>

#include "agent/identity.h"
#include "base/result.h"
#include "base/time.h"

namespace tarnwick::agent {

base::Result<std::vector<std::string>> LookupHost(const base::SteadyClock& steady, Deadline deadline,
                                                  const std::string& name);

}  // namespace tarnwick::agent
