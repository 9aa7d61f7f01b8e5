/*
 * Takes jail address entries of the form [iface|]address[/prefix] apart and checks those that ask
 * for an interface alias. SplitEntry splits without checking; JailAddrs keeps only the address for
 * the kernel, and Aliases sends each entry that has an interface to Alias, which checks the name,
 * family, address kind and prefix, then builds a canonical single-address alias.
 */
#include "model/address_entry.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/net.h"
#include "base/text.h"

namespace tarnwick::model {
namespace {

const RE2& IfaceNamePattern() {
  // A lowercase letter, then up to 14 lowercase letters, digits, "_" or ".", so a name has 1 to 15
  // characters.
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

}  // namespace

// With no "/", find returns npos and substr keeps the whole text.
std::string IfaceAlias::BareAddr() const { return addr.substr(0, addr.find('/')); }

AddressEntry SplitEntry(std::string_view entry) {
  AddressEntry out;
  // Only the first "|" and the first "/" split, so "a|b|c" gives iface "a" and address "b|c".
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

base::Result<IfaceAlias> Alias(std::string_view entry, std::string_view family) {
  const bool inet = family == "inet";
  const int bits = inet ? 32 : 128;
  AddressEntry e = SplitEntry(entry);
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

base::Result<std::vector<IfaceAlias>> Aliases(const JailDefinition& definition) {
  std::vector<IfaceAlias> out;
  for (const auto& [entries, family] : {std::pair{&definition.ip4, "inet"}, std::pair{&definition.ip6, "inet6"}}) {
    for (const std::string& entry : *entries) {
      // Entries without an interface give no alias and are not checked here.
      if (entry.find('|') == std::string::npos) continue;
      base::Result<IfaceAlias> a = Alias(entry, family);
      if (!a) return a.error();
      out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace tarnwick::model
