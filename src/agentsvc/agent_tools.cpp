// The five built-in agent tools: liveness, health, heartbeat, identity and
// registration. None takes arguments or fails.
#include "agentsvc/runtime.h"
#include "agentsvc/schema.h"
#include "agent/health.h"

namespace tarnwick::agentsvc {

using base::json::Value;

namespace {

const char kPingHelp[] =
    "Liveness check for this host agent.\n\nCall first after connecting to verify bearer auth and identify which "
    "system answered.\nReturns systemId (which FreeBSD machine), agentId (systemId/service/instanceId), hostId, "
    "hostname, FQDN, service, listen, endpoint, PID.\nIn a fleet of many hosts, systemId distinguishes identical "
    "service MCPs.\nNo arguments.";
const char kHealthHelp[] =
    "Process health snapshot (uptime-style status for monitoring).\n\nReturns service name, version, "
    "systemId/hostId, and identity details. Use for probes; use agent.heartbeat when you also need a resource "
    "digest (counts/samples).\nNo arguments.";
const char kHeartbeatHelp[] =
    "Heartbeat with live resource digest for fleet control planes.\n\nRefreshes host resource counts/samples "
    "(e.g. jail count, VM names) via the service reporter, then returns a heartbeat envelope with agent identity "
    "+ digest.\nPrefer this over agent.health when registering or polling inventory summaries.\nNo arguments.";
const char kIdentityHelp[] =
    "Full agent identity document for this MCP process on its FreeBSD system.\n\nReturns systemId (stable machine "
    "key), hostId (same as systemId), hostname, FQDN, service, instanceId, agentId (systemId/service/instanceId), "
    "listen/endpoint, capabilities, labels, and the latest resource digest (refreshed on call).\nFleet clients use "
    "systemId to group agents on the same host and agentId for this process.\nNo arguments.";
const char kRegisterHelp[] =
    "Registration document for the Tarnwick control plane.\n\nBuilds the payload a host agent would send when "
    "joining a fleet (identity + capabilities + resource digest). Useful for debugging enrollment and admin WIRE "
    "flows.\nNo arguments.";

}  // namespace

// Every handler holds a copy of the shared Runtime pointer, so the runtime lives as long as the
// registry keeps the handlers. Each tool takes the empty-object schema.
void RegisterAgentTools(mcp::Registry& registry, std::shared_ptr<Runtime> rt, const Options& opts,
                        const agent::DocumentClock& clock) {
  // Asked for more than any other call, and its answer changes only with
  // the identity: the runtime keeps it written.
  registry.RegisterWritten("agent.ping", kPingHelp, EmptyObjectSchema(),
                           [rt](const Value&) -> base::Result<std::shared_ptr<const mcp::WrittenValue>> {
                             // The runtime hands back the value written when the identity was last
                             // set, so a ping serialises nothing per call.
                             return rt->PingAnswer();
                           });
  registry.Register("agent.health", kHealthHelp, EmptyObjectSchema(),
                    [rt, service = opts.service, version = opts.version, clock](const Value&) -> base::Result<Value> {
                      // One copy of the current snapshot, so all the health fields come from the
                      // same identity.
                      agent::Identity id = rt->ID();
                      // The report's time is the document clock's RFC 3339 text, not its
                      // milliseconds.
                      agent::HealthReport r = agent::HealthyReport(service, version, clock.now_rfc3339());
                      r.host_id = id.host_id;
                      r.details = {{"systemId", id.system_id},
                                   {"agentId", id.agent_id},
                                   {"hostname", id.hostname},
                                   {"endpoint", id.endpoint},
                                   {"service", id.service}};
                      return r.ToJson();
                    });
  // Answered from memory: these may run on the HTTP engine's I/O threads.
  // The others refresh the resource report from the host first.
  registry.MarkShort("agent.ping");
  registry.MarkShort("agent.health");
  registry.Register("agent.heartbeat", kHeartbeatHelp, EmptyObjectSchema(),
                    [rt, clock](const Value&) -> base::Result<Value> {
                      // With no reporter this is an empty report, and the stored identity keeps
                      // whatever resources it already had.
                      agent::ResourceReport report = rt->RefreshResources();
                      return agent::NewHeartbeat(rt->ID(), report, clock).ToJson();
                    });
  registry.Register("agent.identity", kIdentityHelp, EmptyObjectSchema(),
                    [rt](const Value&) -> base::Result<Value> {
                      // The report itself is dropped: the refresh renews the snapshot, so the ID()
                      // read next carries the new digest, and its JSON leaves out an empty one.
                      rt->RefreshResources();
                      return rt->ID().ToJson();
                    });
  registry.Register("agent.register", kRegisterHelp, EmptyObjectSchema(),
                    [rt, clock](const Value&) -> base::Result<Value> {
                      rt->RefreshResources();
                      // The identity is read after the refresh, so the registration carries the
                      // latest digest stored in the runtime.
                      return agent::NewRegistration(rt->ID(), clock).ToJson();
                    });
}

// The text becomes the "instructions" entry of the server information. The common part ends with a
// space so that the appended sentence follows it.
std::string ServiceInstructions(const agent::ServiceName& service) {
  std::string text =
      "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD system: systemId/hostId "
      "identify the machine; agentId is systemId/service/instanceId for this process. Many hosts run the same "
      "service type \u2014 use systemId to tell them apart. Tools are grouped by prefix. Open tools/list and read "
      "each tool's description: it says what to fill, where ids come from, and enums for constrained fields. ";
  // Only an exact "jail" gets the jail workflow; any other service name, the empty one included,
  // gets the generic advice.
  if (service == "jail") {
    text +=
        "Jail workflow: jail.list \u2192 jail.get \u2192 jail.create \u2192 jail.start / jail.stop \u2192 "
        "jail.delete. id is the jail name (or jid string) from list. jail.preflight action enum before mutations.";
  } else {
    text += "Use domain *.list tools before mutating resources.";
  }
  return text;
}

}  // namespace tarnwick::agentsvc
