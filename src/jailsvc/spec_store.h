// The definition store as the jail tools see it: four operations, so tools
// run against a replacement in tests. HostSpecStore forwards to the
// host-access layer's store of one JSON file per jail, which validates
// before it writes and serialises its own operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "host/jail/spec_store.h"
#include "model/jail_spec.h"

namespace tarnwick::jailsvc {

class SpecStore {
 public:
  virtual ~SpecStore() = default;

  // Deleting an absent definition succeeds.
  virtual base::Error Delete(const std::string& name) = 0;
  // The stored definition, or nullopt (no error) when there is none.
  virtual base::Result<std::optional<domain::JailSpec>> Get(const std::string& name) = 0;
  virtual base::Result<std::vector<domain::JailSpec>> List() = 0;
  // Writes or replaces the definition of its name.
  virtual base::Error Put(const domain::JailSpec& spec) = 0;
};

class HostSpecStore final : public SpecStore {
 public:
  // Touches nothing on disk.
  explicit HostSpecStore(std::string dir) : store_(std::move(dir)) {}

  base::Error Delete(const std::string& name) override { return store_.Delete(name); }
  base::Result<std::optional<domain::JailSpec>> Get(const std::string& name) override { return store_.Get(name); }
  base::Result<std::vector<domain::JailSpec>> List() override { return store_.List(); }
  base::Error Put(const domain::JailSpec& spec) override { return store_.Put(spec); }

  const std::string& dir() const { return store_.dir(); }

 private:
  hostsys::jail::SpecStore store_;
};

}  // namespace tarnwick::jailsvc
