// The documents that carry the agent's identity to callers and control
// planes: the heartbeat, the registration and the inventory envelope, and the
// capability table. Plain values built from an identity copy and the clock;
// nothing here keeps state or fails.
#pragma once

#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/report.h"
#include "base/json.h"

namespace tarnwick::agent {

// The liveness document of "agent.heartbeat".
struct Heartbeat {
  std::string agent_id;
  std::string system_id;
  std::string host_id;
  std::string hostname;
  ServiceName service;
  std::string instance_id;
  std::string listen;
  std::string endpoint;
  EpochMs ts = 0;
  int64_t pid = 0;
  ResourceReport resources;  // left out of the JSON when empty

  base::json::Value ToJson() const;
};

// The registration document of "agent.register".
struct Registration {
  Identity identity;
  EpochMs started_at = 0;
  std::string started_at_rfc3339;

  base::json::Value ToJson() const;
};

// The answer shape of inventory tools.
struct InventoryEnvelope {
  Identity agent;
  std::string system_id;
  std::string host_id;
  std::string hostname;
  std::string agent_id;
  std::string service;
  EpochMs fetched_at = 0;
  std::string kind;
  int64_t count = 0;
  base::json::Value items;

  base::json::Value ToJson() const;
};

// The tool names a service kind advertises: a fixed table, not the registry.
std::vector<std::string> DefaultCapabilities(const ServiceName& service);

Heartbeat NewHeartbeat(const Identity& id, ResourceReport report, const DocumentClock& clock);
Registration NewRegistration(Identity id, const DocumentClock& clock);
InventoryEnvelope WrapInventory(Identity id, std::string kind, base::json::Value items, int64_t count,
                                const DocumentClock& clock);

}  // namespace tarnwick::agent
