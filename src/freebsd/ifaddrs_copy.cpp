/*
 * Copies IPv4 and IPv6 socket addresses at their family's size, and frees the seam's interface
 * lists that CopyInterfaces builds: each node's name, address, netmask and then the node itself.
 */
#include "freebsd/ifaddrs_copy.h"

#include <netinet/in.h>

namespace tarnwick::freebsd {

struct sockaddr* CopyAddress(const struct sockaddr* sa, bool* failed) {
  if (!sa) return nullptr;
  size_t size = sa->sa_family == AF_INET    ? sizeof(struct sockaddr_in)
                : sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                            : 0;
  // Another family gives null without setting `*failed`, so its entry is kept with no address.
  if (size == 0) return nullptr;
  void* copy = std::malloc(size);
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, sa, size);
  return static_cast<struct sockaddr*>(copy);
}

void FreeInterfaces(platform::IfAddrs* list) {
  while (list) {
    platform::IfAddrs* next = list->ifa_next;
    std::free(list->ifa_name);
    std::free(list->ifa_addr);
    std::free(list->ifa_netmask);
    std::free(list);
    list = next;
  }
}

}  // namespace tarnwick::freebsd
