// Creation, listing, look-up and removal of jails over the platform's
// libjail and jail system calls. The kernel calls sit in small helpers that
// return a jail id or 0 on success and minus the error number (or -1 with a
// text in the caller's 256-byte buffer) on failure; everything they allocate
// is owned by a container, so it is released on every path.
#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/text.h"
#include "host/jail/host.h"

namespace tarnwick::hostsys::jail {
namespace {

constexpr size_t kErrBufLen = 256;
using ErrBuf = char[kErrBufLen];

// Buffer sizes of one listing step. The address buffer starts with room for
// 32 addresses and grows when a jail has more.
constexpr size_t kNameLen = 256;
constexpr size_t kPathLen = 1024;
constexpr size_t kHostLen = 256;
constexpr size_t kIP4Len = 128;
// The address buffer never grows past this (16384 addresses), so a kernel
// that keeps refusing cannot make the walk allocate without end.
constexpr size_t kIP4MaxLen = 64 << 10;

// Writes a text into the error buffer, cut to fit and NUL-terminated.
template <typename... Args>
void putText(ErrBuf errbuf, fmt::format_string<Args...> format, Args&&... args) {
  auto end = fmt::format_to_n(errbuf, kErrBufLen - 1, format, std::forward<Args>(args)...);
  *std::min(end.out, errbuf + kErrBufLen - 1) = '\0';
}

// jailparam_init, jailparam_import and jailparam_set of the parameters, in
// order. Returns the jail id or -1 with a text in `errbuf`.
int tarnwk_jail_apply(platform::Jails& jails, const std::vector<const char*>& names,
                      const std::vector<const char*>& values, unsigned count, int flags, ErrBuf errbuf) {
  std::vector<platform::jailparam> jp;
  try {
    jp.resize(count);
  } catch (const std::bad_alloc&) {
    putText(errbuf, "out of memory");
    return -1;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (jails.jailparam_init(&jp[i], names[i]) < 0) {
      putText(errbuf, "jailparam_init({}): {}", names[i], +platform::jail_errmsg);
      jails.jailparam_free(jp.data(), i);
      return -1;
    }
    if (jails.jailparam_import(&jp[i], values[i]) < 0) {
      putText(errbuf, "jailparam_import({}={}): {}", names[i], values[i], +platform::jail_errmsg);
      jails.jailparam_free(jp.data(), i + 1);
      return -1;
    }
  }
  int rc = jails.jailparam_set(jp.data(), count, flags);
  if (rc < 0) putText(errbuf, "jailparam_set: {}", +platform::jail_errmsg);
  jails.jailparam_free(jp.data(), count);
  return rc;
}

// Buffers of one listing step.
struct ListStep {
  std::vector<char> name = std::vector<char>(kNameLen);
  std::vector<char> path = std::vector<char>(kPathLen);
  std::vector<char> host = std::vector<char>(kHostLen);
  std::vector<uint8_t> ip4;
  size_t ip4_len = 0;
  int found = 0;
};

void setIov(struct iovec& iov, const void* base, size_t len) {
  iov.iov_base = const_cast<void*>(base);
  iov.iov_len = len;
}

// jail_get of the first live jail after `lastjid`. 0, or minus the errno.
int tarnwk_jail_get_next(platform::Jails& jails, int lastjid, ListStep& s) {
  int jid = 0;
  struct iovec iov[12];
  setIov(iov[0], "lastjid", sizeof "lastjid");
  setIov(iov[1], &lastjid, sizeof lastjid);
  setIov(iov[2], "jid", sizeof "jid");
  setIov(iov[3], &jid, sizeof jid);
  setIov(iov[4], "name", sizeof "name");
  setIov(iov[5], s.name.data(), s.name.size());
  setIov(iov[6], "path", sizeof "path");
  setIov(iov[7], s.path.data(), s.path.size());
  setIov(iov[8], "host.hostname", sizeof "host.hostname");
  setIov(iov[9], s.host.data(), s.host.size());
  setIov(iov[10], "ip4.addr", sizeof "ip4.addr");
  setIov(iov[11], s.ip4.data(), s.ip4.size());
  int rc = jails.jail_get(iov, 12, 0);
  if (rc < 0) return -errno;
  s.found = jid != 0 ? jid : rc;
  s.ip4_len = iov[11].iov_len;
  return 0;
}

int tarnwk_jail_getid(platform::Jails& jails, const char* name) { return jails.jail_getid(name); }

int tarnwk_jail_remove(platform::Jails& jails, int jid) { return jails.jail_remove(jid) < 0 ? -errno : 0; }

std::string cString(const std::vector<char>& buf) { return base::UntilNUL({buf.data(), buf.size()}); }

}  // namespace

base::Result<int> Host::Apply(const domain::JailSpec& spec, bool create) {
  if (base::Error err = spec.Validate()) return err;
  return ApplyParams(SpecToParams(spec), create);
}

base::Result<int> Host::ApplyParams(const std::vector<Param>& params, bool create) {
  if (params.empty()) return base::Error::New("hostsys/jail: no parameters to apply");
  std::vector<const char*> names, values;
  for (const Param& p : params) {
    if (base::ContainsNUL(p.name) || base::ContainsNUL(p.value)) {
      return base::Errorf("hostsys/jail: parameter {} holds a NUL byte", base::Quote(p.name));
    }
    names.push_back(p.name.c_str());
    values.push_back(p.value.c_str());
  }
  ErrBuf errbuf = {};
  int rc = tarnwk_jail_apply(*deps_.jails, names, values, static_cast<unsigned>(params.size()),
                             create ? platform::JAIL_CREATE : platform::JAIL_UPDATE, errbuf);
  if (rc < 0) return base::Errorf("jail apply failed: {}", errbuf);
  return rc;
}

base::Result<std::vector<domain::Jail>> Host::List() {
  std::vector<domain::Jail> out;
  size_t ip4_cap = kIP4Len;
  int lastjid = 0;
  for (;;) {
    ListStep step;
    step.ip4.resize(ip4_cap);
    int rc = tarnwk_jail_get_next(*deps_.jails, lastjid, step);
    if (rc == -ENOENT) return out;
    // An address list that does not fit is refused with EINVAL: the same
    // step is asked again with room for twice as many addresses.
    if (rc == -EINVAL && ip4_cap < kIP4MaxLen) {
      ip4_cap *= 2;
      continue;
    }
    if (rc < 0) return base::Wrapf(base::Error::FromErrno(-rc), "jail_get");
    domain::Jail j;
    std::string name = cString(step.name);
    j.meta.id = j.meta.name = name.empty() ? std::to_string(step.found) : name;
    j.status = domain::kPowerRunning;
    j.os = "freebsd";
    j.hostname = cString(step.host);
    j.primary_ip = base::Join(
        formatIP4Addrs(std::span<const uint8_t>(step.ip4.data(), std::min(step.ip4_len, step.ip4.size()))), ", ");
    j.jail_id = step.found;
    out.push_back(std::move(j));
    if (step.found <= lastjid) return out;
    lastjid = step.found;
  }
}

base::Result<domain::Jail> Host::Get(const std::string& id) {
  base::Result<std::vector<domain::Jail>> jails = List();
  if (!jails) return jails.error();
  // The exact name wins over a jail id that reads the same, so a jail named
  // "7" is never mistaken for jail id 7.
  for (const domain::Jail& j : *jails) {
    if (j.meta.name == id) return j;
  }
  for (const domain::Jail& j : *jails) {
    if (std::to_string(j.jail_id) == id) return j;
  }
  if (!base::ContainsNUL(id)) {
    int jid = tarnwk_jail_getid(*deps_.jails, id.c_str());
    for (const domain::Jail& j : *jails) {
      if (jid > 0 && j.jail_id == jid) return j;
    }
  }
  return base::Error::Wrap(fmt::format("jail {} not found", base::Quote(id)), ErrJailNotFound());
}

base::Error Host::Remove(int jid) {
  if (jid <= 0) return base::Error::New("invalid jid");
  int rc = tarnwk_jail_remove(*deps_.jails, jid);
  if (rc < 0) return base::Error::Wrap(fmt::format("jail_remove failed (errno={})", -rc), base::Error::FromErrno(-rc));
  return {};
}

base::Error Host::Stop(const std::string& id) {
  base::Result<domain::Jail> j = Get(id);
  if (!j) return j.error();
  return Remove(j->jail_id);
}

}  // namespace tarnwick::hostsys::jail
