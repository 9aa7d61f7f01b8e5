// getifaddrs and freeifaddrs of the simulated host, over its interface table
// (jailsim iface add/remove; addresses as ifconfig adds them).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "sim/host.h"

namespace tarnwick::sim {
namespace {

// One entry with the storage it points into, so the list is freed entry by
// entry from the IfAddrs pointers alone.
struct Node {
  platform::IfAddrs ifa;
  char name[IFNAMSIZ] = {};
  sockaddr_storage addr{};
  sockaddr_storage mask{};
};
static_assert(std::is_standard_layout_v<Node>, "an entry must convert to and from its first member");

Node* NewNode(const std::string& iface) {
  Node* n = new (std::nothrow) Node;
  if (!n) return nullptr;
  CopyOut(n->name, sizeof n->name, iface);
  n->ifa.ifa_name = n->name;
  return n;
}

// Fills the address and netmask of a recorded "ADDR/LEN".
bool FillAddress(Node& n, const AddrRec& rec) {
  size_t slash = rec.addr.find('/');
  std::string bare = rec.addr.substr(0, slash);
  int len = slash == std::string::npos ? -1 : std::atoi(rec.addr.c_str() + slash + 1);
  if (rec.family == "inet") {
    auto* a = reinterpret_cast<sockaddr_in*>(&n.addr);
    auto* m = reinterpret_cast<sockaddr_in*>(&n.mask);
    if (len < 0 || len > 32 || inet_pton(AF_INET, bare.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = m->sin_family = AF_INET;
    m->sin_addr.s_addr = htonl(len == 0 ? 0 : ~uint32_t{0} << (32 - len));
  } else if (rec.family == "inet6") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&n.addr);
    auto* m = reinterpret_cast<sockaddr_in6*>(&n.mask);
    if (len < 0 || len > 128 || inet_pton(AF_INET6, bare.c_str(), &a->sin6_addr) != 1) return false;
    a->sin6_family = m->sin6_family = AF_INET6;
    for (int i = 0; i < 16; ++i) {
      int bits = std::min(8, std::max(0, len - 8 * i));
      m->sin6_addr.s6_addr[i] = static_cast<uint8_t>(0xff00 >> bits);
    }
  } else {
    return false;
  }
  n.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&n.addr);
  n.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&n.mask);
  return true;
}

}  // namespace

int SimInterfaces::getifaddrs(platform::IfAddrs** ifap) {
  if (!ifap) {
    errno = EFAULT;
    return -1;
  }
  if (int injected = Injected(store_, "getifaddrs")) {
    errno = injected;
    return -1;
  }
  platform::IfAddrs* head = nullptr;
  platform::IfAddrs** tail = &head;
  bool out_of_memory = false;
  auto append = [&](Node* n) {
    if (!n) {
      out_of_memory = true;
      return;
    }
    *tail = &n->ifa;
    tail = &n->ifa.ifa_next;
  };
  base::Error e = store_.Read([&](const State& s) {
    for (const std::string& iface : s.ifaces) {
      append(NewNode(iface));
      for (const AddrRec& rec : s.addrs) {
        if (rec.iface != iface || out_of_memory) continue;
        Node* n = NewNode(iface);
        // The state's records come from ifconfig, which canonicalised them;
        // an unreadable one is left out rather than invented.
        if (n && !FillAddress(*n, rec)) {
          delete n;
          continue;
        }
        append(n);
      }
    }
  });
  if (e || out_of_memory) {
    freeifaddrs(head);
    if (e) return StoreFailure(e, false);
    errno = ENOMEM;
    return -1;
  }
  *ifap = head;
  return 0;
}

void SimInterfaces::freeifaddrs(platform::IfAddrs* ifp) {
  while (ifp) {
    platform::IfAddrs* next = ifp->ifa_next;
    delete reinterpret_cast<Node*>(ifp);
    ifp = next;
  }
}

}  // namespace tarnwick::sim
