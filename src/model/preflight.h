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

namespace tarnwick::model {

// Status texts of a check. Compared exactly: "fail" or "Warn" count as
// passing.
inline constexpr char kPreflightPass[] = "PASS";
inline constexpr char kPreflightWarn[] = "WARN";
inline constexpr char kPreflightFail[] = "FAIL";

// How long a verdict may be trusted, in milliseconds.
inline constexpr int64_t kPreflightTTLMs = 30000;

// One named check as a producer reports it.
struct PreflightCheck {
  std::string id;
  std::string status;  // kPass, kWarn or kFail
  Message message;

  base::json::Value ToJson() const;  // {"id","status","message"}
};

// A failed check as the verdict lists it.
struct PreflightBlocker {
  std::string id;
  Message message;
  std::optional<Message> detail;
  std::optional<Message> remediation;

  // "detail" and "remediation" are left out when absent.
  base::json::Value ToJson() const;
};

// A check that passed with a reservation.
struct PreflightWarning {
  std::string id;
  Message message;
  std::string impact;

  // "impact" is left out when empty.
  base::json::Value ToJson() const;
};

// The verdict.
struct PreflightResult {
  bool viable = true;
  std::vector<PreflightBlocker> blockers;
  std::vector<PreflightWarning> warnings;
  std::vector<PreflightCheck> checks;
  int64_t ttl_ms = kPreflightTTLMs;
  EpochMs fetched_at = 0;

  // Every key always written, the lists as [] when empty.
  base::json::Value ToJson() const;
};

// Folds `checks` into a verdict made at `now`: each "FAIL" adds a blocker
// and makes the verdict not viable, each "WARN" adds a warning, and every
// check is listed under "checks" in the given order.
PreflightResult GatherPreflight(std::vector<PreflightCheck> checks, EpochMs now);

}  // namespace tarnwick::model
