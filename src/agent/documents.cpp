/*
 * Builds the agent's outgoing documents and turns them into JSON. NewHeartbeat, NewRegistration
 * and WrapInventory copy fields out of an Identity and stamp them from the DocumentClock. Each
 * ToJson then writes an object that leaves out optional fields when they are empty or zero.
 * DefaultCapabilities is a fixed table keyed by service name.
 */
#include "agent/documents.h"

#include <utility>

namespace tarnwick::agent {

using base::json::Value;

// Counts and samples become tables only when they are non-empty, and the timestamp is written only
// when non-zero, so an empty report writes an empty object.
Value ResourceReport::ToJson() const {
  Value v = Value::Object();
  if (!counts.empty()) {
    Value c = Value::Table();
    for (const auto& [k, n] : counts) c.Set(k, n);
    v.Set("counts", std::move(c));
  }
  if (!samples.empty()) {
    Value s = Value::Table();
    for (const auto& [k, names] : samples) s.Set(k, Value::StringArray(names));
    v.Set("samples", std::move(s));
  }
  v.SetIf(reported_at_epoch_ms != 0, "reportedAtEpochMs", reported_at_epoch_ms);
  return v;
}

// Only the service named "jail" gets the jail tools; any other name, including an empty one, gets
// the three agent tools.
std::vector<std::string> DefaultCapabilities(const ServiceName& service) {
  if (service == "jail") {
    return {"agent.ping", "agent.health", "agent.heartbeat", "jail.list", "jail.get",
            "jail.start", "jail.stop",    "jail.create",     "jail.delete"};
  }
  return {"agent.ping", "agent.health", "agent.heartbeat"};
}

Heartbeat NewHeartbeat(const Identity& id, ResourceReport report, const DocumentClock& clock) {
  // A report that carries data but no time of its own is stamped from the clock, while an empty
  // report stays at 0 so its JSON leaves the time out. now_ms is read again for ts, so the two
  // stamps can differ by the gap between the reads.
  if (report.reported_at_epoch_ms == 0 && (!report.counts.empty() || !report.samples.empty())) {
    report.reported_at_epoch_ms = clock.now_ms();
  }
  Heartbeat hb;
  hb.ts = clock.now_ms();
  hb.agent_id = id.agent_id;
  hb.system_id = id.system_id;
  hb.host_id = id.host_id;
  hb.hostname = id.hostname;
  hb.service = id.service;
  hb.instance_id = id.instance_id;
  hb.listen = id.listen;
  hb.endpoint = id.endpoint;
  hb.pid = id.pid;
  hb.resources = std::move(report);
  return hb;
}

Value Heartbeat::ToJson() const {
  Value v = Value::Object();
  // The IDs and the service are always written, even when empty; hostname, instanceId, listen,
  // endpoint and pid appear only when set.
  v.Set("agentId", agent_id);
  v.Set("systemId", system_id);
  v.Set("hostId", host_id);
  v.SetIf(!hostname.empty(), "hostname", hostname);
  v.Set("service", service);
  v.SetIf(!instance_id.empty(), "instanceId", instance_id);
  v.SetIf(!listen.empty(), "listen", listen);
  v.SetIf(!endpoint.empty(), "endpoint", endpoint);
  v.Set("ts", ts);
  v.SetIf(pid != 0, "pid", pid);
  if (!resources.Empty()) v.Set("resources", resources.ToJson());
  return v;
}

Registration NewRegistration(Identity id, const DocumentClock& clock) {
  // An identity with no protocol version gets "1" before it is moved into the registration.
  if (id.protocol_version.empty()) id.protocol_version = "1";
  Registration r;
  r.identity = std::move(id);
  r.started_at = clock.now_ms();
  r.started_at_rfc3339 = clock.now_rfc3339();
  return r;
}

Value Registration::ToJson() const {
  Value v = Value::Object();
  v.Set("identity", identity.ToJson());
  v.Set("startedAtEpochMs", started_at);
  v.SetIf(!started_at_rfc3339.empty(), "startedAt", started_at_rfc3339);
  return v;
}

// The top-level ID fields are copied out of `id` before it is moved into `agent`; doing the move
// first would read them from a moved-from identity.
InventoryEnvelope WrapInventory(Identity id, std::string kind, Value items, int64_t count, const DocumentClock& clock) {
  InventoryEnvelope e;
  e.system_id = id.system_id;
  e.host_id = id.host_id;
  e.hostname = id.hostname;
  e.agent_id = id.agent_id;
  e.service = id.service;
  e.agent = std::move(id);
  e.fetched_at = clock.now_ms();
  e.kind = std::move(kind);
  e.count = count;
  e.items = std::move(items);
  return e;
}

Value InventoryEnvelope::ToJson() const {
  Value v = Value::Object();
  v.Set("agent", agent.ToJson());
  v.Set("systemId", system_id);
  v.Set("hostId", host_id);
  v.Set("hostname", hostname);
  v.Set("agentId", agent_id);
  v.Set("service", service);
  v.Set("fetchedAtEpochMs", fetched_at);
  v.SetIf(!kind.empty(), "kind", kind);
  v.Set("count", count);
  // Items are always written, whatever kind of value was passed in.
  v.Set("items", items);
  return v;
}

}  // namespace tarnwick::agent
