// Starting and stopping a jail from its definition: aliases, jail, mounts,
// start command; and back: stop command, removal, mounts in reverse order,
// aliases. A failure while the jail is being brought up undoes what the
// attempt did; a failed start or stop command undoes nothing and is
// reported through its fixed error, which callers turn into a warning.
#include <fmt/format.h>

#include "base/text.h"
#include "host/jail/host.h"

namespace tarnwick::host::jail {

const base::Error& ErrStartCommand() {
  static const base::Error err = base::Error::New("the jail's start command failed");
  return err;
}

const base::Error& ErrStopCommand() {
  static const base::Error err = base::Error::New("the jail's stop command failed");
  return err;
}

const base::Error& ErrJailNotFound() {
  static const base::Error err = base::Error::New("jail not found");
  return err;
}

Host::Host(HostDeps deps)
    : deps_(std::move(deps)), aliases_(deps_.run_ifconfig, deps_.alias_present, deps_.files, deps_.alias_book) {}

StartResult Host::StartFromDefinition(const model::JailDefinition& definition) {
  const std::string name = base::Quote(definition.name);
  base::Result<std::vector<IfaceAlias>> wanted = Aliases(definition);
  if (!wanted) return {0, base::Wrapf(wanted.error(), "start jail {}", name)};
  HoldReceipt receipt;
  if (base::Error err = aliases_.HoldAliases(definition.name, *wanted, &receipt)) {
    return {0, base::Wrapf(err, "start jail {}", name)};
  }

  base::Result<int> jid = Apply(definition, true);
  if (!jid) {
    // Refused (already running, among others): give back only what this
    // start took, so a running jail of that name keeps its aliases.
    (void)aliases_.UndoHold(receipt);
    return {0, jid.error()};
  }

  for (size_t i = 0; i < definition.mounts.size(); ++i) {
    const model::JailMount& m = definition.mounts[i];
    if (base::Error err = Mount(m, definition.root)) {
      for (size_t k = i; k-- > 0;) (void)Unmount(definition.root, definition.mounts[k], true);
      (void)Remove(*jid);
      (void)aliases_.ReleaseAliases(definition.name);
      return {0, base::Wrapf(err, "start jail {}: mount {} ({} -> {})", name, i, m.source, m.target)};
    }
  }

  if (base::Error err =
          RunInJail(deps_.run_jexec, deps_.now, definition.name, definition.exec_start, kStartCommandTimeout)) {
    return {*jid, base::Error::Wrap(fmt::format("start jail {}: {}: {}", name, ErrStartCommand().message(),
                                                err.message()),
                                    ErrStartCommand())};
  }
  return {*jid, {}};
}

base::Error Host::StopFromDefinition(const model::JailDefinition& definition) {
  const std::string name = base::Quote(definition.name);
  base::Result<model::Jail> running = Get(definition.name);
  if (!running) return running.error();

  base::Error warning;
  if (running->jail_id > 0) {
    if (base::Error err =
            RunInJail(deps_.run_jexec, deps_.now, definition.name, definition.exec_stop, kStopCommandTimeout)) {
      warning = base::Error::Wrap(
          fmt::format("stop jail {}: {}: {}", name, ErrStopCommand().message(), err.message()), ErrStopCommand());
    }
    // The stop command may have ended the jail itself; only the kernel
    // saying so counts as gone. Any other failure of the look-up leaves the
    // jail, its mounts and its addresses as they are.
    base::Result<model::Jail> still = Get(definition.name);
    if (!still && !base::Is(still.error(), ErrJailNotFound())) return base::Wrapf(still.error(), "stop jail {}", name);
    if (still && still->jail_id > 0) {
      if (base::Error err = Remove(still->jail_id)) return base::Wrapf(err, "stop jail {}", name);
    }
  }

  base::Error first;
  for (size_t k = definition.mounts.size(); k-- > 0;) {
    const model::JailMount& m = definition.mounts[k];
    base::Error err = Unmount(definition.root, m, true);
    if (err && first.ok()) first = base::Wrapf(err, "stop jail {}: unmount {}", name, m.target);
  }
  if (base::Error err = aliases_.ReleaseAliases(definition.name); err && first.ok()) {
    first = base::Wrapf(err, "stop jail {}", name);
  }
  if (first) return first;
  return warning;
}

}  // namespace tarnwick::host::jail
