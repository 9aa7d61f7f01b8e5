// The simulated kernel's jail operations on the state: jail_set, the key
// lookup of jail_get, parameter values, jail_getid's rule and attaching a
// process. They run inside Store::Update (the look-ups inside Store::Read
// too) and answer as FreeBSD's kernel does: a jail id or -1, an errno and
// the kernel's text (see README.md).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/params.h"
#include "platform/sim/state.h"

namespace tarnwick::platform::sim {

// One parameter handed to jail_set, already converted to canonical text.
struct SetParam {
  const ParamDef* def = nullptr;
  std::string value;
};

// jail_set(2). `caller_pid` is attached with JAIL_ATTACH. Returns the jail
// id, or -1 with `err` and `errmsg` (empty when the kernel gives no text).
int JailSet(State& s, const std::vector<SetParam>& params, int flags, int caller_pid, int& err,
            std::string& errmsg);

// The key of a jail_get(2) call.
struct GetKey {
  enum Kind { kNone, kLastJid, kJid, kName } kind = kNone;
  int jid = 0;
  std::string name;
};

// The jail a jail_get key finds (dying ones only with JAIL_DYING), or null
// with `err` and `errmsg`. `s.jails` must be in jail id order, as the store
// keeps them.
const JailRec* JailFind(const State& s, const GetKey& key, int flags, int& err,
                        std::string& errmsg);

// The canonical value of parameter `def` of jail `j`.
std::string JailValue(const State& s, const JailRec& j, const ParamDef& def);

// jail_getid's rule: a name of decimal digits is a jail id, anything else
// a name; only live jails. Null when there is none.
const JailRec* FindRunning(const State& s, std::string_view name_or_jid);
JailRec* FindRunning(State& s, std::string_view name_or_jid);

// Records process `pid` in the jail and posts NOTE_JAIL_ATTACH.
void Attach(State& s, JailRec& j, int pid, bool real, const std::string& cmd);

}  // namespace tarnwick::platform::sim
