#include "model/resource.h"

namespace tarnwick::resource {

namespace json = base::json;

std::string Ref::String() const { return kind + ":" + id; }

json::Value Ref::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("kind", kind);
  v.Set("id", id);
  return v;
}

}  // namespace tarnwick::resource
