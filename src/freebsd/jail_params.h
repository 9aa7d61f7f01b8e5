// The parts of the FreeBSD jail calls that need no FreeBSD: libjail's type
// codes turned into the seam's, which parameter of a jailparam_get call is
// its key, and the seam's parameter records' own memory. FreeBSD's jail
// implementation (host/jail.cpp) converts each call's records to libjail's
// with these; libjail itself is only reached there.
#pragma once

#include <cstddef>

#include "platform/jail.h"

namespace tarnwick::freebsd {

// FreeBSD's sysctl type codes (<sys/sysctl.h>, the low four bits of a
// jailparam's jp_ctltype) and libjail's structure types (jp_structtype,
// private to libjail: 1 for IPv4 and 2 for IPv6 address lists). The
// FreeBSD build checks the type codes against its headers.
inline constexpr int kCtlTypeMask = 0xf;
inline constexpr int kCtlTypeInt = 2;
inline constexpr int kCtlTypeString = 3;
inline constexpr int kCtlTypeStruct = 5;
inline constexpr int kCtlTypeUInt = 6;
inline constexpr int kCtlTypeS32 = 0xe;
inline constexpr int kCtlTypeU32 = 0xf;
inline constexpr int kStructInAddr = 1;
inline constexpr int kStructIn6Addr = 2;

// The seam's FB_JPT_* type of a parameter libjail typed with `ctltype`,
// `structtype` and its JP_* `flags` (whose bits the seam's FB_JP_* share):
// strings, 32-bit integers (booleans and jail-system parameters by their
// flags) and the two address lists. 0 for any other type (64-bit numbers,
// other structures), which the seam cannot carry.
int SeamType(int ctltype, int structtype, unsigned flags);

// The parameter jailparam_get takes as its key, by libjail's rule: a
// "lastjid" parameter if there is one, else "jid" when it holds a non-zero
// 32-bit value, else "name". -1 when none of them is there.
int KeyIndex(const platform::jailparam* jp, unsigned njp);

// Whether a call hands the record's value to libjail: a value the caller
// lent (FB_JP_RAWVALUE), which libjail reads or fills in place, or the
// key's. Any other value is the record's own, left from an earlier call;
// libjail is given none and allocates afresh, so a longer value than last
// time still fits.
bool HandsValue(const platform::jailparam& jp, bool key);

// Starts a record for `name` of the seam's `type`, `elemlen` bytes an
// element and the FB_JP_* `flags`. 0, or -1 with ENOMEM.
int StartRecord(platform::jailparam& jp, const char* name, int type, size_t elemlen, unsigned flags);

// Makes `len` bytes at `value` the record's own value, replacing (and
// freeing) an owned one or forgetting a lent one. 0, or -1 with ENOMEM.
int OwnValue(platform::jailparam& jp, const void* value, size_t len);

// jailparam_free: each record's name and owned value.
void FreeRecords(platform::jailparam* jp, unsigned njp);

// Copies a libjail error text into the calling thread's jail_errmsg, cut
// short and terminated.
void CopyErrmsg(const char* text);

}  // namespace tarnwick::freebsd
