/*
 * Builds each FreeBSD interface once, when the host is made, and lends plain pointers to them in
 * every bundle, which hold no ownership.
 */
#include "freebsd/host/host.h"

namespace tarnwick::freebsd {

// programs_ is declared before zfs_, so it is built first and zfs_ is handed a ready one.
FreeBsdHost::FreeBsdHost()
    : jails_(NewJails()),
      mounts_(NewMounts()),
      sysctl_(NewSysctl()),
      interfaces_(NewInterfaces()),
      kqueue_(NewKqueue()),
      terminals_(NewTerminals()),
      files_(NewFiles()),
      zfs_(programs_, base::RunProcess) {}

platform::Platform FreeBsdHost::Bundle(base::TimeSource time) {
  platform::Platform p;
  p.jails = jails_.get();
  p.mounts = mounts_.get();
  p.sysctl = sysctl_.get();
  p.interfaces = interfaces_.get();
  p.zfs = &zfs_;
  p.kqueue = kqueue_.get();
  p.terminals = terminals_.get();
  p.programs = &programs_;
  p.files = files_.get();
  p.time = std::move(time);
  return p;
}

}  // namespace tarnwick::freebsd
