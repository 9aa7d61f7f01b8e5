// Parameter table and value conversions of the simulated kernel.
#include "platform/sim/params.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "platform/jail.h"
#include "platform/sim/number.h"

namespace tarnwick::platform::sim {
namespace {

// Sizes of the string parameters, as the kernel declares them.
constexpr size_t kNameSize = 256;    // MAXHOSTNAMELEN
constexpr size_t kPathSize = 1024;   // MAXPATHLEN
constexpr size_t kUUIDSize = 64;
constexpr size_t kReleaseSize = 32;

// Built once on first use and returned by reference, so the pointers FindParam hands out stay
// valid for the rest of the program. Each entry gives the name, the type, the buffer size of a
// string parameter (0 for the others) and the default canonical text.
const std::vector<ParamDef>& Table() {
  static const std::vector<ParamDef> table = {
      {"jid", JPT_INT, 0, "", false},
      {"lastjid", JPT_INT, 0, "", false},
      {"name", JPT_STRING, kNameSize, "", false},
      {"path", JPT_STRING, kPathSize, "", false},
      {"parent", JPT_INT, 0, "0", true},
      {"dying", JPT_BOOL, 0, "", true},
      {"persist", JPT_BOOL, 0, "false", false},
      {"host.hostname", JPT_STRING, kNameSize, "", false},
      {"host.domainname", JPT_STRING, kNameSize, "", false},
      {"host.hostuuid", JPT_STRING, kUUIDSize, "00000000-0000-0000-0000-000000000000", false},
      {"host.hostid", JPT_INT, 0, "0", false},
      {"osrelease", JPT_STRING, kReleaseSize, "14.2-RELEASE", false},
      {"osreldate", JPT_INT, 0, "1402000", false},
      {"securelevel", JPT_INT, 0, "-1", false},
      {"devfs_ruleset", JPT_INT, 0, "0", false},
      {"enforce_statfs", JPT_INT, 0, "2", false},
      {"children.max", JPT_INT, 0, "0", false},
      {"children.cur", JPT_INT, 0, "0", true},
      {"cpuset.id", JPT_INT, 0, "1", true},
      {"vnet", JPT_JAILSYS, 0, "inherit", false},
      {"ip4", JPT_JAILSYS, 0, "inherit", false},
      {"ip6", JPT_JAILSYS, 0, "inherit", false},
      {"ip4.addr", JPT_IN_ADDR, 0, "", false},
      {"ip6.addr", JPT_IN6_ADDR, 0, "", false},
      {"ip4.saddrsel", JPT_BOOL, 0, "true", false},
      {"ip6.saddrsel", JPT_BOOL, 0, "true", false},
      {"sysvmsg", JPT_JAILSYS, 0, "disable", false},
      {"sysvsem", JPT_JAILSYS, 0, "disable", false},
      {"sysvshm", JPT_JAILSYS, 0, "disable", false},
      {"allow.chflags", JPT_BOOL, 0, "false", false},
      {"allow.extattr", JPT_BOOL, 0, "true", false},
      {"allow.mlock", JPT_BOOL, 0, "false", false},
      {"allow.mount", JPT_BOOL, 0, "false", false},
      {"allow.mount.devfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.fdescfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.linprocfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.linsysfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.nullfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.procfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.tmpfs", JPT_BOOL, 0, "false", false},
      {"allow.mount.zfs", JPT_BOOL, 0, "false", false},
      {"allow.nfsd", JPT_BOOL, 0, "false", false},
      {"allow.quotas", JPT_BOOL, 0, "false", false},
      {"allow.raw_sockets", JPT_BOOL, 0, "false", false},
      {"allow.read_msgbuf", JPT_BOOL, 0, "false", false},
      {"allow.reserved_ports", JPT_BOOL, 0, "false", false},
      {"allow.set_hostname", JPT_BOOL, 0, "true", false},
      {"allow.socket_af", JPT_BOOL, 0, "false", false},
      {"allow.suser", JPT_BOOL, 0, "true", false},
      {"allow.sysvipc", JPT_BOOL, 0, "false", false},
      {"allow.unprivileged_proc_debug", JPT_BOOL, 0, "true", false},
      {"allow.vmm", JPT_BOOL, 0, "false", false},
  };
  return table;
}

// Copies the four bytes of `v` in host byte order, the same layout CanonicalFromBinary reads back
// with memcpy.
std::string IntBytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Returns null for any number that is not one of the three jailsys values; ImportText and
// CanonicalFromBinary both treat that null as a rejected value.
const char* JailSysName(int v) {
  switch (v) {
    case JAIL_SYS_DISABLE: return "disable";
    case JAIL_SYS_NEW: return "new";
    case JAIL_SYS_INHERIT: return "inherit";
  }
  return nullptr;
}

}  // namespace

// The exact name is tried first, so a real parameter whose name begins with "no" is never split.
// Otherwise "allow.nomount" gives last = 6 and plain = "allow.mount", and "nopersist" (no dot)
// gives last = 0 and plain = "persist". Only a JPT_BOOL match counts, so "nopath" returns null.
const ParamDef* FindParam(std::string_view name, bool* negated) {
  *negated = false;
  for (const ParamDef& d : Table()) {
    if (d.name == name) return &d;
  }
  // "nopersist", "allow.nomount": the last component with "no" before it.
  size_t dot = name.rfind('.');
  size_t last = dot == std::string_view::npos ? 0 : dot + 1;
  // The check runs before substr(last + 2), so a name too short to hold "no" returns here and
  // never reaches that call.
  if (name.substr(last, 2) != "no") return nullptr;
  std::string plain = std::string(name.substr(0, last)) + std::string(name.substr(last + 2));
  for (const ParamDef& d : Table()) {
    if (d.name == plain && d.type == JPT_BOOL) {
      *negated = true;
      return &d;
    }
  }
  return nullptr;
}

// Empty text yields no items here rather than being passed to Split.
std::vector<std::string> SplitList(std::string_view canonical) {
  if (canonical.empty()) return {};
  return base::Split(canonical, ",");
}

// Turns a caller's text into the binary form jail_set receives. On failure only `errmsg` is set,
// and `binary` may already be cleared.
bool ImportText(const ParamDef& def, std::string_view text, std::string& binary,
                std::string& errmsg) {
  std::string name(def.name);
  switch (def.type) {
    case JPT_STRING:
      // The size counts the terminating NUL: with kNameSize 256, a 255-byte name fits and a
      // 256-byte one is refused.
      if (text.size() + 1 > def.size) {
        errmsg = name + ": value too long";
        return false;
      }
      binary = std::string(text) + '\0';
      return true;
    case JPT_INT: {
      int64_t v = 0;
      // ParseNum reads into 64 bits, so a value such as 4294967296 parses but is refused here by
      // the 32-bit range check.
      if (!ParseNum(text, v) || v < INT32_MIN || v > INT32_MAX) {
        errmsg = name + ": non-integer value \"" + std::string(text) + "\"";
        return false;
      }
      binary = IntBytes(static_cast<int32_t>(v));
      return true;
    }
    case JPT_BOOL: {
      int64_t v = 0;
      // Only the words are matched case-insensitively; a number is parsed from the original text.
      // So "TRUE" and "2" both give 1, while "yes" is refused.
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
    case JPT_JAILSYS: {
      for (int v : {JAIL_SYS_DISABLE, JAIL_SYS_NEW, JAIL_SYS_INHERIT}) {
        if (base::ToLowerASCII(text) == JailSysName(v)) {
          binary = IntBytes(v);
          return true;
        }
      }
      int64_t v = 0;
      // A number is accepted only when it lies in 0 to 2 and also names a jailsys value.
      if (ParseNum(text, v) && JailSysName(static_cast<int>(v)) && v >= 0 && v <= 2) {
        binary = IntBytes(static_cast<int32_t>(v));
        return true;
      }
      errmsg = name + ": unknown jailsys value \"" + std::string(text) + "\"";
      return false;
    }
    case JPT_IN_ADDR:
    case JPT_IN6_ADDR: {
      bool v4 = def.type == JPT_IN_ADDR;
      binary.clear();
      if (text.empty()) return true;
      for (const std::string& item : base::Split(text, ",")) {
        unsigned char buf[16];
        if (inet_pton(v4 ? AF_INET : AF_INET6, item.c_str(), buf) != 1) {
          errmsg = name + ": not an " + (v4 ? "IPv4" : "IPv6") + " address: " + item;
          return false;
        }
        binary.append(reinterpret_cast<const char*>(buf), v4 ? 4 : 16);
      }
      return true;
    }
  }
  errmsg = name + ": unknown parameter type";
  return false;
}

// Works in the reverse direction, from the bytes a caller passed. `negated` flips booleans, so a
// stored 1 read as "nopersist" becomes "false".
bool CanonicalFromBinary(const ParamDef& def, bool negated, const void* data, size_t len,
                         std::string& canonical, std::string& errmsg) {
  const char* p = static_cast<const char*>(data);
  std::string name(def.name);
  switch (def.type) {
    case JPT_STRING: {
      if (len > 0 && !p) {
        errmsg = name + ": missing value";
        return false;
      }
      // The value runs up to the first NUL inside `len`: "abc\0xy" gives "abc". The size check
      // below counts that NUL, as ImportText's does.
      std::string_view field(p ? p : "", len);
      if (!base::ContainsNUL(field)) {
        // The kernel wants a terminated text that fits its buffer.
        errmsg = name + ": string not terminated";
        return false;
      }
      std::string v = base::UntilNUL(field);
      if (v.size() + 1 > def.size) {
        errmsg = name + ": value too long";
        return false;
      }
      canonical = std::move(v);
      return true;
    }
    case JPT_INT:
    case JPT_BOOL:
    case JPT_JAILSYS: {
      // Integers, booleans and jailsys values must all be exactly four bytes.
      if (len != 4 || !p) {
        errmsg = name + ": wrong value size";
        return false;
      }
      int32_t v = 0;
      std::memcpy(&v, p, 4);
      if (def.type == JPT_INT) {
        canonical = std::to_string(v);
      } else if (def.type == JPT_BOOL) {
        // This is an exclusive-or: a nonzero value gives "true", unless the name was negated.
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
    case JPT_IN_ADDR:
    case JPT_IN6_ADDR: {
      size_t elem = def.type == JPT_IN_ADDR ? 4 : 16;
      // A zero length is accepted and gives an empty canonical list.
      if (len % elem != 0 || (len > 0 && !p)) {
        errmsg = name + ": wrong value size";
        return false;
      }
      canonical.clear();
      for (size_t off = 0; off < len; off += elem) {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(elem == 4 ? AF_INET : AF_INET6, p + off, buf, sizeof buf);
        // The addresses are joined with commas, the same form that ImportText and SplitList split.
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
  // Strings skip ImportText, so a stored string is not checked against its size again.
  if (def.type == JPT_STRING) return std::string(canonical) + '\0';
  if (!ImportText(def, canonical, binary, ignored)) {
    // The state holds only values the kernel accepted; a hand-edited state
    // file that does not is answered with the zero value of the type.
    if (def.type == JPT_IN_ADDR || def.type == JPT_IN6_ADDR) return {};
    return IntBytes(0);
  }
  return binary;
}

}  // namespace tarnwick::platform::sim
