#include "host/jail/teardown.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "host/jail/host.h"

namespace tarnwick::host::jail {

int UnmountFsid(platform::Mounts& mounts, const platform::Fsid& fsid, bool force) {
  std::string by_id = fmt::format("FSID:{}:{}", fsid.val[0], fsid.val[1]);
  int flags = platform::FB_MNT_BYFSID | (force ? platform::FB_MNT_FORCE : 0);
  if (mounts.unmount(by_id.c_str(), flags) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

base::Error StillNotRunning(const base::Result<std::vector<model::Jail>>& running, const std::string& name) {
  if (!running) return base::Wrapf(running.error(), "could not confirm it is still stopped");
  for (const model::Jail& j : *running) {
    if (j.meta.name == name) return base::Error::New("it was started meanwhile");
  }
  return {};
}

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
    // has nothing to take down.
    std::optional<platform::Fsid> id = m.fsid ? m.fsid : MadeBy(m);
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
  if (base::Error err = book_.Readable()) {
    // Nothing of a jail with neither mounts nor aliases is in the book.
    if (!NeedsBook(definition)) return {};
    return base::Wrapf(err, "jail {}", name);
  }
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
