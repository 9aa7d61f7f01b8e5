// Interface aliases: the text form of a jail's address entries and which
// entries ask for a host interface alias. An address entry reads
// [iface|]address[/prefix]. Only entries with an interface ask for an alias;
// every entry gives its address to the kernel's ip4.addr / ip6.addr
// parameter. The book of which jails hold which alias is the host book
// (book.h). Entry parsing is pure and safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail_definition.h"
#include "platform/ifaddrs.h"
#include "platform/programs.h"

namespace tarnwick::host::jail {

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
base::Result<std::vector<IfaceAlias>> Aliases(const model::JailDefinition& definition);

// What a run of a host program left: its standard output and error together,
// trimmed, and the run's error (empty on exit status 0).
struct RunOutcome {
  std::string output;
  base::Error error;
};

// Runs /sbin/ifconfig with these arguments, directly and without a time limit.
using IfconfigRunner = std::function<RunOutcome(const std::vector<std::string>& args)>;

// The runner of the real program, through the platform's programs.
RunOutcome RunIfconfig(platform::Programs& programs, const std::vector<std::string>& args);

// Whether an alias's address is on its interface now (either prefix
// length); an error when the host's addresses cannot be read.
using AddressLookup = std::function<base::Result<bool>(const IfaceAlias&)>;

// ---- for this folder's files and its tests ----
namespace detail {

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

// The look-up through getifaddrs: an entry of the alias's interface and
// family with its address. Fails with "reading the addresses of IFACE:
// getifaddrs: %s", wrapping the errno.
base::Result<bool> AddressOnInterface(platform::Interfaces& interfaces, const IfaceAlias& a);

}  // namespace detail

}  // namespace tarnwick::host::jail
