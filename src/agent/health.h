// The health report of "agent.health".
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace tarnwick::agent {

using HealthStatus = std::string;

struct HealthReport {
  HealthStatus status;
  std::string service;
  std::string host_id;
  std::string version;
  std::string checked_at;  // RFC 3339 UTC
  std::map<std::string, std::string> details;

  base::json::Value ToJson() const;
};

// Status "ok" for the service and version, checked at `now_rfc3339`.
HealthReport HealthyReport(std::string service, std::string version, std::string now_rfc3339);

}  // namespace tarnwick::agent
