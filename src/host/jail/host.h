// The host's jails: creation from a definition, listing, look-up and
// removal, a definition's extra mounts, starting and stopping a jail from
// its definition with its interface aliases, mounts and commands, and the
// teardown of what a jail that is not running left behind.
//
// Host keeps no state of its own beyond the process-wide host book of what
// it put on the host (book.h); whether a jail runs is always asked of the
// kernel. Every effect goes through the members of HostDeps (the platform's
// jail, mount and sysctl calls, file lookups, ifconfig and jexec runners,
// the interface-address look-up, the clock), so the logic runs unchanged
// over the simulated host or test doubles. One Host serves the whole
// process; its operations may be called from any thread. Changing
// operations arrive serialised by the caller's lifecycle lock; the book has
// its own lock.
//
// A mount target is resolved beneath the jail root without following any
// symbolic link, because the jail's own root user controls that tree: a link
// there must never point a mount at the host. Every teardown takes down the
// mounts the book records for the jail, by file-system id, and nothing else.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail.h"
#include "model/jail_definition.h"
#include "host/jail/alias.h"
#include "host/jail/book.h"
#include "host/jail/command.h"
#include "host/jail/params.h"
#include "platform/files.h"
#include "platform/jail.h"
#include "platform/mount.h"
#include "platform/platform.h"

namespace tarnwick::host::jail {

// The fixed errors of a failed start or stop command; the messages of
// StartFromDefinition and StopFromDefinition wrap them, and callers turn them into a
// warning instead of a failure.
const base::Error& ErrStartCommand();  // "the jail's start command failed"
const base::Error& ErrStopCommand();   // "the jail's stop command failed"

// The fixed error a look-up of a jail the kernel does not have wraps.
const base::Error& ErrJailNotFound();  // "jail not found"

// The host path of an in-jail target under a jail root, by text alone:
// refuses a relative root ("jail path: jail root must be absolute, got %q"),
// a relative target ("jail path: target must be an absolute in-jail path,
// got %q"), any ".." element ("jail path: target %q must not contain ..")
// and a result outside the cleaned root ("jail path: target %q resolves
// outside the jail root"). Symbolic links are not looked at.
base::Result<std::string> ResolveInJailPath(const std::string& root, const std::string& target);

// What a Host works through (made from the platform in host_deps.cpp). The three platform pointers are not owned:
// each must be non-null and outlive the Host made with them (the entry
// point's platform does; a test's simulated host must be declared before
// the Host); they are used from any thread the Host is called on.
struct HostDeps {
  platform::Jails* jails = nullptr;
  platform::Mounts* mounts = nullptr;
  platform::Files* files = nullptr;
  IfconfigRunner run_ifconfig;
  AddressLookup alias_present;  // whether an alias is on its interface already
  BootClock boot;               // kern.boottime, which stamps the book
  std::string book;             // the host book's file, written through `files`; empty: memory only
  std::string earlier_alias_book;  // an older agent's address book, taken over once
  JexecRunner run_jexec;
  base::SteadyClock now;

  // Everything from the platform bundle: its jail, mount, sysctl and file
  // calls, ifconfig and jexec through its programs, its interfaces'
  // addresses and its steady clock. The bundle's interfaces must outlive the
  // Host.
  static HostDeps Over(const platform::Platform& platform);
};

// The outcome of a start: the jail id (0 when the jail was not left running)
// and the error. A failed start command leaves both set.
struct StartResult {
  int jid = 0;
  base::Error error;
};

class Host {
 public:
  explicit Host(HostDeps deps);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- creation, listing, removal (host_jails.cpp) ----

  // Validates the definition (its error unchanged) and applies its
  // parameters; `create` selects FB_JAIL_CREATE, else FB_JAIL_UPDATE.
  base::Result<int> Apply(const model::JailDefinition& definition, bool create);
  // Applies a parameter list in one kernel call. Fails with "hostsys/jail:
  // no parameters to apply", or with "jail apply failed: " and the failed
  // call with libjail's text ("jailparam_init(%s): %s",
  // "jailparam_import(%s=%s): %s", "jailparam_set: %s"), wrapping the errno.
  base::Result<int> ApplyParams(const std::vector<Param>& params, bool create);
  // The running jails (dying ones excluded) in ascending jail id order. A
  // failed kernel read is an error, never a shorter list.
  base::Result<std::vector<model::Jail>> List();
  // The running jail with exactly this name, else the one with this jail id
  // in decimal, else the one libjail resolves the text to; "jail %q not
  // found" when none.
  base::Result<model::Jail> Get(const std::string& id);
  // Removes the jail and ends its processes: "invalid jid" for an id below
  // 1, "jail_remove failed (errno=%d)" (the errno wrapped) when the kernel
  // refuses.
  base::Error Remove(int jid);
  // Get, then Remove; nothing else is undone.
  base::Error Stop(const std::string& id);

  // ---- mounts (host_mounts.cpp) ----

  // The host path of a target: ResolveInJailPath, then a walk beneath the
  // root that refuses a symbolic link on the way ("jail path: target %q
  // leads through a symbolic link at %q inside the jail root").
  base::Result<std::string> ResolveBeneath(const std::string& root, const std::string& target);
  // nmount options of a mount: fstype, fspath (the confined target), and for
  // nullfs target (the source) and "ro" when read-only.
  base::Result<std::vector<Param>> MountOptions(const model::JailMount& mount, const std::string& root);
  base::Error Mount(const model::JailMount& mount, const std::string& root);
  // nmount(2) of an option list with flags 0: "hostsys/jail: no mount
  // options", or "nmount failed: %s" with the C library's text, then ": "
  // and the kernel's explanation when it wrote one in the "errmsg" option
  // this adds, wrapping the errno.
  base::Error NmountParams(const std::vector<Param>& options);

  // ---- start and stop from a definition (host_lifecycle.cpp) ----

  // Aliases, then the jail, then its mounts (each recorded in the book
  // before nmount(2) and settled with its file-system id after), then its
  // start command. A failure before the command undoes what this start did.
  // A definition with mounts is refused before anything changes while the
  // book does not read ("start jail %q: %w").
  StartResult StartFromDefinition(const model::JailDefinition& definition);
  // Stop command, removal, the mounts the book records for the jail (deepest
  // first, forced, by file-system id), aliases. The result is, by
  // precedence: a removal failure, the first unmount failure, an alias
  // failure, the stop command's warning. A jail whose definition has mounts
  // or interface aliases is refused before it is removed while the book
  // does not read ("stop jail %q: %w").
  base::Error StopFromDefinition(const model::JailDefinition& definition);

  // ---- teardown of a jail that is not running (host_teardown.cpp) ----

  // Takes down what a stopped jail left behind: the mounts the book records
  // for it, deepest first, never forced, each after confirming the jail is
  // still stopped ("jail %q: %s is still mounted and would not come down:
  // %w"; the first failure ends the walk), then, once it is confirmed still
  // stopped, the interface addresses the book holds for it ("jail %q: its
  // interface addresses were left alone: %w" when that cannot be
  // confirmed). A book that does not read fails it ("jail %q: %w") unless the
  // definition has neither mounts nor interface aliases.
  base::Error ReleaseMounts(const model::JailDefinition& definition);

  HostBook& book() { return book_; }

 private:
  struct Walked {
    std::string host;     // the confined host path
    bool exists = false;  // whether the whole target was found
    struct stat st {};    // its status, when found
  };
  base::Result<Walked> WalkBeneath(const std::string& root, const std::string& target);

  // Mounts the definition's mounts, recording each in the book; on a
  // failure, takes down what it made and forgets it.
  base::Error MountAll(const model::JailDefinition& definition);
  // The file system on top at a path, as statfs(2) reports it.
  struct TopMount {
    platform::Fsid fsid;
    std::string on;     // where it is mounted, in clean form
    std::string type;   // its type name
    std::string from;   // what it is mounted from
    bool exactly_at = false;  // mounted on the path itself, not above it
  };
  base::Result<TopMount> TopAt(const std::string& at);
  // The file-system id of the mount a pending entry of `jail` made, or none
  // when it made none (or its mount is gone). Fails, and the entry stays,
  // when the target cannot be looked at:
  //   "jail %q: could not tell whether %s is still mounted: %w"
  // or another file system came on top since:
  //   "jail %q: %s has %s from %s mounted, not this jail's %s; it was left alone"
  base::Result<std::optional<platform::Fsid>> MadeBy(const std::string& jail, const BookMount& pending);
  // The id of the file system just mounted at `at`, of type `type`.
  base::Result<platform::Fsid> JustMounted(const std::string& at, const std::string& type);

  // How one teardown of recorded mounts goes.
  struct TakeDownRules {
    bool force = false;
    bool stop_at_first = false;
    std::function<base::Error()> before_each;  // a refusal ends the walk
    std::function<base::Error(const BookMount&, const base::Error&)> word;  // a failure as the caller says it
  };
  // Takes down the mounts the book records for `jail`, deepest first, and
  // forgets each that came down or is no longer there.
  base::Error TakeDown(const std::string& jail, const TakeDownRules& rules);
  // Whether the book reads, and the refusal of a change of this definition
  // when it does not and the definition has what the book records (mounts
  // or interface aliases); a jail with neither is no reason to refuse.
  struct BookState {
    bool readable = false;
    base::Error refusal;
  };
  BookState BookFor(const model::JailDefinition& definition);

  HostDeps deps_;
  HostBook book_;
};

}  // namespace tarnwick::host::jail
