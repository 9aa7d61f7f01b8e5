#include "host/jail/alias.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/file.h"
#include "platform/durable.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"

namespace tarnwick::host::jail {
namespace {

const RE2& IfaceNamePattern() {
  static const RE2 pattern("^[a-z][a-z0-9_.]{0,14}$");
  return pattern;
}

bool IsHostAddress(const base::IPAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) {
    bool multicast = (b[12] & 0xf0) == 0xe0;
    bool broadcast = b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255;
    return !ip.IsUnspecified() && !multicast && !broadcast;
  }
  return !ip.IsUnspecified() && b[0] != 0xff;
}

bool ErrorMentions(const std::string& output, std::string_view what) {
  return output.find(what) != std::string::npos;
}

// FreeBSD's kernel may hand out an IPv6 link-local address with its
// interface index in the second 16-bit group; on one interface that index
// adds nothing, so it is left out of the comparison.
bool SameAddress(const base::IPAddr& have, const base::IPAddr& want) {
  auto bytes = [](const base::IPAddr& ip) {
    std::array<std::uint8_t, 16> b = ip.bytes();
    if (!ip.is_v4() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80) b[2] = b[3] = 0;
    return b;
  };
  return bytes(have) == bytes(want);
}

// The book holds a few entries per jail; a file far beyond that is not one.
constexpr size_t kMaxBookBytes = 16 << 20;

}  // namespace

std::string IfaceAlias::BareAddr() const { return addr.substr(0, addr.find('/')); }

namespace detail {

AddressEntry SplitEntry(std::string_view entry) {
  AddressEntry out;
  if (size_t bar = entry.find('|'); bar != std::string_view::npos) {
    out.iface = std::string(entry.substr(0, bar));
    out.has_iface = true;
    entry.remove_prefix(bar + 1);
  }
  size_t slash = entry.find('/');
  out.addr = std::string(entry.substr(0, slash));
  if (slash != std::string_view::npos) out.prefix = std::string(entry.substr(slash + 1));
  return out;
}

std::vector<std::string> JailAddrs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) out.push_back(SplitEntry(e).addr);
  return out;
}

}  // namespace detail

base::Result<IfaceAlias> Alias(std::string_view entry, std::string_view family) {
  const bool inet = family == "inet";
  const int bits = inet ? 32 : 128;
  detail::AddressEntry e = detail::SplitEntry(entry);
  const std::string quoted = base::Quote(entry);
  if (!RE2::FullMatch(e.iface, IfaceNamePattern())) {
    return base::Errorf("jail address {}: {} is not an interface name", quoted, base::Quote(e.iface));
  }
  std::optional<base::IPAddr> ip = base::ParseIP(e.addr);
  if (!ip || ip->is_v4() != inet) {
    return base::Errorf("jail address {}: {} is not an {} address", quoted, base::Quote(e.addr), family);
  }
  if (!IsHostAddress(*ip)) {
    return base::Errorf("jail address {}: {} is not a host address", quoted, e.addr);
  }
  if (!e.prefix.empty() && e.prefix != std::to_string(bits)) {
    return base::Errorf("jail address {}: an interface alias must be a single address (/{})", quoted, bits);
  }
  return IfaceAlias{e.iface, std::string(family), fmt::format("{}/{}", ip->String(), bits)};
}

base::Result<std::vector<IfaceAlias>> Aliases(const model::JailDefinition& definition) {
  std::vector<IfaceAlias> out;
  for (const auto& [entries, family] : {std::pair{&definition.ip4, "inet"}, std::pair{&definition.ip6, "inet6"}}) {
    for (const std::string& entry : *entries) {
      if (entry.find('|') == std::string::npos) continue;
      base::Result<IfaceAlias> a = Alias(entry, family);
      if (!a) return a.error();
      out.push_back(std::move(*a));
    }
  }
  return out;
}

namespace detail {

base::Result<bool> AddressOnInterface(platform::Interfaces& interfaces, const IfaceAlias& a) {
  const int family = a.family == "inet" ? AF_INET : AF_INET6;
  std::optional<base::IPAddr> want = base::ParseIP(a.BareAddr());
  if (!want) return base::Errorf("{} is not an {} address", base::Quote(a.BareAddr()), a.family);
  platform::IfAddrs* list = nullptr;
  if (interfaces.getifaddrs(&list) != 0) {
    int err = errno != 0 ? errno : EIO;
    return base::Error::Wrap(fmt::format("reading the addresses of {}: getifaddrs: {}", a.iface, base::ErrnoText(err)),
                             base::Error::FromErrno(err));
  }
  bool found = false;
  for (const platform::IfAddrs* e = list; e && !found; e = e->ifa_next) {
    if (!e->ifa_name || a.iface != e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != family) continue;
    std::optional<base::IPAddr> have = base::IPFromSockaddr(e->ifa_addr);
    found = have && SameAddress(*have, *want);
  }
  interfaces.freeifaddrs(list);
  return found;
}

}  // namespace detail

std::string EncodeAliasBook(const std::map<std::string, std::vector<IfaceAlias>>& lists) {
  base::json::Value jails = base::json::Value::Table();
  for (const auto& [jail, aliases] : lists) {
    if (aliases.empty()) continue;
    base::json::Value list = base::json::Value::Array();
    for (const IfaceAlias& a : aliases) {
      list.Push(base::json::Value::Object().Set("iface", a.iface).Set("family", a.family).Set("addr", a.addr));
    }
    jails.Set(jail, std::move(list));
  }
  return base::json::WriteIndent(base::json::Value::Object().Set("jails", std::move(jails))) + "\n";
}

base::Result<std::map<std::string, std::vector<IfaceAlias>>> DecodeAliasBook(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v) return v.error();
  const base::json::Value* jails = v->Find("jails");
  if (!v->is_object() || !jails || !jails->is_object()) return base::Error::New("no \"jails\" object");
  std::map<std::string, std::vector<IfaceAlias>> out;
  for (const auto& [jail, list] : jails->members()) {
    if (!list.is_array()) return base::Errorf("jail {}: not a list", base::Quote(jail));
    std::vector<IfaceAlias>& aliases = out[jail];
    for (const base::json::Value& item : list.items()) {
      const base::json::Value* iface = item.Find("iface");
      const base::json::Value* family = item.Find("family");
      const base::json::Value* addr = item.Find("addr");
      if (!iface || !family || !addr || !iface->is_string() || !family->is_string() || !addr->is_string() ||
          (family->as_string() != "inet" && family->as_string() != "inet6")) {
        return base::Errorf("jail {}: an entry that is not an interface alias", base::Quote(jail));
      }
      // Only what an entry could give is ever run through ifconfig.
      base::Result<IfaceAlias> a = Alias(iface->as_string() + "|" + addr->as_string(), family->as_string());
      if (!a) return base::Wrapf(a.error(), "jail {}", base::Quote(jail));
      if (a->addr != addr->as_string()) {
        return base::Errorf("jail {}: {} is not in its canonical form", base::Quote(jail), addr->as_string());
      }
      aliases.push_back(std::move(*a));
    }
  }
  return out;
}

base::Error AliasBook::LoadLocked() {
  if (loaded_ || file_.empty()) return {};
  base::Result<std::string> text = base::ReadFile(file_, kMaxBookBytes);
  base::Result<JailLists> lists = JailLists{};
  if (text) {
    lists = DecodeAliasBook(*text);
  } else if (!base::IsErrno(text.error(), ENOENT)) {
    lists = text.error();
  }
  if (!lists) return base::Wrapf(lists.error(), "interface alias book {}", file_);
  jail_aliases_ = std::move(*lists);
  for (const auto& [jail, aliases] : jail_aliases_) {
    for (const IfaceAlias& a : aliases) alias_holders_[a].insert(jail);
  }
  saved_ = text ? *text : EncodeAliasBook({});
  loaded_ = true;
  return {};
}

base::Error AliasBook::SaveLocked(const std::string& jail, const std::vector<IfaceAlias>* pending) {
  if (file_.empty()) return {};
  std::string text;
  if (pending) {
    JailLists lists = jail_aliases_;
    lists[jail] = *pending;
    text = EncodeAliasBook(lists);
  } else {
    text = EncodeAliasBook(jail_aliases_);
  }
  if (text == saved_) return {};
  base::Error err = platform::MkdirAll(*files_, base::DirName(file_), 0700);
  if (err.ok()) err = platform::WriteFileAtomic(*files_, file_, text, 0600);
  if (err) return base::Wrapf(err, "interface alias book {}", file_);
  saved_ = std::move(text);
  return {};
}

base::Error AliasBook::HoldAliases(const std::string& jail, const std::vector<IfaceAlias>& aliases,
                                   HoldReceipt* receipt) {
  std::lock_guard lock(alias_mu_);
  if (base::Error err = LoadLocked()) return err;
  std::optional<std::vector<IfaceAlias>> previous;
  if (auto it = jail_aliases_.find(jail); it != jail_aliases_.end()) previous = it->second;
  // What the book says the jail holds while this call runs: all it held
  // before and everything taken so far, so no alias is ever on an interface
  // without its entry.
  std::vector<IfaceAlias> recorded = previous.value_or(std::vector<IfaceAlias>{});
  std::vector<IfaceAlias> held;
  std::vector<IfaceAlias> created;
  for (const IfaceAlias& a : aliases) {
    if (auto it = alias_holders_.find(a); it != alias_holders_.end() && !it->second.empty()) {
      if (it->second.insert(jail).second) created.push_back(a);
      held.push_back(a);
      continue;
    }
    base::Result<bool> present = present_(a);
    if (!present) {
      (void)ReleaseLocked(jail, created);
      return base::Error::Wrap(fmt::format("adding {} to {}: {}", a.addr, a.iface, present.error().message()),
                               present.error());
    }
    // Already on the interface: someone else put it there, so it is not ours
    // to record or ever remove.
    if (*present) continue;
    recorded.push_back(a);
    if (base::Error err = SaveLocked(jail, &recorded)) {
      (void)ReleaseLocked(jail, created);
      (void)SaveLocked();
      return base::Error::Wrap(fmt::format("adding {} to {}: {}", a.addr, a.iface, err.message()), err);
    }
    RunOutcome run = run_({a.iface, a.family, a.addr, "alias"});
    if (run.error.ok()) {
      alias_holders_[a] = {jail};
      created.push_back(a);
      held.push_back(a);
      continue;
    }
    // Some systems' ifconfig refuses an address that is there already; it
    // was put there meanwhile, and is not ours either.
    if (run.output.ends_with(": File exists")) continue;
    (void)ReleaseLocked(jail, created);
    (void)SaveLocked();
    return base::Errorf("adding {} to {}: {}: {}", a.addr, a.iface, run.error.message(), run.output);
  }
  jail_aliases_[jail] = std::move(held);
  // A holding of an alias another jail took first is on disk only from
  // here: without it, that jail's stop after a restart would take the
  // address from under this one.
  if (base::Error err = SaveLocked()) {
    (void)ReleaseLocked(jail, created);
    if (previous) {
      jail_aliases_[jail] = std::move(*previous);
    } else {
      jail_aliases_.erase(jail);
    }
    (void)SaveLocked();
    return err;
  }
  if (receipt) {
    receipt->jail = jail;
    receipt->created = created;
    receipt->previous = std::move(previous);
  }
  return {};
}

base::Error AliasBook::ReleaseAliases(const std::string& jail) {
  std::lock_guard lock(alias_mu_);
  if (base::Error err = LoadLocked()) return err;
  auto it = jail_aliases_.find(jail);
  if (it == jail_aliases_.end()) return {};
  std::vector<IfaceAlias> list = std::move(it->second);
  jail_aliases_.erase(it);
  // Forgotten on disk only once removed from their interfaces.
  base::Error err = ReleaseLocked(jail, list);
  base::Error saved = SaveLocked();
  return err ? err : saved;
}

base::Error AliasBook::UndoHold(const HoldReceipt& receipt) {
  std::lock_guard lock(alias_mu_);
  if (base::Error err = LoadLocked()) return err;
  base::Error err = ReleaseLocked(receipt.jail, receipt.created);
  if (receipt.previous) {
    jail_aliases_[receipt.jail] = *receipt.previous;
  } else {
    jail_aliases_.erase(receipt.jail);
  }
  base::Error saved = SaveLocked();
  return err ? err : saved;
}

base::Error AliasBook::ReleaseLocked(const std::string& jail, const std::vector<IfaceAlias>& aliases) {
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
  return RemoveAliases(unheld);
}

base::Error AliasBook::RemoveAliases(const std::vector<IfaceAlias>& aliases) {
  base::Error first;
  for (const IfaceAlias& a : aliases) {
    std::string bare = a.BareAddr();
    RunOutcome run = run_({a.iface, a.family, bare, "-alias"});
    if (run.error.ok() || ErrorMentions(run.output, "assign requested address")) continue;
    if (first.ok()) {
      first = base::Errorf("removing {} from {}: {}: {}", bare, a.iface, run.error.message(), run.output);
    }
  }
  return first;
}

base::Error AliasBook::Readable() {
  std::lock_guard lock(alias_mu_);
  return LoadLocked();
}

std::vector<IfaceAlias> AliasBook::held(const std::string& jail) {
  std::lock_guard lock(alias_mu_);
  if (LoadLocked()) return {};
  auto it = jail_aliases_.find(jail);
  return it == jail_aliases_.end() ? std::vector<IfaceAlias>{} : it->second;
}

}  // namespace tarnwick::host::jail
