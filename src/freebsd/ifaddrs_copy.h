// getifaddrs(3)'s list turned into the seam's own (platform/ifaddrs.h):
// each entry's name, and its address and netmask when they are IPv4 or
// IPv6 (copied at their family's size; any other family's is left null, as
// the callers skip it). A template over the system's struct ifaddrs, so
// that it is tested on any system; FreeBSD's Interfaces instantiates it.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ifaddrs.h"

namespace tarnwick::freebsd {

// A copy of an IPv4 or IPv6 address; null for null, another family, or
// when no memory is left (`*failed` is then set).
struct sockaddr* CopyAddress(const struct sockaddr* sa, bool* failed);

// Releases a list made by CopyInterfaces; null is allowed.
void FreeInterfaces(platform::IfAddrs* list);

// Copies the system's list into a new one of the seam's, in the same
// order. 0, or -1 with errno ENOMEM (nothing is then left allocated).
template <class Ifaddrs>
int CopyInterfaces(const Ifaddrs* list, platform::IfAddrs** out) {
  platform::IfAddrs* head = nullptr;
  platform::IfAddrs** tail = &head;
  for (const Ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    auto* node = static_cast<platform::IfAddrs*>(std::calloc(1, sizeof(platform::IfAddrs)));
    bool failed = node == nullptr;
    if (node) {
      *tail = node;
      tail = &node->ifa_next;
      node->ifa_name = ::strdup(ifa->ifa_name ? ifa->ifa_name : "");
      node->ifa_addr = CopyAddress(ifa->ifa_addr, &failed);
      node->ifa_netmask = CopyAddress(ifa->ifa_netmask, &failed);
      failed = failed || node->ifa_name == nullptr;
    }
    if (failed) {
      FreeInterfaces(head);
      errno = ENOMEM;
      return -1;
    }
  }
  *out = head;
  return 0;
}

}  // namespace tarnwick::freebsd
