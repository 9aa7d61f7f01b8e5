// The definition store as the jail tools see it: four operations, so tools
// run against a replacement in tests. HostDefinitionStore forwards to the
// host-access layer's store of one JSON file per jail, which validates
// before it writes and serialises its own operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "host/jail/definition_store.h"
#include "model/jail_definition.h"

namespace tarnwick::jailsvc {

class DefinitionStore {
 public:
  virtual ~DefinitionStore() = default;

  // Deleting an absent definition succeeds.
  virtual base::Error Delete(const std::string& name) = 0;
  // The stored definition, or nullopt (no error) when there is none.
  virtual base::Result<std::optional<model::JailDefinition>> Get(const std::string& name) = 0;
  virtual base::Result<std::vector<model::JailDefinition>> List() = 0;
  // Writes or replaces the definition of its name.
  virtual base::Error Put(const model::JailDefinition& definition) = 0;
};

class HostDefinitionStore final : public DefinitionStore {
 public:
  // Touches nothing on disk; writes through `files`, which must outlive it.
  HostDefinitionStore(std::string dir, platform::Files& files) : store_(std::move(dir), files) {}

  base::Error Delete(const std::string& name) override { return store_.Delete(name); }
  base::Result<std::optional<model::JailDefinition>> Get(const std::string& name) override { return store_.Get(name); }
  base::Result<std::vector<model::JailDefinition>> List() override { return store_.List(); }
  base::Error Put(const model::JailDefinition& definition) override { return store_.Put(definition); }

  const std::string& dir() const { return store_.dir(); }
  // Removes what writes interrupted by a crash left behind (see
  // host::jail::DefinitionStore::ClearLeftovers).
  base::Result<std::vector<std::string>> ClearLeftovers() { return store_.ClearLeftovers(); }

 private:
  host::jail::DefinitionStore store_;
};

}  // namespace tarnwick::jailsvc
