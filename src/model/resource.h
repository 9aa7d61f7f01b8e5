// A typed reference to one managed thing ("tool" jail.start, "jail" web01),
// used in task records and audit entries. Plain values, copied freely.
#pragma once

#include <string>

#include "base/json.h"

namespace tarnwick::model {

// Kind of a managed thing, such as "tool" or "jail". Its text form is the
// text itself.
using ResourceKind = std::string;
// Identifier of a managed thing. Its text form is the text itself.
using ResourceID = std::string;

struct ResourceRef {
  ResourceKind kind;
  ResourceID id;

  // "kind:id"; a reference with both parts empty reads ":".
  std::string String() const;
  // {"kind": ..., "id": ...}, both keys always written.
  base::json::Value ToJson() const;

  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

}  // namespace tarnwick::model
