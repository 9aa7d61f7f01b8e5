// The jail tools' view of the kernel: one small interface with the eight
// operations the tools, the watcher, the console, the inventory and the
// importer use, so every one of them runs against a replacement of the host
// in tests. HostKernel is the process's implementation: a pure forwarder to
// the host-access layer, one call there per operation, adding no lock, check
// or wording of its own.
//
// The hop pays for the tests: the jail tools' tests (FakeKernel in
// tests/jailsvc/fakes.h) put a kernel here that records the calls in their
// order and answers what no host gives on demand (a start whose command
// fails with the jail left up, a refused start, a failed listing, a failed
// stop or release), so the tools' locking, ordering and texts are tested
// without a host.
//
// Threading: any number of calls may run at once. The changing operations
// (StartFromDefinition, Stop, StopFromDefinition, ReleaseMounts) are called only under
// the lifecycle lock; readers call Get, List, Prisons and ProcessCounts
// without it and see the kernel's state of the moment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"
#include "model/jail.h"
#include "model/jail_definition.h"
#include "model/kernel_jail.h"
#include "platform/jail.h"
#include "platform/platform.h"
#include "platform/sysctl.h"

namespace tarnwick::jailsvc {

// The outcome of a start: the new jail's id and the error (a failed start
// command leaves both set).
using StartResult = host::jail::StartResult;

class Kernel {
 public:
  virtual ~Kernel() = default;

  // The running jail whose name or jail id is `id`.
  virtual base::Result<model::Jail> Get(const std::string& id) = 0;
  // The running jails in ascending jail id order.
  virtual base::Result<std::vector<model::Jail>> List() = 0;
  // Every prison the kernel holds, dying ones included.
  virtual base::Result<std::vector<model::KernelJail>> Prisons() = 0;
  // Processes per jail id.
  virtual base::Result<host::kern::ProcessCountMap> ProcessCounts() = 0;
  // Takes down what a jail that is not running left behind: its recorded
  // mounts (never one in the tree of another jail that runs), then, once it
  // is confirmed still stopped, the interface addresses held for it.
  virtual base::Error ReleaseMounts(const model::JailDefinition& definition) = 0;
  // Aliases, jail, mounts, start command.
  virtual StartResult StartFromDefinition(const model::JailDefinition& definition) = 0;
  // Removes a running jail from the kernel only.
  virtual base::Error Stop(const std::string& id) = 0;
  // Stop command, removal, mounts, aliases, as the definition says.
  virtual base::Error StopFromDefinition(const model::JailDefinition& definition) = 0;
};

// The platform calls the host kernel goes through: the platform bundle's,
// or a test double's.
struct HostKernelDeps {
  host::jail::HostDeps host;
  platform::Sysctl* sysctl = nullptr;

  // Everything from the bundle, whose interfaces must outlive the kernel.
  static HostKernelDeps Over(const platform::Platform& platform);
};

// One HostKernel serves the whole process: it holds the host layer's book
// of which jail holds which interface alias, so every caller must share it.
class HostKernel final : public Kernel {
 public:
  explicit HostKernel(HostKernelDeps deps);

  base::Result<model::Jail> Get(const std::string& id) override;
  base::Result<std::vector<model::Jail>> List() override;
  base::Result<std::vector<model::KernelJail>> Prisons() override;
  base::Result<host::kern::ProcessCountMap> ProcessCounts() override;
  base::Error ReleaseMounts(const model::JailDefinition& definition) override;
  StartResult StartFromDefinition(const model::JailDefinition& definition) override;
  base::Error Stop(const std::string& id) override;
  base::Error StopFromDefinition(const model::JailDefinition& definition) override;

 private:
  platform::Jails& jails_;
  platform::Sysctl& sysctl_;
  host::jail::Host host_;
};

}  // namespace tarnwick::jailsvc
