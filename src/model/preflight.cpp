/*
 * Writes the preflight records as JSON objects and folds a list of checks into one verdict.
 * GatherPreflight stamps the time, turns each failed check into a blocker and each warning check
 * into a warning, then moves the whole list into the result. PreflightResult::ToJson writes all
 * three lists through ListToJson.
 */
#include "model/preflight.h"

#include <utility>

namespace tarnwick::model {

namespace json = base::json;

json::Value PreflightCheck::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("id", id);
  v.Set("status", status);
  v.Set("message", message.ToJson());
  return v;
}

json::Value PreflightBlocker::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("id", id);
  v.Set("message", message.ToJson());
  if (detail) v.Set("detail", detail->ToJson());
  if (remediation) v.Set("remediation", remediation->ToJson());
  return v;
}

json::Value PreflightWarning::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("id", id);
  v.Set("message", message.ToJson());
  v.SetIf(!impact.empty(), "impact", impact);
  return v;
}

namespace {

// Works for any element type with a ToJson method; an empty vector gives [].
template <typename T>
json::Value ListToJson(const std::vector<T>& items) {
  json::Value list = json::Value::Array();
  for (const T& item : items) list.Push(item.ToJson());
  return list;
}

}  // namespace

json::Value PreflightResult::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("viable", viable);
  v.Set("blockers", ListToJson(blockers));
  v.Set("warnings", ListToJson(warnings));
  v.Set("checks", ListToJson(checks));
  v.Set("ttlMs", ttl_ms);
  v.Set("fetchedAt", fetched_at);
  return v;
}

PreflightResult GatherPreflight(std::vector<PreflightCheck> checks, EpochMs now) {
  PreflightResult r;
  r.fetched_at = now;
  // The status is compared exactly, so "fail" neither blocks nor warns but is still listed.
  // Example: FAIL, WARN, PASS gives viable false, one blocker, one warning and three checks.
  for (const PreflightCheck& c : checks) {
    if (c.status == kPreflightFail) {
      r.viable = false;
      // Blockers made here carry no detail or remediation, so their JSON has neither key.
      r.blockers.push_back(PreflightBlocker{c.id, c.message, std::nullopt, std::nullopt});
    } else if (c.status == kPreflightWarn) {
      r.warnings.push_back(PreflightWarning{c.id, c.message, {}});
    }
  }
  // The move comes after the loop, which still reads `checks`.
  r.checks = std::move(checks);
  return r;
}

}  // namespace tarnwick::model
