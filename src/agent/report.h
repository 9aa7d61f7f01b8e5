// The resource digest a service reports about what it manages, and the clock
// the agent's documents read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tarnwick::agent {

using EpochMs = int64_t;
using ServiceName = std::string;

// Counts and a few names per resource kind ("jail": 3, ["web", "db", "ns"]).
struct ResourceReport {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::vector<std::string>> samples;
  EpochMs reported_at_epoch_ms = 0;

  bool Empty() const { return counts.empty() && samples.empty() && reported_at_epoch_ms == 0; }
  base::json::Value ToJson() const;
};

// The clock of the documents: Unix milliseconds and RFC 3339 UTC text, read
// separately as the documents require. Replaceable in tests.
struct DocumentClock {
  std::function<EpochMs()> now_ms;
  std::function<std::string()> now_rfc3339;
};

// The documents' clock over the process's wall clock: milliseconds rounded
// down, and the time in UTC, RFC 3339 with up to nine fraction digits,
// trailing zeros dropped, "Z" as the zone.
DocumentClock DocumentClockOver(base::Clock wall);

}  // namespace tarnwick::agent
