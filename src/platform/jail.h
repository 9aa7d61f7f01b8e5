// Jails: libjail's parameter calls and the jail system calls, in FreeBSD's
// shapes. Every call returns -1 (or NULL) and sets errno on failure; calls
// that can explain a failure also write a text into `jail_errmsg`, as libjail
// does. The interface exists so that the host-access code can run against
// the simulated host (src/sim/) on Linux, or a test double; on FreeBSD it
// would forward to libjail unchanged.
//
// Parameters are typed by the kernel's table (see src/sim/README.md for the
// simulated one): an unknown name fails jailparam_init with ENOENT and
// "unknown parameter: NAME". Value layouts after jailparam_get or a raw
// import:
//   - FB_JPT_STRING: a NUL-terminated text in a buffer of jp_valuelen bytes;
//   - FB_JPT_INT, FB_JPT_BOOL, FB_JPT_JAILSYS: one 32-bit int (4 bytes);
//   - FB_JPT_IN_ADDR: 4 bytes per IPv4 address, network order, jp_valuelen
//     bytes in all (jp_elemlen 4);
//   - FB_JPT_IN6_ADDR: 16 bytes per IPv6 address (jp_elemlen 16).
//
// Threading: the calls may be made from any thread. `jail_errmsg` is kept
// per thread (libjail's is one buffer for the process), so a failure on one
// thread never overwrites the text another thread is about to copy.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::platform {

// jail_set / jailparam_set flags.
inline constexpr int FB_JAIL_CREATE = 0x01;  // create a new jail
inline constexpr int FB_JAIL_UPDATE = 0x02;  // change an existing jail
inline constexpr int FB_JAIL_ATTACH = 0x04;  // put the calling process in it
inline constexpr int FB_JAIL_DYING = 0x08;   // jail_get: also see dying jails

// Size of the error text buffer.
inline constexpr size_t FB_JAIL_ERRMSGLEN = 1024;

// libjail's error text of the last failed call on this thread.
extern thread_local char jail_errmsg[FB_JAIL_ERRMSGLEN];

// jailparam.jp_flags.
inline constexpr unsigned FB_JP_RAWVALUE = 0x01;  // jp_value is the caller's, not freed
inline constexpr unsigned FB_JP_BOOL = 0x02;      // a boolean parameter
inline constexpr unsigned FB_JP_NOBOOL = 0x04;    // initialised by its "no" name (allow.nomount)
inline constexpr unsigned FB_JP_JAILSYS = 0x08;   // a disable/new/inherit parameter

// jailparam.jp_ctltype: the value type of a parameter (our own codes).
inline constexpr int FB_JPT_INT = 1;
inline constexpr int FB_JPT_STRING = 2;
inline constexpr int FB_JPT_BOOL = 3;
inline constexpr int FB_JPT_JAILSYS = 4;
inline constexpr int FB_JPT_IN_ADDR = 5;
inline constexpr int FB_JPT_IN6_ADDR = 6;

// Values of FB_JPT_JAILSYS parameters ("vnet", "sysvmsg", "ip4", ...).
inline constexpr int FB_JAIL_SYS_DISABLE = 0;
inline constexpr int FB_JAIL_SYS_NEW = 1;
inline constexpr int FB_JAIL_SYS_INHERIT = 2;

// One named jail parameter, as libjail keeps it. jailparam_init fills the
// name and type; an import or a jailparam_get fills the value.
struct jailparam {
  char* jp_name = nullptr;      // owned (freed by jailparam_free)
  void* jp_value = nullptr;     // owned unless FB_JP_RAWVALUE
  size_t jp_valuelen = 0;       // bytes at jp_value
  size_t jp_elemlen = 0;        // bytes per element of an array type, else the value size
  int jp_ctltype = 0;           // JPT_*
  unsigned jp_flags = 0;        // JP_*
};

class Jails {
 public:
  virtual ~Jails() = default;

  // Initialises `jp` (which the caller zeroed) for the parameter `name`.
  // 0, or -1 with errno: ENOENT "unknown parameter: NAME".
  virtual int jailparam_init(jailparam* jp, const char* name) = 0;

  // Converts the text `value` into the parameter's type: "true"/"false"
  // (or an integer) for booleans, decimal integers, "disable"/"new"/
  // "inherit" for the jail-system parameters, comma-separated addresses
  // for ip4.addr and ip6.addr (an empty text is no address). 0, or -1 with
  // errno EINVAL and a text naming the parameter and value.
  virtual int jailparam_import(jailparam* jp, const char* value) = 0;

  // Points the parameter at `value` (`valuelen` bytes, the layout above)
  // without copying it; sets FB_JP_RAWVALUE so jailparam_free leaves it.
  virtual int jailparam_import_raw(jailparam* jp, void* value, size_t valuelen) = 0;

  // jail_set(2) of the parameters with `flags` (FB_JAIL_CREATE, FB_JAIL_UPDATE,
  // FB_JAIL_ATTACH). The jail is keyed by "jid" (when not 0) or "name".
  // Returns the jail id, or -1 with errno and jail_errmsg (the kernel's
  // text, or "jail_set: " and strerror when the kernel gave none).
  virtual int jailparam_set(jailparam* jp, unsigned njp, int flags) = 0;

  // jail_get(2): the first parameter among "lastjid", "jid" and "name" that
  // holds a value is the key ("lastjid": the jail after that id). Fills the
  // values of the others, allocating a buffer for any without one. Flag
  // FB_JAIL_DYING also finds dying jails. Returns the jail id, or -1 with
  // errno (ENOENT when no such jail) and jail_errmsg.
  virtual int jailparam_get(jailparam* jp, unsigned njp, int flags) = 0;

  // Frees each parameter's name and owned value (not the array itself).
  virtual void jailparam_free(jailparam* jp, unsigned njp) = 0;

  // The id of the running jail named `name`, or whose id is `name` in
  // decimal. -1 with errno ENOENT and jail_errmsg `jail "NAME" not found`.
  virtual int jail_getid(const char* name) = 0;

  // The raw system call: `iov` holds name/value pairs (a NUL-terminated
  // name, then its value buffer). Keys as jailparam_get; the kernel writes
  // the other values into the buffers given, an "errmsg" pair receives the
  // kernel's text. A string or address list that does not fit its buffer
  // fails with EINVAL; the iov_len of an address list is set to the bytes
  // returned. Returns the
  // jail id, or -1 with errno (ENOENT: no such jail, or none after lastjid).
  virtual int jail_get(struct iovec* iov, unsigned niov, int flags) = 0;

  // Removes the jail and kills its processes. 0, or -1 with errno EINVAL
  // when no live jail has the id.
  virtual int jail_remove(int jid) = 0;

  // Puts the calling process into the jail (and changes its directory to
  // the jail's root). 0, or -1 with errno EINVAL when no live jail has it.
  virtual int jail_attach(int jid) = 0;
};

// The raw "ip4.addr" value as dotted texts: four bytes per address in
// stored (network) order; a trailing partial group is ignored.
std::vector<std::string> IP4Addrs(std::span<const uint8_t> raw);

}  // namespace tarnwick::platform
