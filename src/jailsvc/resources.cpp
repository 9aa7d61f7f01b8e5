/*
 * Builds the jail entry of the agent's resource report from one kernel listing: the count of all
 * listed jails, plus at most kResourceSamples of their names.
 */
#include "jailsvc/resources.h"

#include "base/log.h"

namespace tarnwick::jailsvc {

agent::ResourceReport ResourcesFrom(Kernel& kernel) {
  agent::ResourceReport report;
  base::Result<std::vector<model::Jail>> jails = kernel.List();
  if (!jails) {
    base::Logf("tarnwick-jail: resource report: could not list jails: {}", jails.error().message());
    return report;
  }
  std::vector<std::string> names;
  for (const model::Jail& j : *jails) {
    if (names.size() == kResourceSamples) break;
    names.push_back(j.meta.name);
  }
  report.counts["jail"] = static_cast<int64_t>(jails->size());
  report.samples["jail"] = std::move(names);
  return report;
}

}  // namespace tarnwick::jailsvc
