// The health report of "agent.health".
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace tarnwick::health {

using Status = std::string;

struct Report {
  Status status;
  std::string service;
  std::string host_id;
  std::string version;
  std::string checked_at;  // RFC 3339 UTC
  std::map<std::string, std::string> details;

  base::json::Value ToJson() const;
};

// Status "ok" for the service and version, checked at `now_rfc3339`.
Report OK(std::string service, std::string version, std::string now_rfc3339);

}  // namespace tarnwick::health
