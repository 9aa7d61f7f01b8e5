/*
 * Stamps jail records with the answering host and writes them as JSON objects, leaving out empty
 * or zero fields.
 */
#include "model/jail.h"

namespace tarnwick::model {

namespace json = base::json;

bool IsRunning(const PowerStatus& status) { return status == kPowerRunning; }

void Meta::Stamp(const HostStamp& stamp) {
  // An empty stamp value leaves the existing field unchanged.
  if (!stamp.host_id.empty()) host_id = stamp.host_id;
  if (!stamp.host_name.empty()) host = stamp.host_name;
}

void Meta::AppendJson(json::Value& v) const {
  v.Set("id", id);
  v.Set("name", name);
  v.SetIf(!host_id.empty(), "hostId", host_id);
  v.SetIf(!host.empty(), "host", host);
  v.SetIf(!version.empty(), "version", version);
  v.SetIf(!tags.empty(), "tags", json::Value::StringArray(tags));
  v.SetIf(!description.empty(), "description", description);
  // A creation time of 0 is not written.
  v.SetIf(created_at != 0, "createdEpochMs", created_at);
}

json::Value Jail::ToJson() const {
  json::Value v = json::Value::Object();
  meta.AppendJson(v);
  v.Set("status", status);
  v.SetIf(!os.empty(), "os", os);
  v.SetIf(!hostname.empty(), "hostname", hostname);
  v.SetIf(!primary_ip.empty(), "ip", primary_ip);
  v.Set("vcpus", vcpus);
  v.Set("ramBytes", ram_bytes);
  v.Set("diskBytes", disk_bytes);
  // A jail id or uptime of 0 is omitted, and each allow flag is written only as true, never as
  // false.
  v.SetIf(jail_id != 0, "jailId", jail_id);
  v.SetIf(uptime_sec != 0, "uptimeSec", uptime_sec);
  v.SetIf(allow_raw_sockets, "allowRawSockets", true);
  v.SetIf(allow_mount, "allowMount", true);
  v.SetIf(allow_chflags, "allowChflags", true);
  v.SetIf(allow_sysvipc, "allowSysvipc", true);
  return v;
}

void StampJails(std::vector<Jail>& jails, const HostStamp& stamp) {
  for (Jail& j : jails) j.meta.Stamp(stamp);
}

}  // namespace tarnwick::model
