#include "host/jail/teardown.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"

namespace tarnwick::host::jail {
namespace {

std::string Field(const char* text, size_t len) { return base::UntilNUL({text, len}); }

// One target, probed anew before each unmount so that file systems stacked
// on it come down one at a time, each examined on its own.
base::Error ReleaseOne(const model::JailDefinition& definition, const model::JailMount& mount, const MountProbe& probe,
                       const std::string& target, const std::string& root, const UnmountStep& unmount) {
  const std::string name = base::Quote(definition.name);
  for (int attempt = 0; attempt < kMaxUnmountsPerTarget; ++attempt) {
    base::Result<Probe> p = probe(target);
    if (!p) return base::Wrapf(p.error(), "jail {}: could not tell whether {} is still mounted", name, target);
    if (!p->info.path.empty() && !Within(p->info.path, root)) {
      return base::Errorf("jail {}: {} resolves to {}, outside the jail's root; it was left alone", name, target,
                          p->info.path);
    }
    if (!p->mounted) return {};
    if (!IsOurs(mount, p->info)) {
      return base::Errorf("jail {}: {} has {} from {} mounted, not this jail's {}; it was left alone", name, target,
                          p->info.type, p->info.from, mount.type);
    }
    if (base::Error err = unmount(p->info)) {
      return base::Wrapf(err, "jail {}: {} is still mounted and would not come down", name, target);
    }
  }
  return base::Errorf("jail {}: {} was still mounted after {} unmounts", name, target, kMaxUnmountsPerTarget);
}

// With the root gone, nothing can be told about what is mounted beneath it,
// so nothing comes down unless every target is gone too.
base::Error ConfirmAbsent(const model::JailDefinition& definition, const MountProbe& probe) {
  const std::string name = base::Quote(definition.name);
  for (const model::JailMount& m : definition.mounts) {
    base::Result<std::string> host = ResolveInJailPath(definition.root, m.target);
    if (!host) return base::Wrapf(host.error(), "jail {}: mount {}", name, m.target);
    base::Result<Probe> p = probe(*host);
    if (!p) return base::Wrapf(p.error(), "jail {}: could not tell whether {} is still mounted", name, *host);
    if (p->mounted || !p->info.path.empty()) {
      return base::Errorf("jail {}: its root {} is missing but {} exists; nothing was taken down", name,
                          definition.root, *host);
    }
  }
  return {};
}

}  // namespace

base::Result<Probe> IsMountPoint(platform::Mounts& mounts, platform::Files& files, const std::string& path) {
  std::string resolved;
  if (files.realpath(path.c_str(), resolved) != 0) {
    if (errno == ENOENT) return Probe{};
    return base::Error::PathErrno("realpath", path, errno);
  }
  Probe out;
  out.info.path = std::move(resolved);
  platform::StatFs sfs;
  if (mounts.statfs(out.info.path.c_str(), &sfs) != 0) return base::Error::PathErrno("statfs", out.info.path, errno);
  std::string on = Field(sfs.f_mntonname, sizeof sfs.f_mntonname);
  if (base::Clean(on) != base::Clean(out.info.path)) return out;
  out.info.type = Field(sfs.f_fstypename, sizeof sfs.f_fstypename);
  out.info.from = Field(sfs.f_mntfromname, sizeof sfs.f_mntfromname);
  out.info.fsid = sfs.f_fsid;
  out.mounted = true;
  return out;
}

base::Error UnmountFsid(platform::Mounts& mounts, const platform::Fsid& fsid) {
  std::string by_id = fmt::format("FSID:{}:{}", fsid.val[0], fsid.val[1]);
  if (mounts.unmount(by_id.c_str(), platform::FB_MNT_BYFSID) != 0) return base::Error::FromErrno(errno);
  return {};
}

bool Within(const std::string& path, const std::string& root) {
  std::string p = base::Clean(path);
  std::string r = base::Clean(root);
  return p == r || p.starts_with(r + "/");
}

bool IsOurs(const model::JailMount& mount, const MountInfo& probed) {
  if (mount.type != probed.type) return false;
  if (mount.type == "devfs") return probed.from == "devfs";
  if (mount.type == "nullfs") return !mount.source.empty() && base::Clean(probed.from) == base::Clean(mount.source);
  return false;
}

std::vector<model::JailMount> DeepestFirst(const std::vector<model::JailMount>& mounts) {
  std::vector<model::JailMount> out = mounts;
  auto depth = [](const model::JailMount& m) {
    std::string t = base::Clean(m.target);
    return std::count(t.begin(), t.end(), '/');
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const model::JailMount& a, const model::JailMount& b) { return depth(a) > depth(b); });
  return out;
}

base::Error StillNotRunning(const base::Result<std::vector<model::Jail>>& running, const std::string& name) {
  if (!running) return base::Wrapf(running.error(), "could not confirm it is still stopped");
  for (const model::Jail& j : *running) {
    if (j.meta.name == name) return base::Error::New("it was started meanwhile");
  }
  return {};
}

bool UsedByAnotherJail(platform::Files& files, const std::vector<model::KernelJail>& prisons, const std::string& name,
                       const std::string& path) {
  const std::string at = base::Clean(path);
  auto under = [&at](const std::string& root) {
    std::string r = base::Clean(root);
    return at == r || at.starts_with(r == "/" ? r : r + "/");
  };
  for (const model::KernelJail& p : prisons) {
    if (p.dying || p.name == name || p.path.empty()) continue;
    std::string resolved;
    if (under(p.path) || (files.realpath(p.path.c_str(), resolved) == 0 && under(resolved))) return true;
  }
  return false;
}

base::Error ReleaseMounts(const model::JailDefinition& definition, const MountProbe& probe,
                          const UnmountStep& unmount) {
  if (definition.mounts.empty()) return {};
  const std::string name = base::Quote(definition.name);
  base::Result<Probe> root = probe(definition.root);
  if (!root) return base::Wrapf(root.error(), "jail {}: could not read its root {}", name, definition.root);
  if (root->info.path.empty()) return ConfirmAbsent(definition, probe);
  for (const model::JailMount& m : DeepestFirst(definition.mounts)) {
    base::Result<std::string> host = ResolveInJailPath(definition.root, m.target);
    if (!host) return base::Wrapf(host.error(), "jail {}: mount {}", name, m.target);
    if (base::Error err = ReleaseOne(definition, m, probe, *host, root->info.path, unmount)) return err;
  }
  return {};
}

base::Error Host::ReleaseMounts(const model::JailDefinition& definition) {
  // Several definitions may share one root: what is mounted in the tree of
  // another jail that runs is that jail's (a devfs looks the same whoever
  // mounted it), so it reads as nothing of this jail's to take down. Asked
  // anew at every probe of a mount point, right before its unmount.
  MountProbe probe = [this, &definition](const std::string& path) -> base::Result<Probe> {
    base::Result<Probe> p = IsMountPoint(*deps_.mounts, *deps_.files, path);
    if (!p || !p->mounted) return p;
    base::Result<std::vector<model::KernelJail>> prisons = kern::Prisons(*deps_.jails);
    if (!prisons) return prisons.error();
    if (UsedByAnotherJail(*deps_.files, *prisons, definition.name, p->info.path)) p->mounted = false;
    return p;
  };
  UnmountStep unmount = [this, &definition](const MountInfo& probed) -> base::Error {
    if (base::Error err = StillNotRunning(List(), definition.name)) return err;
    return UnmountFsid(*deps_.mounts, probed.fsid);
  };
  if (base::Error err = jail::ReleaseMounts(definition, probe, unmount)) return err;
  // A jail that died outside the agent leaves its interface addresses as
  // well as its mounts, so a deleted jail leaves nothing behind once the
  // alias book gives back what it holds for it. Only for a jail confirmed
  // stopped: one of that name running now uses those addresses.
  if (aliases_.held(definition.name).empty()) return aliases_.Readable();
  if (base::Error err = StillNotRunning(List(), definition.name)) {
    return base::Wrapf(err, "jail {}: its interface addresses were left alone", base::Quote(definition.name));
  }
  return aliases_.ReleaseAliases(definition.name);
}

}  // namespace tarnwick::host::jail
