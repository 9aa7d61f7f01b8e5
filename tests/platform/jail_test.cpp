/*
 * Pins that IP4Addrs reads raw bytes in groups of four as dotted addresses and drops a final group
 * shorter than four bytes. So three bytes give no address, seven give one, and ten give two.
 */
#include "platform/jail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {
namespace {

TEST(IP4Addrs, GroupsOfFourAndTrailingBytesIgnored) {
  struct Case {
    std::vector<uint8_t> raw;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{192, 0, 2}, {}},
           {{192, 0, 2, 10, 10, 0, 0}, {"192.0.2.10"}},
           {{10, 0, 0, 1, 255, 255, 255, 255}, {"10.0.0.1", "255.255.255.255"}},
           {{192, 0, 2, 1, 10, 0, 0, 9, 7, 7}, {"192.0.2.1", "10.0.0.9"}},
       }) {
    EXPECT_EQ(IP4Addrs(c.raw), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::platform
