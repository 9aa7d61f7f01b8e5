// The simulated host as the entry point assembles it: one store and one
// implementation of each platform interface over it.
#include "sim/host.h"

namespace tarnwick::sim {

SimHost::SimHost(std::string dir, std::string jailsim)
    : store_(std::move(dir)),
      jails_(store_),
      mounts_(store_),
      sysctl_(store_),
      interfaces_(store_),
      zfs_(store_),
      kqueue_(store_),
      terminals_(store_),
      programs_(store_, std::move(jailsim)) {}

platform::Platform SimHost::Bundle(platform::Files& files, base::TimeSource time) {
  platform::Platform p;
  p.jails = &jails_;
  p.mounts = &mounts_;
  p.sysctl = &sysctl_;
  p.interfaces = &interfaces_;
  p.zfs = &zfs_;
  p.kqueue = &kqueue_;
  p.terminals = &terminals_;
  p.programs = &programs_;
  p.files = &files;
  p.time = std::move(time);
  return p;
}

}  // namespace tarnwick::sim
