// The seam served by FreeBSD's own calls: libjail and the jail system
// calls, nmount/unmount/statfs, sysctl(3), kqueue(2), pseudo-terminals,
// getifaddrs(3), openat(2) with O_RESOLVE_BENEATH, the programs at their
// own paths, and zfs(8)'s listing through them. Built only for FreeBSD;
// what needs no FreeBSD lives one folder up and is tested everywhere.
#pragma once

#include <memory>

#include "freebsd/programs.h"
#include "freebsd/zfs.h"
#include "platform/platform.h"

namespace tarnwick::freebsd {

// Each interface over FreeBSD's calls. The entry point makes one host for
// the process; it must outlive everything made with its bundle.
std::unique_ptr<platform::Jails> NewJails();
std::unique_ptr<platform::Mounts> NewMounts();
std::unique_ptr<platform::Sysctl> NewSysctl();
std::unique_ptr<platform::Interfaces> NewInterfaces();
std::unique_ptr<platform::Kqueue> NewKqueue();
std::unique_ptr<platform::Terminals> NewTerminals();
std::unique_ptr<platform::Files> NewFiles();

class FreeBsdHost {
 public:
  FreeBsdHost();
  FreeBsdHost(const FreeBsdHost&) = delete;
  FreeBsdHost& operator=(const FreeBsdHost&) = delete;

  // The bundle over this host, with the clock the caller hands in.
  platform::Platform Bundle(base::TimeSource time);

 private:
  std::unique_ptr<platform::Jails> jails_;
  std::unique_ptr<platform::Mounts> mounts_;
  std::unique_ptr<platform::Sysctl> sysctl_;
  std::unique_ptr<platform::Interfaces> interfaces_;
  std::unique_ptr<platform::Kqueue> kqueue_;
  std::unique_ptr<platform::Terminals> terminals_;
  std::unique_ptr<platform::Files> files_;
  SystemPrograms programs_;
  ListedZfs zfs_;
};

}  // namespace tarnwick::freebsd
