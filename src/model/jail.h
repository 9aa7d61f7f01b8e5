// The record of a running jail as the jail tools answer with it, its common
// resource head, and the stamp that copies the answering host's identity
// onto that head. Plain values owned by their caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/types.h"

namespace tarnwick::model {

// Power state of a jail; "RUN" is the only value the system produces.
using PowerStatus = std::string;
inline constexpr char kPowerRunning[] = "RUN";

// Whether `status` is exactly "RUN" (case-sensitive).
bool IsRunning(const PowerStatus& status);

// The answering host's identity as the service runtime hands it out: host
// id, host name, agent id.
struct HostStamp {
  std::string host_id;
  std::string host_name;
  std::string agent_id;
};

// Common head of a resource record; its keys stand at the top level of the
// record's JSON object.
struct Meta {
  std::string id;
  std::string name;
  std::string host_id;
  std::string host;
  std::string version;
  std::vector<std::string> tags;
  std::string description;
  EpochMs created_at = 0;

  // Sets host_id and host from the stamp, each only when the stamp's value
  // is not empty. The agent id is not used.
  void Stamp(const HostStamp& stamp);

  // Appends the head's keys to the record `v`: "id" and "name" always, the
  // rest only when not empty.
  void AppendJson(base::json::Value& v) const;
};

// A running jail. The lister fills the head's id and name, status, os,
// hostname, primary_ip and jail_id; the stamp fills host_id and host.
struct Jail {
  Meta meta;
  PowerStatus status;
  std::string os;
  std::string hostname;
  std::string primary_ip;
  int vcpus = 0;
  int64_t ram_bytes = 0;
  int64_t disk_bytes = 0;
  int jail_id = 0;
  int64_t uptime_sec = 0;
  bool allow_raw_sockets = false;
  bool allow_mount = false;
  bool allow_chflags = false;
  bool allow_sysvipc = false;

  // The head's keys, then "status", "vcpus", "ramBytes" and "diskBytes"
  // always, the rest only when not empty.
  base::json::Value ToJson() const;
};

// Applies Meta::Stamp to every record, in place.
void StampJails(std::vector<Jail>& jails, const HostStamp& stamp);

}  // namespace tarnwick::model
