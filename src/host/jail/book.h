// The agent's book of what it put on the host for each jail: the mounts it
// made, each by the file-system id the kernel gave it, and the interface
// aliases it added. A teardown removes exactly what the book holds for a
// jail and never judges from paths whose mount something is; what the
// agent did not make (the operator's own addresses, the mounts of a jail
// started outside the agent, or of an older agent before the book) is never
// in it and never removed.
//
// Aliases: several jails may name one alias, so an alias is added to its
// interface when the first jail takes it and removed when the last one lets
// go, unless a running jail the agent did not start uses the address by
// then. An alias that was already on the interface before the agent tried
// to add it is never recorded. FreeBSD's ifconfig adds an address the
// interface already has without a word, so the book looks at the
// interface's addresses before adding; an address put there between that
// look and the addition cannot be told apart from the agent's own.
//
// The order of writing and changing keeps the book a superset of what the
// agent made, so that a kill -9 anywhere leaves nothing the book does not
// know of:
// - an alias is recorded before ifconfig adds it, and forgotten on disk only
//   after ifconfig removed it. A crash in between leaves an entry for an
//   address that is not there, whose later removal finds nothing, which
//   counts as done.
// - a mount is recorded before nmount(2) is called, as pending: its target,
//   its type and the file-system id statfs(2) gave at the target before. Its
//   own id is recorded once nmount returned and statfs read it. A pending
//   entry found later is settled by one look at the target: a file system of
//   the recorded type mounted exactly there, whose id is neither the one
//   from before nor one the book holds for another mount, is the one the
//   agent made; otherwise nmount never ran and the entry goes. That look is
//   the only place a path decides anything, and only for the moment between
//   nmount returning and its id reaching the disk.
// - a mount is forgotten on disk after it came down; an entry whose file
//   system is no longer there (unmount by id: no such file system) is
//   dropped quietly.
//
// The book is stamped with the host's boot (kern.boottime). A book written
// on an earlier boot describes a host that no longer exists: it is set aside
// (renamed, kept for the operator, said in the log) and a new one begins.
// A book that does not read back fails only the changes that need it,
// naming the file; it is never taken for an empty one.
//
// The book lives in one file beside the definitions, replaced atomically at
// each change; an address book of an earlier version of the agent in the
// same directory is taken over once. Without a file the book lives in
// memory only. One mutex guards it and is held while /sbin/ifconfig runs and
// the file is written; changing callers arrive serialised by the lifecycle
// lock anyway.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "host/jail/alias.h"
#include "platform/files.h"
#include "platform/mount.h"
#include "platform/sysctl.h"

namespace tarnwick::host::jail {

// When the host's current boot began (kern.boottime).
using BootClock = std::function<base::Result<platform::FbTimeval>()>;

// Whether a running jail other than `jail` uses the alias's address now.
using AddressInUse = std::function<base::Result<bool>(const IfaceAlias&, const std::string& jail)>;

// One mount the agent made, or is making, for a jail.
struct BookMount {
  std::string target;  // in-jail target, as the definition writes it
  std::string at;      // the host path it was mounted on
  std::string type;    // "devfs" or "nullfs"
  // The mount's own file-system id; absent while nmount may have run but
  // its id is not yet on disk.
  std::optional<platform::Fsid> fsid;
  platform::Fsid before;  // the id statfs(2) gave at `at` before the mount

  friend bool operator==(const BookMount&, const BookMount&) = default;
};

// What the book holds for one jail.
struct BookEntry {
  std::vector<IfaceAlias> aliases;  // in the order taken
  std::vector<BookMount> mounts;    // in the order made
};
using BookEntries = std::map<std::string, BookEntry>;

// What one hold changed, so that a start whose jail was then refused can
// give back exactly that.
struct HoldReceipt {
  std::string jail;
  std::vector<IfaceAlias> created;                  // holdings this hold added
  std::optional<std::vector<IfaceAlias>> previous;  // the jail's list before
};

struct HostBookDeps {
  IfconfigRunner run_ifconfig;
  AddressLookup alias_present;   // whether an alias is on its interface already
  AddressInUse address_in_use;   // empty: no jail outside the agent is asked about
  BootClock boot;                // needed with a file
  platform::Files* files = nullptr;
  std::string file;                // the book; empty: in memory only
  std::string earlier_alias_file;  // an older agent's address book, taken over once
};

class HostBook {
 public:
  explicit HostBook(HostBookDeps deps);
  // A book in memory only.
  HostBook(IfconfigRunner run, AddressLookup present);
  HostBook(const HostBook&) = delete;
  HostBook& operator=(const HostBook&) = delete;

  // ---- aliases ----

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
  // no jail holds any more ("ifconfig IFACE FAMILY ADDR -alias"), except one
  // a running jail outside the agent now uses, which is left on its
  // interface. Every removal is tried; the first failure other than a
  // vanished address is returned, and the book stays updated either way.
  base::Error ReleaseAliases(const std::string& jail);

  // Gives back only what one hold created and restores the jail's recorded
  // list from before it.
  base::Error UndoHold(const HoldReceipt& receipt);

  // ---- mounts ----

  // The mounts recorded for the jail, in the order made.
  base::Result<std::vector<BookMount>> Mounts(const std::string& jail);
  // Replaces the jail's recorded mounts and writes the book ("host book
  // FILE: %w" when it cannot be written; the book in memory then keeps what
  // it had).
  base::Error SetMounts(const std::string& jail, std::vector<BookMount> mounts);
  // Whether `fsid` is the recorded id of a mount of any jail.
  bool Claimed(const platform::Fsid& fsid);

  // ---- the whole ----

  // What the book holds for the jail; empty while the book does not read.
  BookEntry Recorded(const std::string& jail);
  // Whether the book reads back: the error every change that needs it
  // gives while it does not ("host book FILE: ...; move it aside ...").
  base::Error Readable();

 private:
  // Reads the file at the first use, setting aside one of an earlier boot;
  // later, looks again whenever the host's boot time is not the book's.
  base::Error LoadLocked();
  // What the book starts from when its file does not exist: an earlier
  // version's book, whose failures keep their words:
  //   "interface alias book FILE: %w"
  base::Result<BookEntries> TakeOverLocked(const platform::FbTimeval& boot);
  // Writes the entries as they are, with `jail`'s aliases taken from
  // `pending` when given, unless the file already says so.
  base::Error SaveLocked(const std::string& jail = {}, const std::vector<IfaceAlias>* pending = nullptr);
  base::Error ReleaseLocked(const std::string& jail, const std::vector<IfaceAlias>& aliases);
  base::Error RemoveAliases(const std::string& jail, const std::vector<IfaceAlias>& aliases);
  void Forget(const std::string& jail);  // drops an entry left empty

  HostBookDeps deps_;
  std::mutex mu_;
  bool loaded_ = false;
  platform::FbTimeval boot_;
  std::string saved_;  // the file's text as last read or written
  std::map<IfaceAlias, std::set<std::string>> alias_holders_;
  BookEntries entries_;
};

// ---- the book's file ----

// Its text: {"boot": {"sec", "usec"}, "jails": {NAME: {"aliases": [...],
// "mounts": [...]}}}, two-space indented, a jail with nothing recorded left
// out. A mount reads {"target", "at", "type", "fsid": [A, B]}, or, pending,
// {"target", "at", "type", "pending": true, "before": [A, B]}.
std::string EncodeHostBook(const platform::FbTimeval& boot, const BookEntries& entries);
struct DecodedBook {
  platform::FbTimeval boot;
  BookEntries entries;
};
// Reads that text back; every alias must be one an entry could give, every
// mount a devfs or nullfs at an absolute path.
base::Result<DecodedBook> DecodeHostBook(std::string_view text);

// Whether two boot times are one boot: kern.boottime moves when the clock
// is stepped, by the step, so a few seconds either way are the same boot;
// no host boots twice within that.
bool SameBoot(const platform::FbTimeval& a, const platform::FbTimeval& b);

// The older agent's address book: {"jails": {NAME: [{"iface", "family",
// "addr"}, ...]}}.
base::Result<std::map<std::string, std::vector<IfaceAlias>>> DecodeAliasBook(std::string_view text);

// The recorded mounts in the order to take them down: the deepest mount
// point first, and of one mount point the one made last (it lies on top).
std::vector<BookMount> DeepestFirst(const std::vector<BookMount>& mounts);

}  // namespace tarnwick::host::jail
