/*
 * Writes a resource reference as "kind:id" text, joined plainly, or as a two-key JSON object.
 */
#include "model/resource.h"

namespace tarnwick::model {

namespace json = base::json;

std::string ResourceRef::String() const { return kind + ":" + id; }

json::Value ResourceRef::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("kind", kind);
  v.Set("id", id);
  return v;
}

}  // namespace tarnwick::model
