#include "host/jail/alias.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/net.h"
#include "base/text.h"

namespace tarnwick::host::jail {
namespace {

const RE2& IfaceNamePattern() {
  static const RE2 pattern("^[a-z][a-z0-9_.]{0,14}$");
  return pattern;
}

bool IsHostAddress(const base::IPAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) {
    bool multicast = (b[12] & 0xf0) == 0xe0;
    bool broadcast = b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255;
    return !ip.IsUnspecified() && !multicast && !broadcast;
  }
  return !ip.IsUnspecified() && b[0] != 0xff;
}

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

std::string IfaceAlias::BareAddr() const { return addr.substr(0, addr.find('/')); }

namespace detail {

AddressEntry SplitEntry(std::string_view entry) {
  AddressEntry out;
  if (size_t bar = entry.find('|'); bar != std::string_view::npos) {
    out.iface = std::string(entry.substr(0, bar));
    out.has_iface = true;
    entry.remove_prefix(bar + 1);
  }
  size_t slash = entry.find('/');
  out.addr = std::string(entry.substr(0, slash));
  if (slash != std::string_view::npos) out.prefix = std::string(entry.substr(slash + 1));
  return out;
}

std::vector<std::string> JailAddrs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) out.push_back(SplitEntry(e).addr);
  return out;
}

}  // namespace detail

base::Result<IfaceAlias> Alias(std::string_view entry, std::string_view family) {
  const bool inet = family == "inet";
  const int bits = inet ? 32 : 128;
  detail::AddressEntry e = detail::SplitEntry(entry);
  const std::string quoted = base::Quote(entry);
  if (!RE2::FullMatch(e.iface, IfaceNamePattern())) {
    return base::Errorf("jail address {}: {} is not an interface name", quoted, base::Quote(e.iface));
  }
  std::optional<base::IPAddr> ip = base::ParseIP(e.addr);
  if (!ip || ip->is_v4() != inet) {
    return base::Errorf("jail address {}: {} is not an {} address", quoted, base::Quote(e.addr), family);
  }
  if (!IsHostAddress(*ip)) {
    return base::Errorf("jail address {}: {} is not a host address", quoted, e.addr);
  }
  if (!e.prefix.empty() && e.prefix != std::to_string(bits)) {
    return base::Errorf("jail address {}: an interface alias must be a single address (/{})", quoted, bits);
  }
  return IfaceAlias{e.iface, std::string(family), fmt::format("{}/{}", ip->String(), bits)};
}

base::Result<std::vector<IfaceAlias>> Aliases(const model::JailDefinition& definition) {
  std::vector<IfaceAlias> out;
  for (const auto& [entries, family] : {std::pair{&definition.ip4, "inet"}, std::pair{&definition.ip6, "inet6"}}) {
    for (const std::string& entry : *entries) {
      if (entry.find('|') == std::string::npos) continue;
      base::Result<IfaceAlias> a = Alias(entry, family);
      if (!a) return a.error();
      out.push_back(std::move(*a));
    }
  }
  return out;
}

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
