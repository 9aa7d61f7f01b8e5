/*
 * Writes a plan as a JSON object, with the definition under "spec" and both lists as string
 * arrays.
 */
#include "importer/plan.h"

namespace tarnwick::importer {

base::json::Value Plan::ToJson() const {
  base::json::Value v = base::json::Value::Object();
  v.Set("source", source);
  v.Set("spec", definition.ToJson());
  v.Set("notCarried", base::json::Value::StringArray(not_carried));
  v.Set("warnings", base::json::Value::StringArray(warnings));
  return v;
}

}  // namespace tarnwick::importer
