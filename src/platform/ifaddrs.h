// The host's interface addresses: getifaddrs(3) and freeifaddrs(3) in
// FreeBSD's shape. The list is the one FreeBSD's routing socket gives: for
// each interface an entry for the interface itself, then one per address
// configured on it. Callers read an entry's name and, when its address is
// AF_INET or AF_INET6, the address; entries of other families, and entries
// without an address, are skipped.
//
// FreeBSD's entry for the interface itself carries a link-level (AF_LINK)
// address; Linux has no such family, so the simulated host leaves that
// entry's address null, which FreeBSD's manual also allows.
#pragma once

#include <sys/socket.h>

namespace tarnwick::platform {

// The fields of FreeBSD's struct ifaddrs that the system reads. The
// platform's own name, because Linux's <ifaddrs.h> declares struct ifaddrs
// with another layout.
struct IfAddrs {
  IfAddrs* ifa_next = nullptr;
  char* ifa_name = nullptr;                // interface name, NUL-terminated
  struct sockaddr* ifa_addr = nullptr;     // the address, or null
  struct sockaddr* ifa_netmask = nullptr;  // its netmask, or null
};

class Interfaces {
 public:
  virtual ~Interfaces() = default;

  // Sets `*ifap` to a new list of every interface address of the host (null
  // when there is none); freeifaddrs releases it. 0, or -1 with errno (EPERM,
  // ENOMEM, ...; `*ifap` is then untouched).
  virtual int getifaddrs(IfAddrs** ifap) = 0;

  // Releases a list getifaddrs returned; null is allowed.
  virtual void freeifaddrs(IfAddrs* ifp) = 0;
};

}  // namespace tarnwick::platform
