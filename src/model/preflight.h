// The preflight verdict: a go/no-go answer folded from a list of named
// checks. Nothing is probed here; the verdict is made only from the checks
// handed in. Plain values; Gather keeps no state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/i18n.h"
#include "model/types.h"

namespace tarnwick::preflight {

// Status texts of a check. Compared exactly: "fail" or "Warn" count as
// passing.
inline constexpr char kPass[] = "PASS";
inline constexpr char kWarn[] = "WARN";
inline constexpr char kFail[] = "FAIL";

// How long a verdict may be trusted, in milliseconds.
inline constexpr int64_t kTTLMs = 30000;

// One named check as a producer reports it.
struct Check {
  std::string id;
  std::string status;  // kPass, kWarn or kFail
  i18n::Message message;

  base::json::Value ToJson() const;  // {"id","status","message"}
};

// A failed check as the verdict lists it.
struct Blocker {
  std::string id;
  i18n::Message message;
  std::optional<i18n::Message> detail;
  std::optional<i18n::Message> remediation;

  // "detail" and "remediation" are left out when absent.
  base::json::Value ToJson() const;
};

// A check that passed with a reservation.
struct Warning {
  std::string id;
  i18n::Message message;
  std::string impact;

  // "impact" is left out when empty.
  base::json::Value ToJson() const;
};

// The verdict.
struct Result {
  bool viable = true;
  std::vector<Blocker> blockers;
  std::vector<Warning> warnings;
  std::vector<Check> checks;
  int64_t ttl_ms = kTTLMs;
  types::EpochMs fetched_at = 0;

  // Every key always written, the lists as [] when empty.
  base::json::Value ToJson() const;
};

// Folds `checks` into a verdict made now: each "FAIL" adds a blocker and
// makes the verdict not viable, each "WARN" adds a warning, and every check
// is listed under "checks" in the given order.
Result Gather(std::vector<Check> checks);

}  // namespace tarnwick::preflight
