// Jail operations of the simulated kernel. See kernel.h and README.md.
#include "sim/kernel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "platform/jail.h"
#include "platform/kqueue.h"
#include "sim/number.h"

namespace tarnwick::sim {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  return base::UntilNUL({buf, sizeof buf});
}

namespace {

// Whether a new address list clashes with another jail's, as the kernel
// checks: when each holds exactly one address of the family the check is
// skipped (two single-address jails may share one); otherwise any address
// in both clashes.
bool Clash(const std::string* mine, const std::string* other) {
  if (!mine || !other) return false;
  std::vector<std::string> a = SplitList(*mine);
  std::vector<std::string> b = SplitList(*other);
  if (a.size() == 1 && b.size() == 1) return false;
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// Whether every address of `child` is one of `parent`'s.
bool Subset(const std::string* child, const std::string* parent) {
  if (!child) return true;
  std::vector<std::string> p = parent ? SplitList(*parent) : std::vector<std::string>{};
  for (const std::string& a : SplitList(*child)) {
    if (std::find(p.begin(), p.end(), a) == p.end()) return false;
  }
  return true;
}

size_t ProcCount(const State& s, int jid) {
  return static_cast<size_t>(std::count_if(s.procs.begin(), s.procs.end(),
                                           [jid](const ProcRec& p) { return p.jid == jid; }));
}

int Refuse(int code, std::string text, int& err, std::string& errmsg) {
  err = code;
  errmsg = std::move(text);
  return -1;
}

// The jail the "parent" parameter of `j` names, or null for a top-level jail.
const JailRec* ParentOf(const State& s, const JailRec& j) {
  const std::string* parent = j.Param("parent");
  return parent ? s.ByJid(std::atoi(parent->c_str())) : nullptr;
}

// Whether `j` keeps its own list of the family whose addresses are `key`
// ("ip4.addr") and whose mode is `mode` ("ip4").
bool OwnList(const JailRec& j, const char* key, const char* mode) {
  const std::string* addrs = j.Param(key);
  const std::string* m = j.Param(mode);
  return (addrs && !addrs->empty()) || (m && *m == "new");
}

// Whether the kernel's clash walk passes `j` by for one family. The walk
// goes down from the host and does not descend into the jail being set,
// a dying jail, a jail with its own network stack, or below a jail with its
// own list of the family (which it compares instead).
bool PassedBy(const State& s, const JailRec& j, int self, const char* key, const char* mode) {
  auto closed = [self](const JailRec& r) {
    const std::string* vnet = r.Param("vnet");
    return r.jid == self || r.dying || (vnet && *vnet == "new");
  };
  if (closed(j)) return true;
  for (const JailRec* up = ParentOf(s, j); up; up = ParentOf(s, *up)) {
    if (closed(*up) || OwnList(*up, key, mode)) return true;
  }
  return false;
}

// The address clash check of jail_set against every live jail the kernel's
// walk reaches under the host's network stack, the new jail's parent
// included; `self` is the jail being updated (0 for a new one). 0, or -1
// with the refusal.
int CheckClash(const State& s, int self, const std::string* ip4, const std::string* ip6, int& err,
               std::string& errmsg) {
  for (const JailRec& other : s.jails) {
    if (!PassedBy(s, other, self, "ip4.addr", "ip4") && OwnList(other, "ip4.addr", "ip4") &&
        Clash(ip4, other.Param("ip4.addr"))) {
      return Refuse(EADDRINUSE, "IPv4 addresses clash", err, errmsg);
    }
    if (!PassedBy(s, other, self, "ip6.addr", "ip6") && OwnList(other, "ip6.addr", "ip6") &&
        Clash(ip6, other.Param("ip6.addr"))) {
      return Refuse(EADDRINUSE, "IPv6 addresses clash", err, errmsg);
    }
  }
  return 0;
}

// The most addresses of one family a jail may have (the kernel's
// security.jail.jail_max_af_ips default).
constexpr size_t kMaxAddrs = 255;

// Checks and orders an address list as the kernel does: no more than
// kMaxAddrs, no unspecified (or IPv4 broadcast) address, no address twice;
// the first address stays first and the rest are sorted by value. Rewrites
// `list` (canonical text) in that order. 0, or -1 with the refusal.
int OrderAddrs(std::string& list, bool v4, int& err, std::string& errmsg) {
  std::vector<std::string> items = SplitList(list);
  if (items.size() > kMaxAddrs) {
    return Refuse(EINVAL, std::string("too many ") + (v4 ? "IPv4" : "IPv6") + " addresses", err, errmsg);
  }
  const size_t len = v4 ? 4 : 16;
  std::vector<std::string> bytes;
  for (const std::string& item : items) {
    unsigned char buf[16] = {};
    if (inet_pton(v4 ? AF_INET : AF_INET6, item.c_str(), buf) != 1) return Refuse(EINVAL, "", err, errmsg);
    std::string b(reinterpret_cast<const char*>(buf), len);
    bool unspecified = b == std::string(len, '\0');
    bool broadcast = v4 && b == std::string(len, '\xff');
    if (unspecified || broadcast) return Refuse(EINVAL, "", err, errmsg);
    bytes.push_back(std::move(b));
  }
  if (bytes.size() > 1) std::sort(bytes.begin() + 1, bytes.end());
  list.clear();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && (bytes[i] == bytes[0] || bytes[i] == bytes[i - 1])) return Refuse(EINVAL, "", err, errmsg);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes[i].data(), out, sizeof out);
    if (!list.empty()) list += ',';
    list += out;
  }
  return 0;
}

// The integer value of a parameter given to jail_set (canonical text).
int64_t IntValue(const std::string& canonical) {
  int64_t v = 0;
  return ParseNum(canonical, v) ? v : 0;
}

const SetParam* Given(const std::vector<SetParam>& params, std::string_view name) {
  for (const SetParam& p : params) {
    if (p.def->name == name) return &p;
  }
  return nullptr;
}

// The checks the kernel makes as it copies the values in, before it looks
// for the jail, in its order: the enforce_statfs range; with FB_JAIL_UPDATE
// in the flags, any vnet, ip4 or ip6 (whatever its value, even the jail's
// own); the address lists (put in the kernel's order); with FB_JAIL_UPDATE,
// any path. 0, or -1 with the refusal.
int CheckValues(std::vector<SetParam>& params, int flags, int& err, std::string& errmsg) {
  if (const SetParam* p = Given(params, "enforce_statfs"); p && (IntValue(p->value) < 0 || IntValue(p->value) > 2)) {
    return Refuse(EINVAL, "", err, errmsg);
  }
  const bool update = (flags & platform::FB_JAIL_UPDATE) != 0;
  for (const char* fixed : {"vnet", "ip4", "ip6"}) {
    if (update && Given(params, fixed)) {
      return Refuse(EINVAL, std::string(fixed) + " cannot be changed after creation", err, errmsg);
    }
  }
  for (SetParam& p : params) {
    const std::string_view n = p.def->name;
    if ((n == "ip4.addr" || n == "ip6.addr") && OrderAddrs(p.value, n == "ip4.addr", err, errmsg) < 0) {
      return -1;
    }
  }
  if (update && Given(params, "path")) return Refuse(EINVAL, "path cannot be changed after creation", err, errmsg);
  return 0;
}

// The highest jail id, and the host's own children.max.
constexpr int kJailMax = 999999;

// The checks the kernel makes once it holds the jail (or its parent, null
// for the host): a securelevel below the parent's (the host's is -1), a
// children.max beyond what the parent's allows a jail one level down (its
// own less one), then the devfs_ruleset range. 0, or -1 with the refusal.
int CheckAgainstParent(const State& s, const JailRec* parent, const std::vector<SetParam>& params, int& err,
                       std::string& errmsg) {
  if (const SetParam* p = Given(params, "securelevel")) {
    int64_t floor = parent ? IntValue(JailValue(s, *parent, *p->def)) : -1;
    if (IntValue(p->value) < floor) return Refuse(EPERM, "", err, errmsg);
  }
  if (const SetParam* p = Given(params, "children.max")) {
    int64_t allowed = (parent ? IntValue(JailValue(s, *parent, *p->def)) : kJailMax) - 1;
    if (IntValue(p->value) > allowed) return Refuse(EPERM, "", err, errmsg);
  }
  if (const SetParam* p = Given(params, "devfs_ruleset"); p && (IntValue(p->value) < 0 || IntValue(p->value) > 65535)) {
    return Refuse(EINVAL, "", err, errmsg);
  }
  return 0;
}

int LiveChildren(const State& s, int jid) {
  std::string id = std::to_string(jid);
  return static_cast<int>(std::count_if(s.jails.begin(), s.jails.end(), [&](const JailRec& j) {
    const std::string* parent = j.Param("parent");
    return !j.dying && parent && *parent == id;
  }));
}

}  // namespace

int32_t FsTypeNumber(std::string_view type) {
  if (type == "ufs") return 0x35;
  if (type == "zfs") return 0xde;
  if (type == "nullfs") return 0x29;
  if (type == "devfs") return 0x71;
  if (type == "tmpfs") return 0x87;
  if (type == "fdescfs") return 0x59;
  if (type == "procfs") return 0x02;
  return 0x01;
}

const JailRec* FindRunning(const State& s, std::string_view name_or_jid) {
  if (AllDigits(name_or_jid)) {
    if (name_or_jid.size() > 9) return nullptr;
    return s.LiveByJid(std::atoi(std::string(name_or_jid).c_str()));
  }
  return s.LiveByName(name_or_jid);
}

std::string NotFoundText(std::string_view name_or_jid) {
  if (AllDigits(name_or_jid)) return "jail " + std::string(name_or_jid) + " not found";
  return "jail \"" + std::string(name_or_jid) + "\" not found";
}

JailRec* FindRunning(State& s, std::string_view name_or_jid) {
  return const_cast<JailRec*>(FindRunning(std::as_const(s), name_or_jid));
}

void Attach(State& s, JailRec& j, int pid, bool real, const std::string& cmd) {
  ProcRec p;
  p.pid = pid;
  p.jid = j.jid;
  p.real = real;
  p.start = real ? ProcessStart(pid) : 0;
  p.cmd = cmd;
  std::erase_if(s.procs, [pid](const ProcRec& r) { return r.pid == pid; });
  s.procs.push_back(std::move(p));
  if (real) j.attached = true;
  s.Post(j.jid, platform::FB_NOTE_JAIL_ATTACH, pid);
}

std::string JailValue(const State& s, const JailRec& j, const ParamDef& def) {
  if (def.name == "jid") return std::to_string(j.jid);
  if (def.name == "lastjid") return "0";
  if (def.name == "name") return j.name;
  if (def.name == "path") return j.path;
  if (def.name == "dying") return j.dying ? "true" : "false";
  if (def.name == "children.cur") return std::to_string(LiveChildren(s, j.jid));
  if (const std::string* v = j.Param(def.name)) return *v;
  return std::string(def.deflt);
}

int JailSet(State& s, const std::vector<SetParam>& given, int flags, int caller_pid, int& err,
            std::string& errmsg) {
  err = 0;
  errmsg.clear();
  if ((flags & ~(platform::FB_JAIL_CREATE | platform::FB_JAIL_UPDATE | platform::FB_JAIL_ATTACH |
                 platform::FB_JAIL_DYING)) != 0 ||
      (flags & (platform::FB_JAIL_CREATE | platform::FB_JAIL_UPDATE)) == 0) {
    return Refuse(EINVAL, "", err, errmsg);
  }
  std::vector<SetParam> params = given;
  if (CheckValues(params, flags, err, errmsg) < 0) return -1;
  int want_jid = 0;
  const std::string* name = nullptr;
  const std::string* path = nullptr;
  for (const SetParam& p : params) {
    if (p.def->name == "jid") {
      want_jid = std::atoi(p.value.c_str());
    } else if (p.def->name == "name") {
      name = &p.value;
    } else if (p.def->name == "path") {
      path = &p.value;
    } else if (p.def->readonly || p.def->name == "lastjid") {
      return Refuse(EINVAL, std::string(p.def->name) + " cannot be set", err, errmsg);
    }
  }
  if (want_jid < 0) return Refuse(EINVAL, "negative jid", err, errmsg);
  // A new jail named by digits (its last dotted component) asks for that
  // jail id; "007" then fails below, as its name is not the jid's.
  if (want_jid == 0 && name && (flags & platform::FB_JAIL_CREATE) && !s.LiveByName(*name)) {
    std::string_view last = *name;
    if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
    if (AllDigits(last) && last.size() <= 9) want_jid = std::atoi(std::string(last).c_str());
  }

  JailRec* existing = nullptr;
  if (want_jid > 0) {
    existing = s.ByJid(want_jid);
    if (existing && existing->dying && !(flags & platform::FB_JAIL_DYING)) {
      // A dying jail's id is still taken: a create fails as for a live one.
      if (!(flags & platform::FB_JAIL_UPDATE)) {
        return Refuse(EEXIST, "jail " + std::to_string(want_jid) + " already exists", err, errmsg);
      }
      return Refuse(ENOENT, "jail " + std::to_string(want_jid) + " is dying", err, errmsg);
    }
  } else if (name) {
    existing = s.LiveByName(*name);
  }
  if (existing) {
    if (!(flags & platform::FB_JAIL_UPDATE)) {
      if (want_jid > 0) {
        return Refuse(EEXIST, "jail " + std::to_string(want_jid) + " already exists", err, errmsg);
      }
      return Refuse(EEXIST, "jail \"" + *name + "\" already exists", err, errmsg);
    }
    if (name && *name != existing->name) {
      if (s.LiveByName(*name)) {
        return Refuse(EEXIST, "jail \"" + *name + "\" already exists", err, errmsg);
      }
      if (AllDigits(*name) && *name != std::to_string(existing->jid)) {
        return Refuse(EINVAL, "name cannot be numeric (unless it is the jid)", err, errmsg);
      }
      existing->name = *name;
    }
    const std::string* new4 = nullptr;
    const std::string* new6 = nullptr;
    for (const SetParam& p : params) {
      if (p.def->name == "ip4.addr") new4 = &p.value;
      if (p.def->name == "ip6.addr") new6 = &p.value;
    }
    if (CheckAgainstParent(s, ParentOf(s, *existing), params, err, errmsg) < 0) return -1;
    if ((new4 || new6) && CheckClash(s, existing->jid, new4, new6, err, errmsg) < 0) return -1;
    for (const SetParam& p : params) {
      if (p.def->name == "jid" || p.def->name == "name" || p.def->name == "path") continue;
      existing->SetParam(std::string(p.def->name), p.value);
    }
    int jid = existing->jid;
    s.Post(jid, platform::FB_NOTE_JAIL_SET, 0);
    if (flags & platform::FB_JAIL_ATTACH) Attach(s, *existing, caller_pid, true, "");
    const std::string* persist = existing->Param("persist");
    if ((!persist || *persist != "true") && ProcCount(s, jid) == 0) RemoveJail(s, *existing);
    return jid;
  }
  if (!(flags & platform::FB_JAIL_CREATE)) {
    if (want_jid > 0) {
      return Refuse(ENOENT, "jail " + std::to_string(want_jid) + " not found", err, errmsg);
    }
    if (name) return Refuse(ENOENT, "jail \"" + *name + "\" not found", err, errmsg);
    return Refuse(ENOENT, "update specified no jail", err, errmsg);
  }

  // A new jail: its root must be a directory that exists now; the kernel
  // keeps it as the resolved path.
  std::string root = path ? *path : "/";
  char resolved[PATH_MAX];
  if (!::realpath(root.c_str(), resolved)) return Refuse(errno, "", err, errmsg);
  struct stat sb {};
  if (::stat(resolved, &sb) != 0) return Refuse(errno, "", err, errmsg);
  if (!S_ISDIR(sb.st_mode)) return Refuse(ENOTDIR, "", err, errmsg);

  const std::string* persist = nullptr;
  for (const SetParam& p : params) {
    if (p.def->name == "persist") persist = &p.value;
  }
  if ((!persist || *persist != "true") && !(flags & platform::FB_JAIL_ATTACH)) {
    return Refuse(EINVAL, "new jail must persist or attach", err, errmsg);
  }
  const std::string* vnet = nullptr;
  const std::string* ip4 = nullptr;
  const std::string* ip6 = nullptr;
  for (const SetParam& p : params) {
    if (p.def->name == "vnet") vnet = &p.value;
    if (p.def->name == "ip4.addr") ip4 = &p.value;
    if (p.def->name == "ip6.addr") ip6 = &p.value;
  }
  if (vnet && *vnet == "new" && ((ip4 && !ip4->empty()) || (ip6 && !ip6->empty()))) {
    return Refuse(EINVAL, "vnet jails cannot have IP address restrictions", err, errmsg);
  }
  // A dotted name is a child of the jail named by what precedes the last
  // dot, which must be live.
  const JailRec* parent = nullptr;
  if (name && name->find('.') != std::string::npos) {
    std::string parent_name = name->substr(0, name->rfind('.'));
    parent = s.LiveByName(parent_name);
    if (!parent) return Refuse(ENOENT, "jail \"" + parent_name + "\" not found", err, errmsg);
  }
  // The limit on jails is counted from the calling prison upward, here
  // always the host, which allows the kernel's maximum of descendants
  // (dying ones included): a jail's own children.max bounds only the jails
  // created from inside it, never a dotted child the host creates.
  if (s.jails.size() >= static_cast<size_t>(kJailMax)) return Refuse(EPERM, "prison limit exceeded", err, errmsg);
  if (CheckAgainstParent(s, parent, params, err, errmsg) < 0) return -1;
  // A child's addresses are a subset of its parent's.
  if (parent && (!Subset(ip4, parent->Param("ip4.addr")) || !Subset(ip6, parent->Param("ip6.addr")))) {
    return Refuse(EPERM, "", err, errmsg);
  }
  if (vnet && *vnet == "new") {
    // Its own network stack: nothing to clash with.
  } else if (CheckClash(s, 0, ip4, ip6, err, errmsg) < 0) {
    return -1;
  }

  int jid = want_jid;
  if (jid > 0) {
    if (s.ByJid(jid)) return Refuse(EEXIST, "jail " + std::to_string(jid) + " already exists", err, errmsg);
    s.next_jid = std::max(s.next_jid, jid + 1);
  } else {
    // The next id after the last one handed out, skipping ids in use
    // (dying jails' too), wrapping to 1 after the kernel's maximum.
    for (int tries = 0; s.next_jid > kJailMax || s.ByJid(s.next_jid); ++tries) {
      if (tries > kJailMax) return Refuse(EAGAIN, "no available jail IDs", err, errmsg);
      s.next_jid = s.next_jid > kJailMax ? 1 : s.next_jid + 1;
    }
    jid = s.next_jid++;
  }
  JailRec j;
  j.jid = jid;
  j.name = name && !name->empty() ? *name : std::to_string(jid);
  if (AllDigits(j.name) && j.name != std::to_string(jid)) {
    return Refuse(EINVAL, "name cannot be numeric (unless it is the jid)", err, errmsg);
  }
  j.path = resolved;
  j.SetParam("host.hostname", HostName());
  const int parent_jid = parent ? parent->jid : 0;
  if (parent) j.SetParam("parent", std::to_string(parent_jid));
  for (const SetParam& p : params) {
    if (p.def->name == "jid" || p.def->name == "name" || p.def->name == "path") continue;
    j.SetParam(std::string(p.def->name), p.value);
  }
  auto at = std::lower_bound(s.jails.begin(), s.jails.end(), jid,
                             [](const JailRec& r, int v) { return r.jid < v; });
  at = s.jails.insert(at, std::move(j));
  // The parent's registration hears of its child; the host's of a
  // top-level jail.
  s.Post(parent_jid, platform::FB_NOTE_JAIL_CHILD, jid);
  if (flags & platform::FB_JAIL_ATTACH) Attach(s, *at, caller_pid, true, "");
  return jid;
}

const JailRec* JailFind(const State& s, const GetKey& key, int flags, int& err,
                        std::string& errmsg) {
  bool dying_ok = (flags & platform::FB_JAIL_DYING) != 0;
  switch (key.kind) {
    case GetKey::kLastJid: {
      // The store keeps the jails in jail id order: a walk costs O(log N)
      // a step, not O(N).
      auto it = std::upper_bound(s.jails.begin(), s.jails.end(), key.jid,
                                 [](int v, const JailRec& j) { return v < j.jid; });
      for (; it != s.jails.end(); ++it) {
        if (!it->dying || dying_ok) return &*it;
      }
      err = ENOENT;
      errmsg = "no jail after " + std::to_string(key.jid);
      return nullptr;
    }
    case GetKey::kJid: {
      const JailRec* j = s.ByJid(key.jid);
      if (j && (!j->dying || dying_ok)) return j;
      err = ENOENT;
      errmsg = "jail " + std::to_string(key.jid) + (j ? " is dying" : " not found");
      return nullptr;
    }
    case GetKey::kName: {
      if (const JailRec* j = s.LiveByName(key.name)) return j;
      const JailRec* dead = nullptr;
      for (const JailRec& j : s.jails) {
        if (j.name == key.name) dead = &j;
      }
      if (dead && dying_ok) return dead;
      err = ENOENT;
      errmsg = "jail \"" + key.name + "\"" + (dead ? " is dying" : " not found");
      return nullptr;
    }
    case GetKey::kNone:
      break;
  }
  err = ENOENT;
  errmsg = "no jail specified";
  return nullptr;
}

}  // namespace tarnwick::sim
