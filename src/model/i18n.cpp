/*
 * Builds a message's named parameters and writes the message as a JSON object.
 */
#include "model/i18n.h"

#include <utility>

namespace tarnwick::model {

namespace json = base::json;

Message& Message::P(std::string name, std::string value) & {
  // An earlier value under the same name is replaced; the rvalue overload moves the message out,
  // so a chain on a temporary yields a value.
  params.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Message Message::P(std::string name, std::string value) && {
  params.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

json::Value Message::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("key", key);
  if (!params.empty()) v.Set("params", json::Value::TableOf(params));
  return v;
}

}  // namespace tarnwick::model
