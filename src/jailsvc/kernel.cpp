#include "jailsvc/kernel.h"

#include "base/text.h"
#include "jailsvc/teardown.h"

namespace tarnwick::jailsvc {

HostKernelDeps HostKernelDeps::Over(const platform::Platform& platform) {
  HostKernelDeps d;
  d.host = host::jail::HostDeps::Over(platform);
  d.sysctl = platform.sysctl;
  return d;
}

HostKernel::HostKernel(HostKernelDeps deps)
    : jails_(*deps.host.jails), mounts_(*deps.host.mounts), sysctl_(*deps.sysctl), host_(std::move(deps.host)) {}

base::Result<model::Jail> HostKernel::Get(const std::string& id) { return host_.Get(id); }

base::Result<std::vector<model::Jail>> HostKernel::List() { return host_.List(); }

base::Result<std::vector<model::KernelJail>> HostKernel::Prisons() { return host::kern::Prisons(jails_); }

base::Result<host::kern::ProcessCountMap> HostKernel::ProcessCounts() { return host::kern::ProcessCounts(sysctl_); }

base::Error HostKernel::ReleaseMounts(const model::JailDefinition& spec) {
  // Several definitions may share one root: what is mounted in the tree of
  // another jail that runs is that jail's (a devfs looks the same whoever
  // mounted it), so it reads as nothing of this jail's to take down. Asked
  // anew at every probe of a mount point, right before its unmount.
  MountProbe probe = [this, &spec](const std::string& path) -> base::Result<Probe> {
    base::Result<Probe> p = IsMountPoint(mounts_, path);
    if (!p || !p->mounted) return p;
    base::Result<bool> used = UsedByAnotherJail(*this, spec.name, p->info.path);
    if (!used) return used.error();
    if (*used) p->mounted = false;
    return p;
  };
  UnmountStep unmount = [this, &spec](const MountInfo& probed) -> base::Error {
    if (base::Error err = StillNotRunning(*this, spec.name)) return err;
    return UnmountFsid(mounts_, probed.fsid);
  };
  if (base::Error err = jailsvc::ReleaseMounts(spec, probe, unmount)) return err;
  // A jail that died outside the agent leaves its interface addresses as
  // well as its mounts, so a deleted jail leaves nothing behind once the
  // alias book gives back what it holds for it. Only for a jail confirmed
  // stopped: one of that name running now uses those addresses.
  if (host_.aliases().held(spec.name).empty()) return {};
  if (base::Error err = StillNotRunning(*this, spec.name)) {
    return base::Wrapf(err, "jail {}: its interface addresses were left alone", base::Quote(spec.name));
  }
  return host_.aliases().ReleaseAliases(spec.name);
}

StartResult HostKernel::StartFromDefinition(const model::JailDefinition& spec) { return host_.StartFromDefinition(spec); }

base::Error HostKernel::Stop(const std::string& id) { return host_.Stop(id); }

base::Error HostKernel::StopFromDefinition(const model::JailDefinition& spec) { return host_.StopFromDefinition(spec); }

}  // namespace tarnwick::jailsvc
