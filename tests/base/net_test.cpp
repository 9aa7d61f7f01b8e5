#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::base {
namespace {

TEST(Net, SplitHostPort) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {
      {"127.0.0.1:9742", "127.0.0.1", "9742"}, {"[::1]:9742", "::1", "9742"}, {":9742", "", "9742"},
      {"localhost:", "localhost", ""},         {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : bad) EXPECT_EQ(SplitHostPort(c.in).error().message(), c.err) << c.in;
}

TEST(Net, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "9742"), "127.0.0.1:9742");
  EXPECT_EQ(JoinHostPort("::1", "9742"), "[::1]:9742");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(Net, ParsePortTakesOnlyWhatA16BitPortHolds) {
  const struct {
    const char* in;
    std::optional<uint16_t> want;
  } cases[] = {
      {"9742", 9742}, {"0", 0}, {"", 0}, {"65535", 65535}, {"00080", 80},
      {"65536", std::nullopt}, {"65537", std::nullopt}, {"99999", std::nullopt},
      {"4294967297", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
      {"http", std::nullopt}, {"80 ", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
}

TEST(Net, ParseIPPrintsCanonicalForms) {
  const struct {
    const char* in;
    const char* want;
    bool v4;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:192.0.2.10", "192.0.2.10", true},
      {"::FFFF:c000:020a", "192.0.2.10", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},  // longest run wins
      {"fe80::", "fe80::", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"::192.0.2.1", "::c000:201", false},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
    EXPECT_EQ(ip->is_v4(), c.v4) << c.in;
  }
  EXPECT_EQ(ParseIP("192.0.2.10")->bytes()[15], 10);
}

TEST(Net, ParseIPRefusesMalformed) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                          "1..2.3", "1.2.3.", "a.b.c.d", ":", ":::", "1:2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7::8:9", "::1:", ":1::", "1:2:3:4:5:6:7:8::", "fe80::1%eth0", "[::1]",
                          "::1.2.3", "1.2.3.4::", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "g::"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
}

TEST(Net, AddressClasses) {
  const struct {
    const char* in;
    bool loopback, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false},  {"127.255.0.9", true, false}, {"::1", true, false},
      {"::ffff:127.0.0.2", true, false}, {"0.0.0.0", false, true}, {"::", false, true},
      {"192.0.2.1", false, false}, {"::2", false, false},        {"::127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
  EXPECT_EQ(IPAddr::V4(10, 0, 0, 1), *ParseIP("10.0.0.1"));
}

TEST(Net, LoopbackHosts) {
  for (std::string_view h : {"localhost", " LOCALHOST\t", "localhost.localdomain", "x.localhost", "127.0.0.1",
                             "127.9.8.7", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string_view h : {"", "[]", "0.0.0.0", "::", "[::]", "10.0.0.1", "example.com", "localhost.example",
                             "128.0.0.1", "127.0.0.01", "[[::1]]"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(Net, IPFromSockaddr) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9742);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  uint16_t port = 0;
  auto ip = IPFromSockaddr(reinterpret_cast<sockaddr*>(&v4), &port);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "192.0.2.7");
  EXPECT_EQ(port, 9742);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  ip = IPFromSockaddr(reinterpret_cast<sockaddr*>(&v6));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "127.0.0.1");
  EXPECT_TRUE(ip->IsLoopback());

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IPFromSockaddr(&other));
  EXPECT_FALSE(IPFromSockaddr(nullptr));
}

}  // namespace
}  // namespace tarnwick::base
