// A jail's address entries: their text form and which of them ask for a
// host interface alias. An address entry reads [iface|]address[/prefix].
// Only entries with an interface ask for an alias; every entry gives its
// address to the kernel's ip4.addr / ip6.addr parameter. Pure rules on
// text, safe from any thread; putting an alias up and finding one on the
// host is host access (host/jail/alias.h).
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "model/jail_definition.h"

namespace tarnwick::model {

// One host interface alias; the three texts together are its identity.
struct IfaceAlias {
  std::string iface;   // interface name, such as "em0"
  std::string family;  // "inet" or "inet6"
  std::string addr;    // canonical address, "/", then 32 or 128

  // The address without its "/bits".
  std::string BareAddr() const;

  friend bool operator==(const IfaceAlias&, const IfaceAlias&) = default;
  friend auto operator<=>(const IfaceAlias& a, const IfaceAlias& b) {
    return std::tie(a.iface, a.family, a.addr) <=> std::tie(b.iface, b.family, b.addr);
  }
};

// Checks one entry that names an interface and gives its alias; `family` is
// "inet" (32 bits) or "inet6" (128 bits).
base::Result<IfaceAlias> Alias(std::string_view entry, std::string_view family);

// The aliases a definition asks for: its "ip4" entries with an interface,
// then its "ip6" ones, in definition order. The first invalid entry fails
// the call.
base::Result<std::vector<IfaceAlias>> Aliases(const JailDefinition& definition);

// An entry taken apart: the interface before the first "|" (none without
// one), then the address before the first "/" and the prefix after it.
struct AddressEntry {
  std::string iface;
  bool has_iface = false;
  std::string addr;
  std::string prefix;
};
AddressEntry SplitEntry(std::string_view entry);

// The address part of each entry, in order, unchecked: what the kernel's
// address parameters receive.
std::vector<std::string> JailAddrs(const std::vector<std::string>& entries);

}  // namespace tarnwick::model
