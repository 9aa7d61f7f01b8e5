// What an import source offers: the names of the jails it can hand over and,
// for one of them, an import plan, the jail definition it would become with
// what could not be carried and what the operator must still do. Plans are
// plain values; a source is called from any thread and keeps no state
// between calls.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/jail_definition.h"

namespace tarnwick::importer {

struct Plan {
  std::string source;
  model::JailDefinition definition;
  std::vector<std::string> not_carried;  // settings left behind, in order
  std::vector<std::string> warnings;

  // {"source", "spec", "notCarried", "warnings"}, both lists always as
  // lists ([] when empty).
  base::json::Value ToJson() const;
};

class Source {
 public:
  virtual ~Source() = default;

  // The importable jails' names, sorted.
  virtual base::Result<std::vector<std::string>> List() = 0;
  virtual std::string Name() const = 0;
  // The plan for one jail; a failed plan has no partial result.
  virtual base::Result<importer::Plan> Plan(const std::string& name) = 0;
};

}  // namespace tarnwick::importer
