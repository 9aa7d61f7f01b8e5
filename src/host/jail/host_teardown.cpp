// The teardown of what the host book records for a jail: its mounts taken
// down deepest first by file-system id under the caller's rules, and the
// release of what a jail that is not running left behind.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "host/jail/host.h"
#include "host/jail/teardown.h"

namespace tarnwick::host::jail {

base::Error Host::TakeDown(const std::string& jail, const TakeDownRules& rules) {
  base::Result<std::vector<BookMount>> recorded = book_.Mounts(jail);
  if (!recorded) return recorded.error();
  std::vector<BookMount> left = *recorded;  // what stays in the book
  auto forget = [&left](const BookMount& m) {
    if (auto it = std::find(left.begin(), left.end(), m); it != left.end()) left.erase(it);
  };
  base::Error first;
  for (const BookMount& m : DeepestFirst(*recorded)) {
    // A pending entry whose nmount made nothing (or whose mount is gone)
    // has nothing to take down; one that cannot be settled stays.
    base::Result<std::optional<platform::Fsid>> settled = m.fsid ? m.fsid : MadeBy(jail, m);
    if (!settled) {
      if (first.ok()) first = settled.error();
      if (rules.stop_at_first) break;
      continue;
    }
    const std::optional<platform::Fsid>& id = *settled;
    if (!id) {
      forget(m);
      continue;
    }
    if (rules.before_each) {
      if (base::Error err = rules.before_each()) {
        first = rules.word(m, err);
        break;
      }
    }
    int code = UnmountFsid(*deps_.mounts, *id, rules.force);
    // No file system with that id: it went without the agent, and the
    // entry goes quietly.
    if (code == 0 || code == ENOENT) {
      forget(m);
      continue;
    }
    base::Error err = base::Error::Wrap(fmt::format("unmount {} failed: {}", m.at, base::StrError(code)),
                                        base::Error::FromErrno(code));
    if (first.ok()) first = rules.word(m, err);
    if (rules.stop_at_first) break;
  }
  if (left != *recorded) {
    if (base::Error err = book_.SetMounts(jail, std::move(left)); err && first.ok()) first = err;
  }
  return first;
}

base::Error Host::ReleaseMounts(const model::JailDefinition& definition) {
  const std::string name = base::Quote(definition.name);
  const BookState book = BookFor(definition);
  if (book.refusal) return base::Wrapf(book.refusal, "jail {}", name);
  if (!book.readable) return {};
  // Another process may start the jail meanwhile: what it then uses stays.
  TakeDownRules rules;
  rules.stop_at_first = true;
  rules.before_each = [this, &definition] { return StillNotRunning(List(), definition.name); };
  rules.word = [&name](const BookMount& m, const base::Error& err) {
    return base::Wrapf(err, "jail {}: {} is still mounted and would not come down", name, m.at);
  };
  if (base::Error err = TakeDown(definition.name, rules)) return err;
  // A jail that died outside the agent leaves its interface addresses as
  // well as its mounts, so a deleted jail leaves nothing behind once the
  // book gives back what it holds for it. Only for a jail confirmed
  // stopped: one of that name running now uses those addresses.
  if (book_.Recorded(definition.name).aliases.empty()) return {};
  if (base::Error err = StillNotRunning(List(), definition.name)) {
    return base::Wrapf(err, "jail {}: its interface addresses were left alone", name);
  }
  return book_.ReleaseAliases(definition.name);
}

}  // namespace tarnwick::host::jail
