// Helpers for tool handlers: the single "id" argument of the id-taking
// tools, and the task record the lifecycle tools answer with.
//
// Decoding errors are the JSON decoder's own texts, handed back unchanged so
// that handlers can pass them to the tool's caller as they are.
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "model/task.h"

namespace tarnwick::agentsvc {

// The "id" argument of a tool whose only argument is an id, read from the
// tool's arguments by the record rules (null reads as {}). Fails with the
// decoder's error, or with "id required" when the id is missing, null or
// empty. The id is not trimmed: a blank is accepted.
base::Result<std::string> RequireID(const base::json::Value& args);

// A new task in status "accepted" with a fresh identifier of `now` and
// `random`, the given action and note, started `now`; every other field
// empty.
model::Task AcceptedTask(std::string action, std::string note, model::EpochMs now,
                         const base::RandomSource& random);

}  // namespace tarnwick::agentsvc
