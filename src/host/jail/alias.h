// Interface aliases: the text form of a jail's address entries, which
// entries ask for a host interface alias, and the process-wide book of which
// jails hold which alias.
//
// An address entry reads [iface|]address[/prefix]. Only entries with an
// interface ask for an alias; every entry gives its address to the kernel's
// ip4.addr / ip6.addr parameter. Several jails may name one alias, so an
// alias is added to its interface when the first jail takes it and removed
// when the last one lets go; an alias that was already on the interface
// before the agent tried to add it is never recorded and never removed.
// FreeBSD's ifconfig adds an address the interface already has without a
// word, so the book looks at the interface's addresses before adding; an
// address put there between that look and the addition cannot be told
// apart from the agent's own.
//
// The book survives a restart of the agent in a file of its own (beside
// the definitions), replaced atomically whenever it changes: an alias is
// recorded before it is added, and forgotten on disk only after it was
// removed, so a crash in between leaves at worst an entry for an alias that
// is not there (whose later removal finds nothing, which counts as done),
// never an alias the agent added and no longer knows of. The file is read
// at the book's first use; a missing file is an empty book, one that does
// not read back fails every operation that needs it, naming the file, rather
// than let the agent forget what it added. Without a file the book lives in
// memory only. One mutex guards it and is held while /sbin/ifconfig runs and
// the file is written, so holds and releases of the whole process happen one
// after another. Entry parsing is pure and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail_definition.h"
#include "platform/files.h"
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

// What one hold changed, so that a start whose jail was then refused can
// give back exactly that.
struct HoldReceipt {
  std::string jail;
  std::vector<IfaceAlias> created;  // holdings this hold added
  std::optional<std::vector<IfaceAlias>> previous;  // the jail's list before
};

class AliasBook {
 public:
  // A book kept in memory only.
  AliasBook(IfconfigRunner run, AddressLookup present) : AliasBook(std::move(run), std::move(present), nullptr, {}) {}
  // A book kept in `file`, written through `files`; an empty `file` keeps it
  // in memory only (and `files` may then be null).
  AliasBook(IfconfigRunner run, AddressLookup present, platform::Files* files, std::string file)
      : run_(std::move(run)), present_(std::move(present)), files_(files), file_(std::move(file)) {}
  AliasBook(const AliasBook&) = delete;
  AliasBook& operator=(const AliasBook&) = delete;

  // Takes a holding of each alias for the jail, adding it to its interface
  // ("ifconfig IFACE FAMILY ADDR/BITS alias") when no jail holds it yet and
  // the interface does not have it already; one it has (or that ifconfig
  // answers "File exists" for) is left alone and not held. On a failed
  // look-up, addition or write of the book it gives back what this call
  // took, leaves the jail's recorded list as it was and fails with
  // "adding %s to %s: %v: %s" (or "adding %s to %s: %v" with the look-up's
  // or the book's error). On success the jail's list becomes the aliases
  // held, replacing an earlier one. `receipt`, when given, records what to
  // undo.
  base::Error HoldAliases(const std::string& jail, const std::vector<IfaceAlias>& aliases,
                          HoldReceipt* receipt = nullptr);

  // Gives back every holding recorded for the jail and removes the aliases
  // no jail holds any more ("ifconfig IFACE FAMILY ADDR -alias"). Every
  // removal is tried; the first failure other than a vanished address is
  // returned, and the book stays updated either way.
  base::Error ReleaseAliases(const std::string& jail);

  // Gives back only what one hold created and restores the jail's recorded
  // list from before it.
  base::Error UndoHold(const HoldReceipt& receipt);

  // The aliases recorded for a jail; none while the book's file does not
  // read back.
  std::vector<IfaceAlias> held(const std::string& jail);
  // Whether the book's file reads back: the error every change would give
  // while it does not, so that a caller who finds nothing held can tell an
  // empty book from one it cannot read.
  base::Error Readable();

 private:
  using JailLists = std::map<std::string, std::vector<IfaceAlias>>;

  // Reads the file at the first use: "interface alias book FILE: %w".
  base::Error LoadLocked();
  // Writes the lists as they are, with `jail`'s taken from `pending` when
  // given, unless the file already says so.
  base::Error SaveLocked(const std::string& jail = {}, const std::vector<IfaceAlias>* pending = nullptr);
  base::Error ReleaseLocked(const std::string& jail, const std::vector<IfaceAlias>& aliases);
  base::Error RemoveAliases(const std::vector<IfaceAlias>& aliases);

  IfconfigRunner run_;
  AddressLookup present_;
  platform::Files* const files_;
  const std::string file_;
  std::mutex alias_mu_;
  bool loaded_ = false;
  std::string saved_;  // the file's text as last read or written
  std::map<IfaceAlias, std::set<std::string>> alias_holders_;
  JailLists jail_aliases_;
};

// ---- the book's file ----

// Its text: {"jails": {NAME: [{"iface", "family", "addr"}, ...]}}, two-space
// indented, a jail without aliases left out.
std::string EncodeAliasBook(const std::map<std::string, std::vector<IfaceAlias>>& lists);
// Reads that text back; every alias must be one an entry could give.
base::Result<std::map<std::string, std::vector<IfaceAlias>>> DecodeAliasBook(std::string_view text);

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
