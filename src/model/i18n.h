// Machine-readable messages: a key naming the message and named text
// parameters to fill into it. The preflight checks use the key as the
// check's identifier. Plain values, copied freely.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/json.h"

namespace tarnwick::model {

// Names a message. Its text form is the text itself.
using MessageKey = std::string;

struct Message {
  // Named values; an empty map stands for "no parameters". Written sorted by
  // name.
  using Params = std::map<std::string, std::string>;

  Message() = default;
  explicit Message(MessageKey k, Params p = {}) : key(std::move(k)), params(std::move(p)) {}

  MessageKey key;
  Params params;

  // Sets the parameter `name` to `value` and returns the message, so that
  // parameters chain onto a freshly built one:
  //   model::Message{"preflight.zfs"}.P("pool", "zroot").P("state", "ok")
  Message& P(std::string name, std::string value) &;
  Message P(std::string name, std::string value) &&;

  // {"key": ..., "params": {...}}; "params" is left out when there is none.
  base::json::Value ToJson() const;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace tarnwick::model
