// The simulated kernel's jail operations on the state: jail_set, the key
// lookup of jail_get, parameter values, jail_getid's rule and attaching a
// process. They run inside Store::Update (the look-ups inside Store::Read
// too) and answer as FreeBSD's kernel does: a jail id or -1, an errno and
// the kernel's text (see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/params.h"
#include "sim/state.h"

namespace tarnwick::sim {

// One parameter handed to jail_set, already converted to canonical text.
struct SetParam {
  const ParamDef* def = nullptr;
  std::string value;
};

// jail_set(2). `caller_pid` is attached with FB_JAIL_ATTACH. Returns the jail
// id, or -1 with `err` and `errmsg` (empty when the kernel gives no text).
int JailSet(State& s, const std::vector<SetParam>& params, int flags, int caller_pid, int& err,
            std::string& errmsg);

// The machine's host name, which a new jail starts with; empty when it
// cannot be read.
std::string HostName();

// The key of a jail_get(2) call.
struct GetKey {
  enum Kind { kNone, kLastJid, kJid, kName } kind = kNone;
  int jid = 0;
  std::string name;
};

// The jail a jail_get key finds (dying ones only with FB_JAIL_DYING), or null
// with `err` and `errmsg`. `s.jails` must be in jail id order, as the store
// keeps them.
const JailRec* JailFind(const State& s, const GetKey& key, int flags, int& err,
                        std::string& errmsg);

// The canonical value of parameter `def` of jail `j`.
std::string JailValue(const State& s, const JailRec& j, const ParamDef& def);

// jail_getid's rule: a name of decimal digits is a jail id, anything else
// a name; only live jails. Null when there is none.
//
// The kernel's text for a jail the rule does not find: `jail 7 not found`
// for digits, `jail "web" not found` for a name.
std::string NotFoundText(std::string_view name_or_jid);
const JailRec* FindRunning(const State& s, std::string_view name_or_jid);
JailRec* FindRunning(State& s, std::string_view name_or_jid);

// The number FreeBSD keeps per file-system type, as the simulation numbers
// them (ufs 0x35, zfs 0xde, nullfs 0x29, devfs 0x71, tmpfs 0x87, fdescfs
// 0x59, procfs 0x02; any other 0x01).
int32_t FsTypeNumber(std::string_view type);

// Records process `pid` in the jail and posts FB_NOTE_JAIL_ATTACH.
void Attach(State& s, JailRec& j, int pid, bool real, const std::string& cmd);

}  // namespace tarnwick::sim
