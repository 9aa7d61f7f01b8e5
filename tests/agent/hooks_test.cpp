#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "agent/identity.h"
#include "base/time.h"

namespace tarnwick::agent {
namespace {

using ::testing::ElementsAre;

struct NoPrograms : platform::Programs {
  std::vector<std::string> Argv(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// An interface list of the platform's: em0 itself (no address) and one
// IPv4 address on it; or a failure with `fail_errno`.
struct FakeInterfaces : platform::Interfaces {
  sockaddr_in addr{};
  char name[4] = "em0";
  platform::IfAddrs with_addr, link;
  int fail_errno = 0;
  int freed = 0;
  FakeInterfaces() {
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.77", &addr.sin_addr);
    link.ifa_name = name;
    link.ifa_next = &with_addr;
    with_addr.ifa_name = name;
    with_addr.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
  }
  int getifaddrs(platform::IfAddrs** ifap) override {
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    *ifap = &link;
    return 0;
  }
  void freeifaddrs(platform::IfAddrs* ifp) override {
    if (ifp == &link) ++freed;
  }
};

// The identity's local addresses are the platform's interfaces, not the
// machine's the agent happens to run on.
TEST(HostHooks, InterfaceAddressesComeFromThePlatform) {
  NoPrograms programs;
  FakeInterfaces interfaces;
  Hooks hooks = HostHooks(programs, interfaces, base::SystemTime(), base::RandomBytes);
  auto addrs = hooks.interface_addrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_THAT(*addrs, ElementsAre("192.0.2.77"));
  EXPECT_EQ(interfaces.freed, 1);

  interfaces.fail_errno = EPERM;
  addrs = hooks.interface_addrs();
  ASSERT_FALSE(addrs.ok());
  EXPECT_EQ(base::ErrnoOf(addrs.error()), EPERM);
}

}  // namespace
}  // namespace tarnwick::agent
