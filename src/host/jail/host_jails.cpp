// Creation, listing, look-up and removal of jails over the platform's
// libjail and jail system calls. Failures keep the words callers match
// ("jail apply failed: jailparam_set: jail \"web\" already exists",
// "jail_remove failed (errno=16)") and wrap the errno, so it stays
// reachable through them.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "host/jail/host.h"

namespace tarnwick::host::jail {
namespace {

// Buffer sizes of one listing step. The address buffer starts with room for
// 32 addresses and grows when a jail has more.
constexpr size_t kNameLen = 256;
constexpr size_t kPathLen = 1024;
constexpr size_t kHostLen = 256;
constexpr size_t kIP4Len = 128;
// The address buffer never grows past this (16384 addresses), so a kernel
// that keeps refusing cannot make the walk allocate without end.
constexpr size_t kIP4MaxLen = 64 << 10;

// `message`, wrapping the errno `code` when there is one.
base::Error WithErrno(std::string message, int code) {
  return code ? base::Error::Wrap(std::move(message), base::Error::FromErrno(code)) : base::Error::New(message);
}

// A refused creation: "jail apply failed: " and the failed libjail call
// with libjail's own text.
base::Error ApplyError(std::string_view call, int code) {
  return WithErrno(fmt::format("jail apply failed: {}: {}", call, +platform::jail_errmsg), code);
}

// The parameters of one jail_set, as libjail's records. It owns what
// jailparam_init and jailparam_import allocate and frees it when it goes.
class JailParams {
 public:
  explicit JailParams(platform::Jails& jails) : jails_(jails) {}
  ~JailParams() { jails_.jailparam_free(jp_.data(), static_cast<unsigned>(jp_.size())); }
  JailParams(const JailParams&) = delete;
  JailParams& operator=(const JailParams&) = delete;

  // jailparam_init, then jailparam_import of the value.
  base::Error Add(const std::string& name, const std::string& value) {
    jp_.emplace_back();
    if (jails_.jailparam_init(&jp_.back(), name.c_str()) < 0) {
      int code = errno;
      jp_.pop_back();  // nothing of it to free
      return ApplyError(fmt::format("jailparam_init({})", name), code);
    }
    if (jails_.jailparam_import(&jp_.back(), value.c_str()) < 0) {
      return ApplyError(fmt::format("jailparam_import({}={})", name, value), errno);
    }
    return {};
  }

  // jailparam_set of all the parameters.
  base::Result<int> Set(int flags) {
    int jid = jails_.jailparam_set(jp_.data(), static_cast<unsigned>(jp_.size()), flags);
    if (jid < 0) return ApplyError("jailparam_set", errno);
    return jid;
  }

 private:
  platform::Jails& jails_;
  std::vector<platform::jailparam> jp_;
};

// Buffers of one listing step.
struct ListStep {
  std::vector<char> name = std::vector<char>(kNameLen);
  std::vector<char> path = std::vector<char>(kPathLen);
  std::vector<char> host = std::vector<char>(kHostLen);
  std::vector<uint8_t> ip4;
  size_t ip4_len = 0;
  int found = 0;
};

void SetIov(struct iovec& iov, const void* base, size_t len) {
  iov.iov_base = const_cast<void*>(base);
  iov.iov_len = len;
}

// jail_get of the first live jail after `lastjid`; the errno on failure
// (ENOENT: no further jail), else 0.
int GetNext(platform::Jails& jails, int lastjid, ListStep& s) {
  int jid = 0;
  struct iovec iov[12];
  SetIov(iov[0], "lastjid", sizeof "lastjid");
  SetIov(iov[1], &lastjid, sizeof lastjid);
  SetIov(iov[2], "jid", sizeof "jid");
  SetIov(iov[3], &jid, sizeof jid);
  SetIov(iov[4], "name", sizeof "name");
  SetIov(iov[5], s.name.data(), s.name.size());
  SetIov(iov[6], "path", sizeof "path");
  SetIov(iov[7], s.path.data(), s.path.size());
  SetIov(iov[8], "host.hostname", sizeof "host.hostname");
  SetIov(iov[9], s.host.data(), s.host.size());
  SetIov(iov[10], "ip4.addr", sizeof "ip4.addr");
  SetIov(iov[11], s.ip4.data(), s.ip4.size());
  int rc = jails.jail_get(iov, 12, 0);
  if (rc < 0) return errno;
  s.found = jid != 0 ? jid : rc;
  s.ip4_len = iov[11].iov_len;
  return 0;
}

std::string CString(const std::vector<char>& buf) { return base::UntilNUL({buf.data(), buf.size()}); }

}  // namespace

base::Result<int> Host::Apply(const model::JailDefinition& definition, bool create) {
  if (base::Error err = definition.Validate()) return err;
  return ApplyParams(DefinitionToParams(definition), create);
}

base::Result<int> Host::ApplyParams(const std::vector<Param>& params, bool create) {
  if (params.empty()) return base::Error::New("hostsys/jail: no parameters to apply");
  for (const Param& p : params) {
    if (base::ContainsNUL(p.name) || base::ContainsNUL(p.value)) {
      return base::Errorf("hostsys/jail: parameter {} holds a NUL byte", base::Quote(p.name));
    }
  }
  JailParams jp(*deps_.jails);
  for (const Param& p : params) {
    if (base::Error err = jp.Add(p.name, p.value)) return err;
  }
  return jp.Set(create ? platform::FB_JAIL_CREATE : platform::FB_JAIL_UPDATE);
}

base::Result<std::vector<model::Jail>> Host::List() {
  std::vector<model::Jail> out;
  size_t ip4_cap = kIP4Len;
  int lastjid = 0;
  for (;;) {
    ListStep step;
    step.ip4.resize(ip4_cap);
    int code = GetNext(*deps_.jails, lastjid, step);
    if (code == ENOENT) return out;
    // An address list that does not fit is refused with EINVAL: the same
    // step is asked again with room for twice as many addresses.
    if (code == EINVAL && ip4_cap < kIP4MaxLen) {
      ip4_cap *= 2;
      continue;
    }
    if (code != 0) return WithErrno(fmt::format("jail_get lastjid={}: {}", lastjid, base::ErrnoText(code)), code);
    model::Jail j;
    std::string name = CString(step.name);
    j.meta.id = j.meta.name = name.empty() ? std::to_string(step.found) : name;
    j.status = model::kPowerRunning;
    j.os = "freebsd";
    j.hostname = CString(step.host);
    j.primary_ip = base::Join(
        platform::IP4Addrs(std::span<const uint8_t>(step.ip4.data(), std::min(step.ip4_len, step.ip4.size()))), ", ");
    j.jail_id = step.found;
    out.push_back(std::move(j));
    if (step.found <= lastjid) return out;
    lastjid = step.found;
  }
}

base::Result<model::Jail> Host::Get(const std::string& id) {
  base::Result<std::vector<model::Jail>> jails = List();
  if (!jails) return jails.error();
  // The exact name wins over a jail id that reads the same, so a jail named
  // "7" is never mistaken for jail id 7.
  for (const model::Jail& j : *jails) {
    if (j.meta.name == id) return j;
  }
  for (const model::Jail& j : *jails) {
    if (std::to_string(j.jail_id) == id) return j;
  }
  if (!base::ContainsNUL(id)) {
    int jid = deps_.jails->jail_getid(id.c_str());
    for (const model::Jail& j : *jails) {
      if (jid > 0 && j.jail_id == jid) return j;
    }
  }
  return base::Error::Wrap(fmt::format("jail {} not found", base::Quote(id)), ErrJailNotFound());
}

base::Error Host::Remove(int jid) {
  if (jid <= 0) return base::Error::New("invalid jid");
  if (deps_.jails->jail_remove(jid) < 0) {
    int code = errno;
    return WithErrno(fmt::format("jail_remove failed (errno={})", code), code);
  }
  return {};
}

base::Error Host::Stop(const std::string& id) {
  base::Result<model::Jail> j = Get(id);
  if (!j) return j.error();
  return Remove(j->jail_id);
}

}  // namespace tarnwick::host::jail
