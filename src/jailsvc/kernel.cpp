/*
 * Forwards each Kernel operation to the host-access layer: jail lookups and the changing start,
 * stop and release calls go to host_, while the prison and process-count reads go to host::kern
 * over the jails and sysctl interfaces bound at construction.
 */
#include "jailsvc/kernel.h"

namespace tarnwick::jailsvc {

HostKernelDeps HostKernelDeps::Over(const platform::Platform& platform) {
  HostKernelDeps d;
  d.host = host::jail::HostDeps::Over(platform);
  d.sysctl = platform.sysctl;
  return d;
}

// jails_ and sysctl_ are bound through deps before host_ takes deps.host by move, which holds
// because the members are declared in that order.
HostKernel::HostKernel(HostKernelDeps deps)
    : jails_(*deps.host.jails), sysctl_(*deps.sysctl), host_(std::move(deps.host)) {}

base::Result<model::Jail> HostKernel::Get(const std::string& id) { return host_.Get(id); }

base::Result<std::vector<model::Jail>> HostKernel::List() { return host_.List(); }

base::Result<std::vector<model::KernelJail>> HostKernel::Prisons() { return host::kern::Prisons(jails_); }

base::Result<host::kern::ProcessCountMap> HostKernel::ProcessCounts() { return host::kern::ProcessCounts(sysctl_); }

base::Error HostKernel::ReleaseMounts(const model::JailDefinition& definition) {
  return host_.ReleaseMounts(definition);
}

StartResult HostKernel::StartFromDefinition(const model::JailDefinition& definition) {
  return host_.StartFromDefinition(definition);
}

base::Error HostKernel::Stop(const std::string& id) { return host_.Stop(id); }

base::Error HostKernel::StopFromDefinition(const model::JailDefinition& definition) {
  return host_.StopFromDefinition(definition);
}

}  // namespace tarnwick::jailsvc
