// Helpers for tool handlers: decoding raw JSON arguments into a record,
// the single "id" argument of the id-taking tools, and the task record the
// lifecycle tools answer with.
//
// Decoding errors are the JSON decoder's own texts, handed back unchanged so
// that handlers can pass them to the tool's caller as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "model/task.h"

namespace tarnwick::agentsvc {

namespace detail {
// The raw arguments as a parsed value; empty text or exactly "null" reads as
// {}.
base::Result<base::json::Value> ParseArgs(std::string_view raw);
}  // namespace detail

// Decodes raw tool arguments into `out` with T::Decode(const json::Value&,
// T&) and the usual record rules (exact key, then without regard to letter
// case; unknown keys ignored; the last of repeated keys wins; null leaves a
// field as it was). Empty arguments or exactly "null" decode as {}. Text
// that is not one complete JSON value, or not an object, and values of the
// wrong type are errors.
template <typename T>
base::Error DecodeArgs(std::string_view raw, T& out) {
  base::Result<base::json::Value> v = detail::ParseArgs(raw);
  if (!v) return v.error();
  return T::Decode(*v, out);
}

// The "id" argument of a tool whose only argument is an id. Fails with the
// decoder's error, or with "id required" when the id is missing, null or
// empty. The id is not trimmed: a blank is accepted.
base::Result<std::string> RequireID(std::string_view raw);

// A new task in status "accepted" with a fresh identifier, the given action
// and note, started now; every other field empty.
model::Task AcceptedTask(std::string action, std::string note);

}  // namespace tarnwick::agentsvc
