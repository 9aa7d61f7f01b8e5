/*
 * Helpers that keep the seam's jail parameter records apart from libjail. They map sysctl type
 * codes to FB_JPT_* types and pick the key parameter. Each record owns a strdup'd name and a
 * malloc'd value; a value flagged FB_JP_RAWVALUE is lent by the caller and is never freed here.
 */
#include "freebsd/jail_params.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarnwick::freebsd {

int SeamType(int ctltype, int structtype, unsigned flags) {
  switch (ctltype & kCtlTypeMask) {
    case kCtlTypeString:
      return platform::FB_JPT_STRING;
    case kCtlTypeInt:
    case kCtlTypeUInt:
    case kCtlTypeS32:
    case kCtlTypeU32:
      // The flags choose among the 32-bit codes; with both FB_JP_BOOL and FB_JP_JAILSYS set, the
      // type is bool, since that test comes first.
      if (flags & platform::FB_JP_BOOL) return platform::FB_JPT_BOOL;
      if (flags & platform::FB_JP_JAILSYS) return platform::FB_JPT_JAILSYS;
      return platform::FB_JPT_INT;
    case kCtlTypeStruct:
      if (structtype == kStructInAddr) return platform::FB_JPT_IN_ADDR;
      if (structtype == kStructIn6Addr) return platform::FB_JPT_IN6_ADDR;
      return 0;
    default:
      return 0;
  }
}

int KeyIndex(const platform::jailparam* jp, unsigned njp) {
  int lastjid = -1;
  int jid = -1;
  int name = -1;
  for (unsigned i = 0; i < njp; ++i) {
    if (!jp[i].jp_name) continue;
    std::string_view n = jp[i].jp_name;
    if (n == "lastjid") lastjid = static_cast<int>(i);
    if (n == "jid") jid = static_cast<int>(i);
    if (n == "name") name = static_cast<int>(i);
  }
  // lastjid wins even when jid is set. jid counts only at exactly four bytes and non-zero, so a
  // jid of 0 falls back to name.
  if (lastjid >= 0) return lastjid;
  if (jid >= 0 && jp[jid].jp_value && jp[jid].jp_valuelen == sizeof(int32_t)) {
    int32_t v = 0;
    std::memcpy(&v, jp[jid].jp_value, sizeof v);
    if (v != 0) return jid;
  }
  return name;
}

bool HandsValue(const platform::jailparam& jp, bool key) {
  if (!jp.jp_value) return false;
  return key || (jp.jp_flags & platform::FB_JP_RAWVALUE) != 0;
}

int StartRecord(platform::jailparam& jp, const char* name, int type, size_t elemlen, unsigned flags) {
  jp = platform::jailparam{};
  jp.jp_name = ::strdup(name);
  if (!jp.jp_name) {
    errno = ENOMEM;
    return -1;
  }
  jp.jp_ctltype = type;
  jp.jp_elemlen = elemlen;
  // Only the type-describing bits survive, so FB_JP_RAWVALUE starts clear and a new record lends
  // nothing.
  jp.jp_flags = flags & (platform::FB_JP_BOOL | platform::FB_JP_NOBOOL | platform::FB_JP_JAILSYS);
  return 0;
}

int OwnValue(platform::jailparam& jp, const void* value, size_t len) {
  // At least one byte, so even a zero-length value gets a real pointer to own.
  void* copy = std::malloc(len ? len : 1);
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  if (len) std::memcpy(copy, value, len);
  if (!(jp.jp_flags & platform::FB_JP_RAWVALUE)) std::free(jp.jp_value);
  jp.jp_value = copy;
  jp.jp_valuelen = len;
  jp.jp_flags &= ~platform::FB_JP_RAWVALUE;
  return 0;
}

void FreeRecords(platform::jailparam* jp, unsigned njp) {
  for (unsigned i = 0; i < njp; ++i) {
    std::free(jp[i].jp_name);
    if (!(jp[i].jp_flags & platform::FB_JP_RAWVALUE)) std::free(jp[i].jp_value);
    jp[i].jp_name = nullptr;
    jp[i].jp_value = nullptr;
    jp[i].jp_valuelen = 0;
  }
}

void CopyErrmsg(const char* text) {
  // The length is capped at FB_JAIL_ERRMSGLEN - 1, so the terminator at index n always fits.
  size_t n = text ? ::strnlen(text, platform::FB_JAIL_ERRMSGLEN - 1) : 0;
  if (n) std::memcpy(platform::jail_errmsg, text, n);
  platform::jail_errmsg[n] = '\0';
}

}  // namespace tarnwick::freebsd
