/*
 * Checks the simulated getifaddrs against the interface and address lists held in the shared sim
 * state. A helper flattens the returned linked list into text lines, including entries with no
 * address, and then releases the list, so each test can compare the whole result at once. The
 * tests set the state through Update and also arm a one-shot failure.
 */
#include "platform/ifaddrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim/host.h"
#include "testutil/sim_env.h"

namespace tarnwick::sim {
namespace {

class IfAddrsTest : public testutil::SimTest {
 protected:
  // The list as "name family address/netmask" lines ("name -" for an
  // entry without an address).
  std::vector<std::string> List() {
    platform::IfAddrs* list = nullptr;
    EXPECT_EQ(interfaces_.getifaddrs(&list), 0) << std::strerror(errno);
    std::vector<std::string> out;
    for (const platform::IfAddrs* e = list; e; e = e->ifa_next) {
      std::string line = e->ifa_name;
      if (!e->ifa_addr) {
        out.push_back(line + " -");
        continue;
      }
      char addr[INET6_ADDRSTRLEN] = {}, mask[INET6_ADDRSTRLEN] = {};
      // Address and netmask must share a family, because the netmask's bytes are read below with
      // the address's family.
      EXPECT_EQ(e->ifa_addr->sa_family, e->ifa_netmask->sa_family);
      if (e->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, addr, sizeof addr);
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr, mask, sizeof mask);
        line += " inet ";
      } else {
        EXPECT_EQ(e->ifa_addr->sa_family, AF_INET6);
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, addr, sizeof addr);
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(e->ifa_netmask)->sin6_addr, mask, sizeof mask);
        line += " inet6 ";
      }
      out.push_back(line + addr + "/" + mask);
    }
    interfaces_.freeifaddrs(list);
    return out;
  }

  SimInterfaces interfaces_{store()};
};

TEST_F(IfAddrsTest, ListsEachInterfaceThenItsAddresses) {
  Update([](State& s) {
    s.ifaces = {"lo0", "em0", "em1"};
    s.addrs = {{"em0", "inet", "192.0.2.10/32"},
               {"lo0", "inet", "127.0.0.1/8"},
               {"em0", "inet6", "2001:db8::5/64"},
               {"em0", "inet", "198.51.100.7/20"}};
  });
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "lo0 -",
                        "lo0 inet 127.0.0.1/255.0.0.0",
                        "em0 -",
                        "em0 inet 192.0.2.10/255.255.255.255",
                        "em0 inet6 2001:db8::5/ffff:ffff:ffff:ffff::",
                        "em0 inet 198.51.100.7/255.255.240.0",
                        "em1 -",
                    }));
}

TEST_F(IfAddrsTest, EmptyHostAndArmedFailure) {
  Update([](State& s) {
    s.ifaces.clear();
    s.addrs.clear();
  });
  platform::IfAddrs sentinel;
  // A non-null start shows that getifaddrs writes null for an empty host rather than leaving the
  // pointer as it was.
  platform::IfAddrs* list = &sentinel;  // must be overwritten
  ASSERT_EQ(interfaces_.getifaddrs(&list), 0);
  EXPECT_EQ(list, nullptr);
  // The null list goes to freeifaddrs just as any other result would.
  interfaces_.freeifaddrs(list);

  Fail("getifaddrs", EPERM);
  list = nullptr;
  EXPECT_EQ(interfaces_.getifaddrs(&list), -1);
  EXPECT_EQ(errno, EPERM);
  // A failed call leaves the caller's pointer as it was.
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(interfaces_.getifaddrs(&list), 0);  // armed once
}

}  // namespace
}  // namespace tarnwick::sim
