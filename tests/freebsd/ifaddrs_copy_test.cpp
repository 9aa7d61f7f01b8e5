#include "freebsd/ifaddrs_copy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace tarnwick::freebsd {
namespace {

// A list in the system's shape: an interface's own entry (a link-level
// address, which the seam leaves null), then an IPv4 and an IPv6 address
// with their masks, and an entry without an address.
TEST(Interfaces, TheSystemsListBecomesTheSeams) {
  sockaddr_in v4{}, mask4{};
  v4.sin_family = mask4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.10", &v4.sin_addr);
  inet_pton(AF_INET, "255.255.255.0", &mask4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  sockaddr link{};
  link.sa_family = AF_UNIX;  // any family other than the two
  char em0[] = "em0";
  char lo0[] = "lo0";
  ifaddrs e[4] = {};
  e[0].ifa_name = em0;
  e[0].ifa_addr = &link;
  e[1].ifa_name = em0;
  e[1].ifa_addr = reinterpret_cast<sockaddr*>(&v4);
  e[1].ifa_netmask = reinterpret_cast<sockaddr*>(&mask4);
  e[2].ifa_name = em0;
  e[2].ifa_addr = reinterpret_cast<sockaddr*>(&v6);
  e[3].ifa_name = lo0;
  for (int i = 0; i < 3; ++i) e[i].ifa_next = &e[i + 1];

  platform::IfAddrs* list = nullptr;
  ASSERT_EQ(CopyInterfaces(&e[0], &list), 0);
  std::vector<std::string> seen;
  for (platform::IfAddrs* a = list; a; a = a->ifa_next) {
    std::string line = a->ifa_name;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      line += std::string(" inet ") + text;
    } else if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      line += std::string(" inet6 ") + text;
    } else if (a->ifa_addr) {
      line += " other";
    }
    if (a->ifa_netmask) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, text, sizeof text);
      line += std::string(" mask ") + text;
    }
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"em0", "em0 inet 192.0.2.10 mask 255.255.255.0", "em0 inet6 2001:db8::5",
                                            "lo0"}));
  // The copy owns its memory: the system's list may go first.
  EXPECT_NE(list->ifa_name, em0);
  FreeInterfaces(list);
  FreeInterfaces(nullptr);

  platform::IfAddrs* none = reinterpret_cast<platform::IfAddrs*>(&e[0]);
  ASSERT_EQ(CopyInterfaces<ifaddrs>(nullptr, &none), 0);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace tarnwick::freebsd
