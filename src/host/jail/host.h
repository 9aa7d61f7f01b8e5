// The host's jails: creation from a definition, listing, look-up and
// removal, a definition's extra mounts, starting and stopping a jail from
// its definition with its interface aliases, mounts and commands, and the
// teardown of what a jail that is not running left behind.
//
// Host keeps no state of its own beyond the process-wide alias book; whether
// a jail runs is always asked of the kernel. Every effect goes through the
// members of HostDeps (the platform's jail and mount calls, file lookups,
// ifconfig and jexec runners, the interface-address look-up, the clock), so
// the logic runs unchanged over the simulated host or test doubles. One Host serves the whole process;
// its operations may be called from any thread. Changing operations arrive
// serialised by the caller's lifecycle lock; the alias book has its own lock.
//
// A mount target is resolved beneath the jail root without following any
// symbolic link, because the jail's own root user controls that tree: a link
// there must never point a mount, or a forced unmount, at the host. An
// unmount takes down only the file system verified to be mounted exactly at
// the target, of the definition's type and source, by its file-system id.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail.h"
#include "model/jail_definition.h"
#include "host/jail/alias.h"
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

// What a Host works through. The three platform pointers are not owned:
// each must be non-null and outlive the Host made with them (the entry
// point's platform does; a test's simulated host must be declared before
// the Host); they are used from any thread the Host is called on.
struct HostDeps {
  platform::Jails* jails = nullptr;
  platform::Mounts* mounts = nullptr;
  platform::Files* files = nullptr;
  IfconfigRunner run_ifconfig;
  AddressLookup alias_present;  // whether an alias is on its interface already
  std::string alias_book;       // the alias book's file, written through `files`; empty: memory only
  JexecRunner run_jexec;
  base::SteadyClock now;

  // Everything from the platform bundle: its jail, mount and file calls,
  // ifconfig and jexec through its programs, its interfaces' addresses and
  // its steady clock. The bundle's interfaces must outlive the Host.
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

  // ---- creation, listing, removal ----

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

  // ---- mounts ----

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
  // Takes down the mount's file system at its confined target, forced when
  // asked, after verifying it is mounted exactly there and is this mount's
  // type and source. "jail unmount: %w" for a target that cannot be
  // confined; every other failure, the verification's included, is
  // "unmount PATH failed: %s": the C library's text of the errno (wrapped)
  // of unmount(2) or of the statfs(2) before it, a missing target or one
  // that is no mount point failing as unmount(2) does (ENOENT, EINVAL), or
  // what is mounted there instead of this mount.
  base::Error Unmount(const std::string& root, const model::JailMount& mount, bool force);

  // ---- start and stop from a definition ----

  // Aliases, then the jail, then its mounts, then its start command. A
  // failure before the command undoes what this start did.
  StartResult StartFromDefinition(const model::JailDefinition& definition);
  // Stop command, removal, mounts in reverse order, aliases. The result is,
  // by precedence: a removal failure, the first unmount failure, an alias
  // failure, the stop command's warning.
  base::Error StopFromDefinition(const model::JailDefinition& definition);

  // ---- teardown of a jail that is not running (teardown.h) ----

  // Takes down what a stopped jail left behind: its recorded mounts by the
  // teardown's rules (never one in the tree of another jail that runs),
  // then, once it is confirmed still stopped, the interface addresses the
  // alias book holds for it ("jail %q: its interface addresses were left
  // alone: %w" when that cannot be confirmed).
  base::Error ReleaseMounts(const model::JailDefinition& definition);

  AliasBook& aliases() { return aliases_; }

 private:
  struct Walked {
    std::string host;     // the confined host path
    bool exists = false;  // whether the whole target was found
    struct stat st {};    // its status, when found
  };
  base::Result<Walked> WalkBeneath(const std::string& root, const std::string& target);

  HostDeps deps_;
  AliasBook aliases_;
};

}  // namespace tarnwick::host::jail
