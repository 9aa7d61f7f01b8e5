/*
 * Keeps a JSON book, stamped with the host's boot time, of the interface aliases and mounts the
 * agent made for each jail. Most public methods lock mu_ and call LoadLocked first. LoadLocked
 * reads the file, sets aside a book from an earlier boot, or takes over an older alias-only book.
 * entries_ is the book in memory, alias_holders_ maps each alias to the jails sharing it, and
 * saved_ is the text the file is taken to hold, so SaveLocked writes only on change. Aliases are
 * added and removed with ifconfig through deps_.
 */
#include "host/jail/book.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/durable.h"

namespace tarnwick::host::jail {
namespace {

using base::json::Value;

// The book holds a few entries per jail; a file far beyond that is not one.
constexpr size_t kMaxBookBytes = 64 << 20;

// kern.boottime moves with a stepped clock; no host boots twice this close.
constexpr int64_t kSameBootSeconds = 5;

bool ErrorMentions(const std::string& output, std::string_view what) {
  return output.find(what) != std::string::npos;
}

Value FsidValue(const platform::Fsid& id) {
  return Value::Array({Value(int64_t{id.val[0]}), Value(int64_t{id.val[1]})});
}

// Parses the number's own text, so a value that does not fit T, or has a fraction, is refused
// rather than rounded: "1.5" stops at '.' and fails.
template <typename T>
bool ReadInt(const Value* v, T& out) {
  if (!v || !v->is_number()) return false;
  const std::string& t = v->number_text();
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool ReadFsid(const Value* v, platform::Fsid& out) {
  return v && v->is_array() && v->items().size() == 2 && ReadInt(&v->items()[0], out.val[0]) &&
         ReadInt(&v->items()[1], out.val[1]);
}

const std::string* Text(const Value& item, std::string_view key) {
  const Value* v = item.Find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// One recorded alias, as an entry could give it: only such an alias is ever
// run through ifconfig.
base::Result<IfaceAlias> ReadAlias(const Value& item, const std::string& jail) {
  const std::string* iface = Text(item, "iface");
  const std::string* family = Text(item, "family");
  const std::string* addr = Text(item, "addr");
  if (!iface || !family || !addr || (*family != "inet" && *family != "inet6")) {
    return base::Errorf("jail {}: an entry that is not an interface alias", base::Quote(jail));
  }
  // The alias is rebuilt through the model's parser from "iface|addr", so only a form an entry
  // could give passes. The address must also come back unchanged, which refuses any non-canonical
  // spelling.
  base::Result<IfaceAlias> a = model::Alias(*iface + "|" + *addr, *family);
  if (!a) return base::Wrapf(a.error(), "jail {}", base::Quote(jail));
  if (a->addr != *addr) return base::Errorf("jail {}: {} is not in its canonical form", base::Quote(jail), *addr);
  return a;
}

base::Result<BookMount> ReadMount(const Value& item, const std::string& jail) {
  auto bad = [&] { return base::Errorf("jail {}: a mount entry that is not one the agent writes", base::Quote(jail)); };
  const std::string* target = Text(item, "target");
  const std::string* at = Text(item, "at");
  const std::string* type = Text(item, "type");
  // Only devfs and nullfs mounts at an absolute path with no NUL are accepted.
  if (!target || !at || !type || (*type != "devfs" && *type != "nullfs") || !at->starts_with("/") ||
      base::ContainsNUL(*at)) {
    return bad();
  }
  BookMount m{*target, *at, *type, std::nullopt, {}};
  const Value* pending = item.Find("pending");
  // A pending mount carries only its "before" id and leaves fsid empty, while any other mount
  // needs "fsid". A missing or malformed id refuses the entry.
  if (pending && pending->is_bool() && pending->as_bool()) {
    if (!ReadFsid(item.Find("before"), m.before)) return bad();
  } else {
    platform::Fsid id;
    if (!ReadFsid(item.Find("fsid"), id)) return bad();
    m.fsid = id;
  }
  return m;
}

// The aside name is the file's name plus the boot second: boot second 1000 gives "FILE.boot-1000".
std::string AsideName(const std::string& file, const platform::FbTimeval& boot) {
  return fmt::format("{}.boot-{}", file, boot.tv_sec);
}

}  // namespace

bool SameBoot(const platform::FbTimeval& a, const platform::FbTimeval& b) {
  // Absolute difference in whole seconds, so the order of the arguments does not matter, and
  // microseconds are ignored. Stamps 100 and 105 are one boot; 100 and 106 are not.
  int64_t d = a.tv_sec > b.tv_sec ? a.tv_sec - b.tv_sec : b.tv_sec - a.tv_sec;
  return d <= kSameBootSeconds;
}

std::string EncodeHostBook(const platform::FbTimeval& boot, const BookEntries& entries) {
  Value jails = Value::Table();
  for (const auto& [jail, entry] : entries) {
    if (entry.aliases.empty() && entry.mounts.empty()) continue;
    Value aliases = Value::Array();
    for (const IfaceAlias& a : entry.aliases) {
      aliases.Push(Value::Object().Set("iface", a.iface).Set("family", a.family).Set("addr", a.addr));
    }
    Value mounts = Value::Array();
    for (const BookMount& m : entry.mounts) {
      Value v = Value::Object().Set("target", m.target).Set("at", m.at).Set("type", m.type);
      // Pending mounts write "pending" and "before" instead of "fsid"; ReadMount reverses this
      // choice.
      if (m.fsid) {
        v.Set("fsid", FsidValue(*m.fsid));
      } else {
        v.Set("pending", true).Set("before", FsidValue(m.before));
      }
      mounts.Push(std::move(v));
    }
    jails.Set(jail, Value::Object().Set("aliases", std::move(aliases)).Set("mounts", std::move(mounts)));
  }
  Value stamp = Value::Object().Set("sec", boot.tv_sec).Set("usec", boot.tv_usec);
  // SaveLocked compares this exact text, trailing newline included, with saved_, so identical
  // entries must encode to identical text.
  return base::json::WriteIndent(Value::Object().Set("boot", std::move(stamp)).Set("jails", std::move(jails))) +
         "\n";
}

base::Result<DecodedBook> DecodeHostBook(std::string_view text) {
  base::Result<Value> v = base::json::Parse(text);
  if (!v) return v.error();
  const Value* boot = v->is_object() ? v->Find("boot") : nullptr;
  const Value* jails = v->is_object() ? v->Find("jails") : nullptr;
  DecodedBook out;
  if (!boot || !ReadInt(boot->Find("sec"), out.boot.tv_sec) || !ReadInt(boot->Find("usec"), out.boot.tv_usec)) {
    return base::Error::New("no \"boot\" stamp");
  }
  if (!jails || !jails->is_object()) return base::Error::New("no \"jails\" object");
  for (const auto& [jail, record] : jails->members()) {
    const Value* aliases = record.Find("aliases");
    const Value* mounts = record.Find("mounts");
    if (!record.is_object() || !aliases || !aliases->is_array() || !mounts || !mounts->is_array()) {
      return base::Errorf("jail {}: not a record of aliases and mounts", base::Quote(jail));
    }
    BookEntry& entry = out.entries[jail];
    for (const Value& item : aliases->items()) {
      base::Result<IfaceAlias> a = ReadAlias(item, jail);
      if (!a) return a.error();
      entry.aliases.push_back(std::move(*a));
    }
    for (const Value& item : mounts->items()) {
      base::Result<BookMount> m = ReadMount(item, jail);
      if (!m) return m.error();
      entry.mounts.push_back(std::move(*m));
    }
  }
  return out;
}

// Reads the older alias-only book, where "jails" maps each jail to a bare list of aliases and
// there is no boot stamp.
base::Result<std::map<std::string, std::vector<IfaceAlias>>> DecodeAliasBook(std::string_view text) {
  base::Result<Value> v = base::json::Parse(text);
  if (!v) return v.error();
  const Value* jails = v->Find("jails");
  if (!v->is_object() || !jails || !jails->is_object()) return base::Error::New("no \"jails\" object");
  std::map<std::string, std::vector<IfaceAlias>> out;
  for (const auto& [jail, list] : jails->members()) {
    if (!list.is_array()) return base::Errorf("jail {}: not a list", base::Quote(jail));
    std::vector<IfaceAlias>& aliases = out[jail];
    for (const Value& item : list.items()) {
      base::Result<IfaceAlias> a = ReadAlias(item, jail);
      if (!a) return a.error();
      aliases.push_back(std::move(*a));
    }
  }
  return out;
}

std::vector<BookMount> DeepestFirst(const std::vector<BookMount>& mounts) {
  // Starts from the reverse of recorded order, and the stable sort keeps that order among equal
  // depths, so mounts at one depth come last-made first. Depth counts slashes in the cleaned path:
  // "/" is 0 and "/a/b" is 2.
  std::vector<BookMount> out(mounts.rbegin(), mounts.rend());
  auto depth = [](const BookMount& m) {
    std::string at = base::Clean(m.at);
    return at == "/" ? 0 : std::count(at.begin(), at.end(), '/');
  };
  std::stable_sort(out.begin(), out.end(), [&](const BookMount& a, const BookMount& b) { return depth(a) > depth(b); });
  return out;
}

HostBook::HostBook(HostBookDeps deps) : deps_(std::move(deps)) {}

HostBook::HostBook(IfconfigRunner run, AddressLookup present)
    : HostBook(HostBookDeps{std::move(run), std::move(present), {}, {}, nullptr, {}, {}}) {}

base::Error HostBook::LoadLocked() {
  if (deps_.file.empty()) {
    loaded_ = true;
    return {};
  }
  const std::string& file = deps_.file;
  auto unreadable = [&](const base::Error& cause) {
    return base::Error::Wrap(fmt::format("host book {}: {}; the agent changes nothing that needs it until the file "
                                         "reads back, or is moved aside to start a new book (the mounts and "
                                         "addresses it lists are then left for the operator to remove)",
                                         file, cause.message()),
                             cause);
  };
  // The boot time is read on every load, even once loaded, so a new boot under the same process is
  // noticed.
  base::Result<platform::FbTimeval> boot = deps_.boot ? deps_.boot() : base::Error::New("no boot clock");
  if (!boot) return unreadable(base::Wrapf(boot.error(), "the host's boot time cannot be read"));
  if (loaded_) {
    if (SameBoot(*boot, boot_)) return {};
    // The host booted anew under this very process (which only a simulated
    // host can do): what the book holds went with the boot before.
    loaded_ = false;
    saved_.clear();
    entries_.clear();
    alias_holders_.clear();
  }
  base::Result<std::string> text = base::ReadFile(file, kMaxBookBytes);
  BookEntries entries;
  if (!text) {
    // Only a missing file starts a new book. Any other read error leaves loaded_ false, so each
    // later call tries again.
    if (!base::IsErrno(text.error(), ENOENT)) return unreadable(text.error());
    base::Result<BookEntries> taken = TakeOverLocked(*boot);
    if (!taken) return unreadable(taken.error());
    entries = std::move(*taken);
    base::Logf("jailsvc: host book {}: a new book begins; mounts and addresses made before it (by an earlier agent, "
               "or by anything else) are not in it and are left in place",
               file);
  } else {
    base::Result<DecodedBook> book = DecodeHostBook(*text);
    if (!book) return unreadable(book.error());
    if (SameBoot(book->boot, *boot)) {
      entries = std::move(book->entries);
      saved_ = *text;
    } else {
      // Nothing it lists is on this host any more: the mounts and aliases
      // went with the boot it was written on, and their file-system ids may
      // now name other mounts.
      base::Result<std::string> aside = platform::RenameAside(*deps_.files, file, AsideName(file, book->boot));
      if (!aside) return unreadable(aside.error());
      base::Logf("jailsvc: host book {} was written on an earlier boot of the host (boot time {}, now {}): set "
                 "aside as {}, and a new book begins",
                 file, book->boot.tv_sec, boot->tv_sec, *aside);
    }
  }
  boot_ = *boot;
  // A new book is written at its first change, not before.
  if (saved_.empty() && entries.empty()) saved_ = EncodeHostBook(boot_, {});
  // Rebuilds alias_holders_ from the entries: an alias listed by two jails gets both names, so it
  // is removed only when both release it.
  entries_ = std::move(entries);
  for (const auto& [jail, entry] : entries_) {
    for (const IfaceAlias& a : entry.aliases) alias_holders_[a].insert(jail);
  }
  loaded_ = true;
  return {};
}

// Takes over an older alias-only book at earlier_alias_file, if one exists: a stale one is set
// aside, and a current one is copied into the new book and then deleted. With no name configured,
// or no such file, the new book starts empty.
base::Result<BookEntries> HostBook::TakeOverLocked(const platform::FbTimeval& boot) {
  BookEntries entries;
  const std::string& old = deps_.earlier_alias_file;
  if (old.empty()) return entries;
  struct stat st {};
  // The link itself is checked, not its target, and only ENOENT counts as no old book.
  if (deps_.files->fstatat(platform::FB_AT_FDCWD, old.c_str(), &st, platform::FB_AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entries;
    return base::Error::PathErrno("stat", old, errno);
  }
  // That book had no stamp: one last written before this boot began holds
  // nothing the host still has.
  if (st.st_mtime + kSameBootSeconds < boot.tv_sec) {
    // With boot second 1000, an mtime of 994 is set aside (999 < 1000) but 995 is kept: the same
    // five-second slack as SameBoot.
    base::Result<std::string> aside = platform::RenameAside(*deps_.files, old, old + ".earlier-boot");
    if (!aside) return aside.error();
    base::Logf("jailsvc: interface alias book {} was written before this boot of the host: set aside as {}", old,
               *aside);
    return entries;
  }
  base::Result<std::string> text = base::ReadFile(old, kMaxBookBytes);
  if (!text) return text.error();
  base::Result<std::map<std::string, std::vector<IfaceAlias>>> lists = DecodeAliasBook(*text);
  if (!lists) return base::Wrapf(lists.error(), "interface alias book {}", old);
  for (auto& [jail, aliases] : *lists) entries[jail].aliases = std::move(aliases);
  // Kept until the new book holds what it says; then it goes.
  std::string book = EncodeHostBook(boot, entries);
  // If this write fails, the old file stays, and the next load takes it over again.
  if (base::Error err = platform::WriteFileAtomic(*deps_.files, deps_.file, book, 0600)) return err;
  saved_ = std::move(book);
  // The old book is removed only after the new one is written; if removal fails, both stay, and
  // the next load reads the new book, which already holds these aliases.
  if (::unlink(old.c_str()) != 0) return base::Error::PathErrno("remove", old, errno);
  base::Logf("jailsvc: host book {}: took over the interface alias book {}", deps_.file, old);
  return entries;
}

// Writes entries_, or entries_ with this jail's aliases replaced by `pending`, only when the text
// differs from saved_. saved_ advances only after a successful write, so a failed write is retried
// by the next save.
base::Error HostBook::SaveLocked(const std::string& jail, const std::vector<IfaceAlias>* pending) {
  if (deps_.file.empty()) return {};
  std::string text;
  if (pending) {
    BookEntries entries = entries_;
    entries[jail].aliases = *pending;
    text = EncodeHostBook(boot_, entries);
  } else {
    text = EncodeHostBook(boot_, entries_);
  }
  if (text == saved_) return {};
  base::Error err = platform::MkdirAll(*deps_.files, base::DirName(deps_.file), 0700);
  if (err.ok()) err = platform::WriteFileAtomic(*deps_.files, deps_.file, text, 0600);
  if (err) return base::Wrapf(err, "host book {}", deps_.file);
  saved_ = std::move(text);
  return {};
}

// Drops a jail's entry once it has neither aliases nor mounts, matching what EncodeHostBook leaves
// out.
void HostBook::Forget(const std::string& jail) {
  auto it = entries_.find(jail);
  if (it != entries_.end() && it->second.aliases.empty() && it->second.mounts.empty()) entries_.erase(it);
}

base::Error HostBook::HoldAliases(const std::string& jail, const std::vector<IfaceAlias>& aliases,
                                  HoldReceipt* receipt) {
  std::lock_guard lock(mu_);
  if (base::Error err = LoadLocked()) return err;
  // previous stays unset when the jail held no aliases; the receipt carries it for UndoHold.
  std::optional<std::vector<IfaceAlias>> previous;
  if (auto it = entries_.find(jail); it != entries_.end() && !it->second.aliases.empty()) previous = it->second.aliases;
  // What the book says the jail holds while this call runs: all it held
  // before and everything taken so far, so no alias is ever on an interface
  // without its entry.
  std::vector<IfaceAlias> recorded = previous.value_or(std::vector<IfaceAlias>{});
  std::vector<IfaceAlias> held;
  std::vector<IfaceAlias> created;
  // On failure, releases the aliases this call added or joined and writes entries_, which is still
  // unchanged. Errors from this cleanup are dropped in favour of the original one.
  auto give_back = [&] {
    (void)ReleaseLocked(jail, created);
    (void)SaveLocked();
  };
  for (const IfaceAlias& a : aliases) {
    // An alias another jail holds is shared, not added again. This jail joins its holders, and the
    // alias counts as created only if the jail was not a holder before, so an undo leaves the
    // other holders in place.
    if (auto it = alias_holders_.find(a); it != alias_holders_.end() && !it->second.empty()) {
      if (it->second.insert(jail).second) created.push_back(a);
      held.push_back(a);
      continue;
    }
    // No jail holds it, so the host is asked whether the address is on the interface now.
    base::Result<bool> present = deps_.alias_present(a);
    if (!present) {
      give_back();
      return base::Error::Wrap(fmt::format("adding {} to {}: {}", a.addr, a.iface, present.error().message()),
                               present.error());
    }
    // Already on the interface: someone else put it there, so it is not ours
    // to record or ever remove.
    if (*present) continue;
    // The alias is written to the book before ifconfig runs, so an interruption in between leaves
    // a recorded alias rather than an unrecorded one on the interface.
    recorded.push_back(a);
    if (base::Error err = SaveLocked(jail, &recorded)) {
      give_back();
      return base::Error::Wrap(fmt::format("adding {} to {}: {}", a.addr, a.iface, err.message()), err);
    }
    RunOutcome run = deps_.run_ifconfig({a.iface, a.family, a.addr, "alias"});
    if (run.error.ok()) {
      alias_holders_[a] = {jail};
      created.push_back(a);
      held.push_back(a);
      continue;
    }
    // Some systems' ifconfig refuses an address that is there already; it
    // was put there meanwhile, and is not ours either.
    if (run.output.ends_with(": File exists")) continue;
    give_back();
    return base::Errorf("adding {} to {}: {}: {}", a.addr, a.iface, run.error.message(), run.output);
  }
  // The jail's entry becomes exactly the aliases held in this call, replacing what it listed
  // before.
  entries_[jail].aliases = std::move(held);
  Forget(jail);
  // A holding of an alias another jail took first is on disk only from
  // here: without it, that jail's stop after a restart would take the
  // address from under this one.
  if (base::Error err = SaveLocked()) {
    (void)ReleaseLocked(jail, created);
    // Rolls back to the jail's earlier list and tries to write that; the original save error is
    // returned.
    entries_[jail].aliases = previous.value_or(std::vector<IfaceAlias>{});
    Forget(jail);
    (void)SaveLocked();
    return err;
  }
  // The receipt lets UndoHold release just the aliases this call created or joined, and restore
  // the jail's earlier list.
  if (receipt) {
    receipt->jail = jail;
    receipt->created = created;
    receipt->previous = std::move(previous);
  }
  return {};
}

base::Error HostBook::ReleaseAliases(const std::string& jail) {
  std::lock_guard lock(mu_);
  if (base::Error err = LoadLocked()) return err;
  auto it = entries_.find(jail);
  if (it == entries_.end() || it->second.aliases.empty()) return {};
  // The list is moved out and the entry cleared before ifconfig runs. The save happens even if
  // removal fails, and a removal error is returned ahead of a save error.
  std::vector<IfaceAlias> list = std::move(it->second.aliases);
  it->second.aliases.clear();
  Forget(jail);
  // Forgotten on disk only once removed from their interfaces.
  base::Error err = ReleaseLocked(jail, list);
  base::Error saved = SaveLocked();
  return err ? err : saved;
}

base::Error HostBook::UndoHold(const HoldReceipt& receipt) {
  std::lock_guard lock(mu_);
  if (base::Error err = LoadLocked()) return err;
  // Releases the aliases the hold created or joined, and restores the jail's list to what it was
  // before the hold.
  base::Error err = ReleaseLocked(receipt.jail, receipt.created);
  entries_[receipt.jail].aliases = receipt.previous.value_or(std::vector<IfaceAlias>{});
  Forget(receipt.jail);
  base::Error saved = SaveLocked();
  return err ? err : saved;
}

// Drops the jail from each alias's holders and removes from the interface only aliases no other
// jail still holds; an alias with no holder entry is removed too.
base::Error HostBook::ReleaseLocked(const std::string& jail, const std::vector<IfaceAlias>& aliases) {
  std::vector<IfaceAlias> unheld;
  for (const IfaceAlias& a : aliases) {
    auto it = alias_holders_.find(a);
    if (it != alias_holders_.end()) {
      it->second.erase(jail);
      if (!it->second.empty()) continue;
      alias_holders_.erase(it);
    }
    unheld.push_back(a);
  }
  return RemoveAliases(jail, unheld);
}

base::Error HostBook::RemoveAliases(const std::string& jail, const std::vector<IfaceAlias>& aliases) {
  // Every alias is tried even after a failure, and only the first error is returned.
  base::Error first;
  for (const IfaceAlias& a : aliases) {
    std::string bare = a.BareAddr();
    if (deps_.address_in_use) {
      // The address now serves a jail the agent did not start: it stays,
      // and is no longer the agent's to remove.
      base::Result<bool> used = deps_.address_in_use(a, jail);
      if (!used) {
        if (first.ok()) {
          first = base::Errorf("removing {} from {}: could not tell whether a running jail uses it: {}", bare,
                               a.iface, used.error().message());
        }
        continue;
      }
      if (*used) {
        base::Logf("jailsvc: {} was left on {}: a running jail the agent did not start uses it", bare, a.iface);
        continue;
      }
    }
    RunOutcome run = deps_.run_ifconfig({a.iface, a.family, bare, "-alias"});
    // Output mentioning "assign requested address", as when the address is no longer there, counts
    // as removed.
    if (run.error.ok() || ErrorMentions(run.output, "assign requested address")) continue;
    if (first.ok()) {
      first = base::Errorf("removing {} from {}: {}: {}", bare, a.iface, run.error.message(), run.output);
    }
  }
  return first;
}

base::Result<std::vector<BookMount>> HostBook::Mounts(const std::string& jail) {
  std::lock_guard lock(mu_);
  if (base::Error err = LoadLocked()) return err;
  auto it = entries_.find(jail);
  return it == entries_.end() ? std::vector<BookMount>{} : it->second.mounts;
}

base::Error HostBook::SetMounts(const std::string& jail, std::vector<BookMount> mounts) {
  std::lock_guard lock(mu_);
  if (base::Error err = LoadLocked()) return err;
  // The old list is kept so that a failed save also restores it in memory, keeping entries_ in
  // step with the file.
  std::vector<BookMount> had = entries_[jail].mounts;
  entries_[jail].mounts = std::move(mounts);
  if (base::Error err = SaveLocked()) {
    entries_[jail].mounts = std::move(had);
    Forget(jail);
    return err;
  }
  Forget(jail);
  return {};
}

// Reads entries_ without loading, so before the first load it finds nothing. Pending mounts have
// no fsid and never match.
bool HostBook::Claimed(const platform::Fsid& fsid) {
  std::lock_guard lock(mu_);
  for (const auto& [jail, entry] : entries_) {
    for (const BookMount& m : entry.mounts) {
      if (m.fsid == fsid) return true;
    }
  }
  return false;
}

BookEntry HostBook::Recorded(const std::string& jail) {
  std::lock_guard lock(mu_);
  if (LoadLocked()) return {};
  auto it = entries_.find(jail);
  return it == entries_.end() ? BookEntry{} : it->second;
}

base::Error HostBook::Readable() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

}  // namespace tarnwick::host::jail
