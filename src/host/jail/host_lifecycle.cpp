// Starting and stopping a jail from its definition: aliases, jail, mounts,
// start command; and back: stop command, removal, mounts in reverse order,
// aliases. A failure while the jail is being brought up undoes what the
// attempt did; a failed start or stop command undoes nothing and is
// reported through its fixed error, which callers turn into a warning.
#include <fmt/format.h>

#include "base/text.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"
#include "model/address_entry.h"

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

namespace {

// Whether a jail other than `jail`, running now, uses the alias's address:
// one started outside the agent, which the address then serves.
base::Result<bool> UsedByAnotherJail(platform::Jails& jails, const IfaceAlias& alias, const std::string& jail) {
  base::Result<std::vector<model::KernelJail>> prisons = kern::Prisons(jails);
  if (!prisons) return prisons.error();
  const std::string addr = alias.BareAddr();
  for (const model::KernelJail& p : *prisons) {
    if (p.dying || p.name == jail) continue;
    for (const std::string& a : p.ip4) {
      if (a == addr) return true;
    }
  }
  return false;
}

}  // namespace

Host::Host(HostDeps deps)
    : deps_(std::move(deps)),
      book_(HostBookDeps{deps_.run_ifconfig, deps_.alias_present,
                         [jails = deps_.jails](const IfaceAlias& a, const std::string& jail) {
                           return UsedByAnotherJail(*jails, a, jail);
                         },
                         deps_.boot, deps_.files, deps_.book, deps_.earlier_alias_book}) {}

Host::BookState Host::BookFor(const model::JailDefinition& definition) {
  base::Error err = book_.Readable();
  if (err.ok()) return {true, {}};
  bool needed = !definition.mounts.empty();
  for (const std::vector<std::string>* entries : {&definition.ip4, &definition.ip6}) {
    for (const std::string& e : *entries) needed = needed || model::SplitEntry(e).has_iface;
  }
  return {false, needed ? std::move(err) : base::Error()};
}

StartResult Host::StartFromDefinition(const model::JailDefinition& definition) {
  const std::string name = base::Quote(definition.name);
  base::Result<std::vector<IfaceAlias>> wanted = Aliases(definition);
  if (!wanted) return {0, base::Wrapf(wanted.error(), "start jail {}", name)};
  const BookState book = BookFor(definition);
  if (book.refusal) return {0, base::Wrapf(book.refusal, "start jail {}", name)};
  HoldReceipt receipt;
  if (book.readable) {
    if (base::Error err = book_.HoldAliases(definition.name, *wanted, &receipt)) {
      return {0, base::Wrapf(err, "start jail {}", name)};
    }
  }

  base::Result<int> jid = Apply(definition, true);
  if (!jid) {
    // Refused (already running, among others): give back only what this
    // start took, so a running jail of that name keeps its aliases.
    if (book.readable) (void)book_.UndoHold(receipt);
    return {0, jid.error()};
  }

  if (base::Error err = MountAll(definition)) {
    (void)Remove(*jid);
    if (book.readable) (void)book_.ReleaseAliases(definition.name);
    return {0, err};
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
  // What the jail was given is taken down by the book: one that does not
  // read refuses the stop while the jail still runs, rather than remove it
  // and leave its mounts and addresses to nobody.
  const BookState book = BookFor(definition);
  if (book.refusal) return base::Wrapf(book.refusal, "stop jail {}", name);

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

  if (!book.readable) return warning;
  TakeDownRules rules;
  rules.force = true;
  rules.word = [&name](const BookMount& m, const base::Error& err) {
    return base::Wrapf(err, "stop jail {}: unmount {}", name, m.target);
  };
  base::Error first = TakeDown(definition.name, rules);
  if (base::Error err = book_.ReleaseAliases(definition.name); err && first.ok()) {
    first = base::Wrapf(err, "stop jail {}", name);
  }
  if (first) return first;
  return warning;
}

}  // namespace tarnwick::host::jail
