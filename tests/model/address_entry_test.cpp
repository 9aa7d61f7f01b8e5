/*
 * Checks how jail address entries of the form interface|address[/prefix] become interface aliases.
 * Alias checks the interface name and the family, and requires a single-host prefix and a host
 * address. It then normalizes the address with a /32 or /128 suffix. SplitEntry splits an entry,
 * JailAddrs strips entries down to bare addresses, and Aliases collects aliases from a
 * definition's ip4 and ip6 lists.
 */
#include "model/address_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::model {
namespace {

// A missing prefix gets the full one, an IPv4-mapped IPv6 address counts as inet, and IPv6 is
// lowercased and compressed. Leading zeros in an address or prefix, zone suffixes, uppercase,
// empty or 16-character interface names and non-host addresses such as unspecified, multicast or
// broadcast are refused, each message quoting the entry.
TEST(AddressEntry, Entries) {
  struct Case {
    std::string entry, family;
    std::string want_addr;  // empty: an error is expected
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"em0|192.0.2.10", "inet", "192.0.2.10/32", ""},
      {"em0|192.0.2.10/32", "inet", "192.0.2.10/32", ""},
      {"lo0|127.0.0.2", "inet", "127.0.0.2/32", ""},
      {"em0|::ffff:192.0.2.10", "inet", "192.0.2.10/32", ""},
      {"em0|2001:DB8:0:0::5", "inet6", "2001:db8::5/128", ""},
      {"em0|2001:db8:0:1:0:0:0:1", "inet6", "2001:db8:0:1::1/128", ""},
      {"vlan0.10|2001:db8::5/128", "inet6", "2001:db8::5/128", ""},
      {"em0|192.0.2.10/24", "inet", "",
       R"(jail address "em0|192.0.2.10/24": an interface alias must be a single address (/32))"},
      {"em0|192.0.2.10/032", "inet", "",
       R"(jail address "em0|192.0.2.10/032": an interface alias must be a single address (/32))"},
      {"em0|2001:db8::5/64", "inet6", "",
       R"(jail address "em0|2001:db8::5/64": an interface alias must be a single address (/128))"},
      {"|192.0.2.10", "inet", "", R"(jail address "|192.0.2.10": "" is not an interface name)"},
      {"Em0|192.0.2.10", "inet", "", R"(jail address "Em0|192.0.2.10": "Em0" is not an interface name)"},
      {"abcdefghijklmnop|192.0.2.10", "inet", "",
       R"(jail address "abcdefghijklmnop|192.0.2.10": "abcdefghijklmnop" is not an interface name)"},
      {"em0|2001:db8::5", "inet", "", R"(jail address "em0|2001:db8::5": "2001:db8::5" is not an inet address)"},
      {"em0|::ffff:192.0.2.10", "inet6", "",
       R"(jail address "em0|::ffff:192.0.2.10": "::ffff:192.0.2.10" is not an inet6 address)"},
      {"em0|192.0.2.010", "inet", "", R"(jail address "em0|192.0.2.010": "192.0.2.010" is not an inet address)"},
      {"em0|fe80::1%em0", "inet6", "", R"(jail address "em0|fe80::1%em0": "fe80::1%em0" is not an inet6 address)"},
      {"em0|0.0.0.0", "inet", "", R"(jail address "em0|0.0.0.0": 0.0.0.0 is not a host address)"},
      {"em0|224.0.0.1", "inet", "", R"(jail address "em0|224.0.0.1": 224.0.0.1 is not a host address)"},
      {"em0|255.255.255.255", "inet", "",
       R"(jail address "em0|255.255.255.255": 255.255.255.255 is not a host address)"},
      {"em0|::", "inet6", "", R"(jail address "em0|::": :: is not a host address)"},
      {"em0|ff02::1", "inet6", "", R"(jail address "em0|ff02::1": ff02::1 is not a host address)"},
  };
  for (const Case& c : cases) {
    base::Result<IfaceAlias> got = Alias(c.entry, c.family);
    if (c.want_addr.empty()) {
      ASSERT_FALSE(got.ok()) << c.entry;
      EXPECT_EQ(got.error().message(), c.want_err);
    } else {
      ASSERT_TRUE(got.ok()) << c.entry << ": " << got.error().message();
      // The expected alias reuses SplitEntry's interface, so the check falls on the family and the
      // normalized address.
      EXPECT_EQ(*got, (IfaceAlias{SplitEntry(c.entry).iface, c.family, c.want_addr}));
    }
  }
}

TEST(AddressEntry, SplitAndKernelAddresses) {
  // The entry splits at the first | and the first / after it; everything after that slash, further
  // separators included, stays in prefix.
  AddressEntry e = SplitEntry("em0|192.0.2.10/32/x|y");
  EXPECT_TRUE(e.has_iface);
  EXPECT_EQ(e.iface, "em0");
  EXPECT_EQ(e.addr, "192.0.2.10");
  EXPECT_EQ(e.prefix, "32/x|y");
  EXPECT_FALSE(SplitEntry("192.0.2.10").has_iface);
  // Interface and prefix are dropped, and an empty entry stays an empty string in place.
  EXPECT_EQ(JailAddrs({"em0|192.0.2.10/32", "2001:db8::5/64", ""}),
            (std::vector<std::string>{"192.0.2.10", "2001:db8::5", ""}));
}

TEST(AddressEntry, DefinitionAliasesSkipEntriesWithoutInterface) {
  JailDefinition s;
  // The bare first ip4 entry has no interface, so it yields no alias.
  s.ip4 = {"192.0.2.9", "em0|192.0.2.10"};
  s.ip6 = {"em1|2001:db8::5"};
  base::Result<std::vector<IfaceAlias>> got = Aliases(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<IfaceAlias>{{"em0", "inet", "192.0.2.10/32"}, {"em1", "inet6", "2001:db8::5/128"}}));
  // One bad entry anywhere fails the whole collection.
  s.ip6.push_back("em1|bogus");
  EXPECT_FALSE(Aliases(s).ok());
}

}  // namespace
}  // namespace tarnwick::model
