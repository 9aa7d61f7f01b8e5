/*
 * Builds the health report of a service and turns it into JSON. HealthyReport fills the "ok" case;
 * ToJson always writes status, service and checkedAt, and writes hostId, version and details only
 * when they are non-empty.
 */
#include "agent/health.h"

#include <utility>

namespace tarnwick::agent {

HealthReport HealthyReport(std::string service, std::string version, std::string now_rfc3339) {
  HealthReport r;
  r.status = "ok";
  r.service = std::move(service);
  r.version = std::move(version);
  r.checked_at = std::move(now_rfc3339);
  return r;
}

base::json::Value HealthReport::ToJson() const {
  using base::json::Value;
  Value v = Value::Object();
  v.Set("status", status);
  v.Set("service", service);
  v.SetIf(!host_id.empty(), "hostId", host_id);
  v.SetIf(!version.empty(), "version", version);
  v.Set("checkedAt", checked_at);
  if (!details.empty()) v.Set("details", Value::TableOf(details));
  return v;
}

}  // namespace tarnwick::agent
