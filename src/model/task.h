// The record of a lifecycle action (a jail started, stopped, created or
// deleted), as the lifecycle tools answer with it.
#pragma once

#include <string>

#include "base/json.h"
#include "model/resource.h"
#include "model/types.h"

namespace tarnwick::model {

// State of a task; the system produces only "accepted".
using TaskStatus = std::string;
inline constexpr char kTaskAccepted[] = "accepted";

struct Task {
  std::string id;
  std::string name;
  std::string action;
  TaskStatus status;
  double progress_percent = 0;
  ResourceRef target;
  EpochMs started_at = 0;
  EpochMs finished_at = 0;
  std::string actor;
  std::string note;
  std::string error_code;
  std::string error_message;

  // "id", "action", "status" and "target" always written (an unset target as
  // {"kind":"","id":""}), the rest only when not empty.
  base::json::Value ToJson() const;
};

}  // namespace tarnwick::model
