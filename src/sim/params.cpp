// Parameter table and value conversions of the simulated kernel.
#include "sim/params.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "platform/jail.h"
#include "sim/number.h"

namespace tarnwick::sim {
namespace {

using platform::FB_JAIL_SYS_DISABLE;
using platform::FB_JAIL_SYS_INHERIT;
using platform::FB_JAIL_SYS_NEW;

// Sizes of the string parameters, as the kernel declares them.
constexpr size_t kNameSize = 256;    // MAXHOSTNAMELEN
// Sizes count the terminating NUL. Both conversions refuse text whose length plus one exceeds the
// size, so a path holds at most 1023 characters.
constexpr size_t kPathSize = 1024;   // MAXPATHLEN
constexpr size_t kUUIDSize = 64;
constexpr size_t kReleaseSize = 32;

// Built once on first call. FindParam hands out pointers into this static vector, which stay valid
// for the program's life. The fields of each entry are name, type, string buffer size, canonical
// default ("" keeps none) and whether only the kernel sets it.
const std::vector<ParamDef>& Table() {
  static const std::vector<ParamDef> table = {
      {"jid", platform::FB_JPT_INT, 0, "", false},
      {"lastjid", platform::FB_JPT_INT, 0, "", false},
      {"name", platform::FB_JPT_STRING, kNameSize, "", false},
      {"path", platform::FB_JPT_STRING, kPathSize, "", false},
      {"parent", platform::FB_JPT_INT, 0, "0", true},
      {"dying", platform::FB_JPT_BOOL, 0, "", true},
      {"persist", platform::FB_JPT_BOOL, 0, "false", false},
      {"host.hostname", platform::FB_JPT_STRING, kNameSize, "", false},
      {"host.domainname", platform::FB_JPT_STRING, kNameSize, "", false},
      {"host.hostuuid", platform::FB_JPT_STRING, kUUIDSize, "00000000-0000-0000-0000-000000000000",
       false},
      {"host.hostid", platform::FB_JPT_INT, 0, "0", false},
      {"osrelease", platform::FB_JPT_STRING, kReleaseSize, "14.2-RELEASE", false},
      {"osreldate", platform::FB_JPT_INT, 0, "1402000", false},
      {"securelevel", platform::FB_JPT_INT, 0, "-1", false},
      {"devfs_ruleset", platform::FB_JPT_INT, 0, "0", false},
      {"enforce_statfs", platform::FB_JPT_INT, 0, "2", false},
      {"children.max", platform::FB_JPT_INT, 0, "0", false},
      {"children.cur", platform::FB_JPT_INT, 0, "0", true},
      {"cpuset.id", platform::FB_JPT_INT, 0, "1", true},
      {"vnet", platform::FB_JPT_JAILSYS, 0, "inherit", false},
      {"ip4", platform::FB_JPT_JAILSYS, 0, "inherit", false},
      {"ip6", platform::FB_JPT_JAILSYS, 0, "inherit", false},
      {"ip4.addr", platform::FB_JPT_IN_ADDR, 0, "", false},
      {"ip6.addr", platform::FB_JPT_IN6_ADDR, 0, "", false},
      {"ip4.saddrsel", platform::FB_JPT_BOOL, 0, "true", false},
      {"ip6.saddrsel", platform::FB_JPT_BOOL, 0, "true", false},
      {"sysvmsg", platform::FB_JPT_JAILSYS, 0, "disable", false},
      {"sysvsem", platform::FB_JPT_JAILSYS, 0, "disable", false},
      {"sysvshm", platform::FB_JPT_JAILSYS, 0, "disable", false},
      {"allow.chflags", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.extattr", platform::FB_JPT_BOOL, 0, "true", false},
      {"allow.mlock", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.devfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.fdescfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.linprocfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.linsysfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.nullfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.procfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.tmpfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.mount.zfs", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.nfsd", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.quotas", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.raw_sockets", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.read_msgbuf", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.reserved_ports", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.set_hostname", platform::FB_JPT_BOOL, 0, "true", false},
      {"allow.socket_af", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.suser", platform::FB_JPT_BOOL, 0, "true", false},
      {"allow.sysvipc", platform::FB_JPT_BOOL, 0, "false", false},
      {"allow.unprivileged_proc_debug", platform::FB_JPT_BOOL, 0, "true", false},
      {"allow.vmm", platform::FB_JPT_BOOL, 0, "false", false},
  };
  return table;
}

// Copies v's four bytes in host byte order, the layout CanonicalFromBinary reads back with memcpy.
std::string IntBytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Any value other than the three constants gives null, which both conversions use to reject it.
const char* JailSysName(int v) {
  switch (v) {
    case FB_JAIL_SYS_DISABLE:
      return "disable";
    case FB_JAIL_SYS_NEW:
      return "new";
    case FB_JAIL_SYS_INHERIT:
      return "inherit";
  }
  return nullptr;
}

}  // namespace

// An exact match is tried first, so a name that itself begins with "no" is found as it stands.
const ParamDef* FindParam(std::string_view name, bool* negated) {
  *negated = false;
  for (const ParamDef& d : Table()) {
    if (d.name == name) return &d;
  }
  // "nopersist", "allow.nomount": the last component with "no" before it.
  size_t dot = name.rfind('.');
  // last is where the final component starts, or 0 when there is no dot. For "allow.nomount" the
  // dot is at 5 and last is 6, so plain becomes "allow.mount".
  size_t last = dot == std::string_view::npos ? 0 : dot + 1;
  if (name.substr(last, 2) != "no") return nullptr;
  std::string plain = std::string(name.substr(0, last)) + std::string(name.substr(last + 2));
  for (const ParamDef& d : Table()) {
    // Only booleans have a "no" form. "nojid" strips to "jid", an integer, so it gives null.
    if (d.name == plain && d.type == platform::FB_JPT_BOOL) {
      *negated = true;
      return &d;
    }
  }
  return nullptr;
}

std::vector<std::string> SplitList(std::string_view canonical) {
  // An empty canonical text yields no addresses without calling Split.
  if (canonical.empty()) return {};
  return base::Split(canonical, ",");
}

bool ImportText(const ParamDef& def, std::string_view text, std::string& binary,
                std::string& errmsg) {
  std::string name(def.name);
  switch (def.type) {
    case platform::FB_JPT_STRING:
      // For host.hostname, with size 256, a 255-character name fits and a 256-character one is
      // refused.
      if (text.size() + 1 > def.size) {
        errmsg = name + ": value too long";
        return false;
      }
      // The binary form carries the terminating NUL the kernel wants.
      binary = std::string(text) + '\0';
      return true;
    case platform::FB_JPT_INT: {
      int64_t v = 0;
      // Parsing into 64 bits lets a value like 4294967296 be refused rather than wrap when
      // narrowed to 32 bits.
      if (!ParseNum(text, v) || v < INT32_MIN || v > INT32_MAX) {
        errmsg = name + ": non-integer value \"" + std::string(text) + "\"";
        return false;
      }
      binary = IntBytes(static_cast<int32_t>(v));
      return true;
    }
    case platform::FB_JPT_BOOL: {
      int64_t v = 0;
      // "true" and "false" match in any letter case. Otherwise any integer is taken and any
      // nonzero one stores 1, so "5" and "-1" both give 1.
      std::string lower = base::ToLowerASCII(text);
      if (lower == "true") {
        v = 1;
      } else if (lower == "false") {
        v = 0;
      } else if (!ParseNum(text, v)) {
        errmsg = name + ": unknown boolean value \"" + std::string(text) + "\"";
        return false;
      }
      binary = IntBytes(v != 0 ? 1 : 0);
      return true;
    }
    case platform::FB_JPT_JAILSYS: {
      // Names match in any letter case. The text is lowercased again on each of the three tries.
      for (int v : {FB_JAIL_SYS_DISABLE, FB_JAIL_SYS_NEW, FB_JAIL_SYS_INHERIT}) {
        if (base::ToLowerASCII(text) == JailSysName(v)) {
          binary = IntBytes(v);
          return true;
        }
      }
      int64_t v = 0;
      // A number is taken only when it names one of the three values and lies in 0..2.
      if (ParseNum(text, v) && JailSysName(static_cast<int>(v)) && v >= 0 && v <= 2) {
        binary = IntBytes(static_cast<int32_t>(v));
        return true;
      }
      errmsg = name + ": unknown jailsys value \"" + std::string(text) + "\"";
      return false;
    }
    case platform::FB_JPT_IN_ADDR:
    case platform::FB_JPT_IN6_ADDR: {
      bool v4 = def.type == platform::FB_JPT_IN_ADDR;
      binary.clear();
      // Empty text means no addresses, which gives an empty binary and success.
      if (text.empty()) return true;
      for (const std::string& item : base::Split(text, ",")) {
        unsigned char buf[16];
        if (inet_pton(v4 ? AF_INET : AF_INET6, item.c_str(), buf) != 1) {
          errmsg = name + ": not an " + (v4 ? "IPv4" : "IPv6") + " address: " + item;
          return false;
        }
        // Addresses are stored back to back in network byte order, 4 or 16 bytes each. This is how
        // CanonicalFromBinary splits them.
        binary.append(reinterpret_cast<const char*>(buf), v4 ? 4 : 16);
      }
      return true;
    }
  }
  // Reached only for a type that none of the cases names.
  errmsg = name + ": unknown parameter type";
  return false;
}

bool CanonicalFromBinary(const ParamDef& def, bool negated, const void* data, size_t len,
                         std::string& canonical, std::string& errmsg) {
  const char* p = static_cast<const char*>(data);
  std::string name(def.name);
  switch (def.type) {
    case platform::FB_JPT_STRING: {
      if (len > 0 && !p) {
        errmsg = name + ": missing value";
        return false;
      }
      // A null pointer with length 0 is read as an empty field.
      std::string_view field(p ? p : "", len);
      // A NUL must lie within the len bytes. The value is the text before the first NUL, so any
      // bytes after it are ignored.
      if (!base::ContainsNUL(field)) {
        // The kernel wants a terminated text that fits its buffer.
        errmsg = name + ": string not terminated";
        return false;
      }
      std::string v = base::UntilNUL(field);
      // The limit applies to the text before the NUL, not to len. A 300-byte buffer whose text
      // ends at byte 10 fits a size of 256.
      if (v.size() + 1 > def.size) {
        errmsg = name + ": value too long";
        return false;
      }
      canonical = std::move(v);
      return true;
    }
    case platform::FB_JPT_INT:
    case platform::FB_JPT_BOOL:
    case platform::FB_JPT_JAILSYS: {
      // Integers, booleans and jailsys values all cross as exactly four bytes.
      if (len != 4 || !p) {
        errmsg = name + ": wrong value size";
        return false;
      }
      int32_t v = 0;
      std::memcpy(&v, p, 4);
      if (def.type == platform::FB_JPT_INT) {
        canonical = std::to_string(v);
      } else if (def.type == platform::FB_JPT_BOOL) {
        // negated flips the stored value back to the plain name. A record made as "nopersist" with
        // 1 gives canonical "false" for persist.
        canonical = (v != 0) != negated ? "true" : "false";
      } else {
        const char* s = JailSysName(v);
        if (!s) {
          errmsg = name + ": invalid jailsys value " + std::to_string(v);
          return false;
        }
        canonical = s;
      }
      return true;
    }
    case platform::FB_JPT_IN_ADDR:
    case platform::FB_JPT_IN6_ADDR: {
      size_t elem = def.type == platform::FB_JPT_IN_ADDR ? 4 : 16;
      // The length must be a whole number of addresses. Zero gives an empty list.
      if (len % elem != 0 || (len > 0 && !p)) {
        errmsg = name + ": wrong value size";
        return false;
      }
      canonical.clear();
      for (size_t off = 0; off < len; off += elem) {
        char buf[INET6_ADDRSTRLEN];
        // INET6_ADDRSTRLEN is large enough for the text of either family.
        inet_ntop(elem == 4 ? AF_INET : AF_INET6, p + off, buf, sizeof buf);
        if (!canonical.empty()) canonical += ',';
        canonical += buf;
      }
      return true;
    }
  }
  errmsg = name + ": unknown parameter type";
  return false;
}

std::string BinaryFromCanonical(const ParamDef& def, std::string_view canonical) {
  std::string binary;
  std::string ignored;
  // Strings skip ImportText, so no length check is made here; only the NUL is added.
  if (def.type == platform::FB_JPT_STRING) return std::string(canonical) + '\0';
  if (!ImportText(def, canonical, binary, ignored)) {
    // The state holds only values the kernel accepted; a hand-edited state
    // file that does not is answered with the zero value of the type.
    if (def.type == platform::FB_JPT_IN_ADDR || def.type == platform::FB_JPT_IN6_ADDR) return {};
    return IntBytes(0);
  }
  return binary;
}

}  // namespace tarnwick::sim
