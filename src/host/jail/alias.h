// Interface aliases on the host: putting them up and taking them down with
// ifconfig(8), and finding whether an alias's address is on its interface.
// Which entries of a definition ask for an alias, and the alias each gives,
// is the model's rule (model/address_entry.h). The book of which jails hold
// which alias is the host book (book.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/address_entry.h"
#include "platform/ifaddrs.h"
#include "platform/programs.h"

namespace tarnwick::host::jail {

// The alias type of the model, under the name this folder's book and
// lifecycle use.
using model::IfaceAlias;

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

// The look-up through getifaddrs: an entry of the alias's interface and
// family with its address. Fails with "reading the addresses of IFACE:
// getifaddrs: %s", wrapping the errno.
base::Result<bool> AddressOnInterface(platform::Interfaces& interfaces, const IfaceAlias& a);

}  // namespace detail

}  // namespace tarnwick::host::jail
