// On Linux the platform interfaces are served by the simulated host over
// the state directory chosen by $JAILSIM_DIR (Store::Default()).
#include "sim/host.h"

namespace tarnwick::platform {

Jails& DefaultJails() {
  static sim::SimJails jails(sim::Store::Default());
  return jails;
}

Mounts& DefaultMounts() {
  static sim::SimMounts mounts(sim::Store::Default());
  return mounts;
}

Sysctl& DefaultSysctl() {
  static sim::SimSysctl sysctl(sim::Store::Default());
  return sysctl;
}

Interfaces& DefaultInterfaces() {
  static sim::SimInterfaces interfaces(sim::Store::Default());
  return interfaces;
}

Zfs& DefaultZfs() {
  static sim::SimZfs zfs(sim::Store::Default());
  return zfs;
}

Kqueue& DefaultKqueue() {
  static sim::SimKqueue kqueue(sim::Store::Default());
  return kqueue;
}

Terminals& DefaultTerminals() {
  static sim::SimTerminals terminals(sim::Store::Default());
  return terminals;
}

Programs& DefaultPrograms() {
  static sim::SimPrograms programs(sim::Store::Default(), sim::SimPrograms::DefaultJailsim());
  return programs;
}

}  // namespace tarnwick::platform
