/*
 * Writes a task record as JSON, always with id, action, status and target, and every other key
 * only when it is set.
 */
#include "model/task.h"

namespace tarnwick::model {

namespace json = base::json;

json::Value Task::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("id", id);
  v.SetIf(!name.empty(), "name", name);
  v.Set("action", action);
  v.Set("status", status);
  // Zero counts as unset, so a task at exactly 0 percent or 0 ms has no such key.
  v.SetIf(progress_percent != 0, "progressPercent", progress_percent);
  v.Set("target", target.ToJson());
  v.SetIf(started_at != 0, "startedEpochMs", started_at);
  v.SetIf(finished_at != 0, "finishedEpochMs", finished_at);
  v.SetIf(!actor.empty(), "actor", actor);
  v.SetIf(!note.empty(), "note", note);
  v.SetIf(!error_code.empty(), "errorCode", error_code);
  v.SetIf(!error_message.empty(), "errorMessage", error_message);
  return v;
}

}  // namespace tarnwick::model
