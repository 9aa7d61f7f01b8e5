// The platform bundle: every interface of the seam and the process's clock,
// made once by the entry point (over the simulated host here, over FreeBSD's
// calls there) and handed down to whatever reaches the host. No layer makes
// or looks up a platform of its own.
//
// Ownership: the bundle borrows; each pointer is non-null and outlives every
// component made with the bundle (the entry point's objects live as long as
// the process; a test's fakes are declared before what uses them). The
// interfaces are called from any thread.
#pragma once

#include "base/time.h"
#include "platform/files.h"
#include "platform/ifaddrs.h"
#include "platform/jail.h"
#include "platform/kqueue.h"
#include "platform/mount.h"
#include "platform/programs.h"
#include "platform/sysctl.h"
#include "platform/terminal.h"
#include "platform/zfs.h"

namespace tarnwick::platform {

struct Platform {
  Jails* jails = nullptr;
  Mounts* mounts = nullptr;
  Sysctl* sysctl = nullptr;
  Interfaces* interfaces = nullptr;
  Zfs* zfs = nullptr;
  Kqueue* kqueue = nullptr;
  Terminals* terminals = nullptr;
  Programs* programs = nullptr;
  Files* files = nullptr;
  base::TimeSource time;
};

}  // namespace tarnwick::platform
