#include "host/jail/alias.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/net.h"
#include "base/text.h"

namespace tarnwick::host::jail {
namespace {

// FreeBSD's kernel may hand out an IPv6 link-local address with its
// interface index in the second 16-bit group; on one interface that index
// adds nothing, so it is left out of the comparison.
bool SameAddress(const base::IPAddr& have, const base::IPAddr& want) {
  auto bytes = [](const base::IPAddr& ip) {
    std::array<std::uint8_t, 16> b = ip.bytes();
    if (!ip.is_v4() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80) b[2] = b[3] = 0;
    return b;
  };
  return bytes(have) == bytes(want);
}

}  // namespace

namespace detail {

base::Result<bool> AddressOnInterface(platform::Interfaces& interfaces, const IfaceAlias& a) {
  const int family = a.family == "inet" ? AF_INET : AF_INET6;
  std::optional<base::IPAddr> want = base::ParseIP(a.BareAddr());
  if (!want) return base::Errorf("{} is not an {} address", base::Quote(a.BareAddr()), a.family);
  platform::IfAddrs* list = nullptr;
  if (interfaces.getifaddrs(&list) != 0) {
    int err = errno != 0 ? errno : EIO;
    return base::Error::Wrap(fmt::format("reading the addresses of {}: getifaddrs: {}", a.iface, base::ErrnoText(err)),
                             base::Error::FromErrno(err));
  }
  bool found = false;
  for (const platform::IfAddrs* e = list; e && !found; e = e->ifa_next) {
    if (!e->ifa_name || a.iface != e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != family) continue;
    std::optional<base::IPAddr> have = base::IPFromSockaddr(e->ifa_addr);
    found = have && SameAddress(*have, *want);
  }
  interfaces.freeifaddrs(list);
  return found;
}

}  // namespace detail

}  // namespace tarnwick::host::jail
