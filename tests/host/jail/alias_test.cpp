#include "host/jail/alias.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "testutil/host_fakes.h"

namespace tarnwick::hostsys::jail {
namespace {

TEST(Alias, Entries) {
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
    base::Result<IfaceAlias> got = alias(c.entry, c.family);
    if (c.want_addr.empty()) {
      ASSERT_FALSE(got.ok()) << c.entry;
      EXPECT_EQ(got.error().message(), c.want_err);
    } else {
      ASSERT_TRUE(got.ok()) << c.entry << ": " << got.error().message();
      EXPECT_EQ(*got, (IfaceAlias{splitEntry(c.entry).iface, c.family, c.want_addr}));
    }
  }
}

TEST(Alias, SplitAndKernelAddresses) {
  AddressEntry e = splitEntry("em0|192.0.2.10/32/x|y");
  EXPECT_TRUE(e.has_iface);
  EXPECT_EQ(e.iface, "em0");
  EXPECT_EQ(e.addr, "192.0.2.10");
  EXPECT_EQ(e.prefix, "32/x|y");
  EXPECT_FALSE(splitEntry("192.0.2.10").has_iface);
  EXPECT_EQ(jailAddrs({"em0|192.0.2.10/32", "2001:db8::5/64", ""}),
            (std::vector<std::string>{"192.0.2.10", "2001:db8::5", ""}));
}

TEST(Alias, DefinitionAliasesSkipEntriesWithoutInterface) {
  domain::JailSpec s;
  s.ip4 = {"192.0.2.9", "em0|192.0.2.10"};
  s.ip6 = {"em1|2001:db8::5"};
  base::Result<std::vector<IfaceAlias>> got = Aliases(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<IfaceAlias>{{"em0", "inet", "192.0.2.10/32"}, {"em1", "inet6", "2001:db8::5/128"}}));
  s.ip6.push_back("em1|bogus");
  EXPECT_FALSE(Aliases(s).ok());
}

class AliasBookTest : public ::testing::Test {
 protected:
  fakes::FakeIfconfig fake;
  AliasBook book{[this](const std::vector<std::string>& a) { return fake(a); }};
  const IfaceAlias a{"em0", "inet", "192.0.2.10/32"};
  const IfaceAlias b{"em0", "inet", "192.0.2.11/32"};
};

TEST_F(AliasBookTest, SharedAliasIsAddedByFirstAndRemovedByLast) {
  ASSERT_TRUE(book.holdAliases("web", {a}).ok());
  ASSERT_TRUE(book.holdAliases("db", {a}).ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10/32 alias"}));
  EXPECT_EQ(book.holders(a), (std::set<std::string>{"db", "web"}));
  ASSERT_TRUE(book.releaseAliases("web").ok());
  EXPECT_EQ(fake.runs.size(), 1u);
  ASSERT_TRUE(book.releaseAliases("db").ok());
  EXPECT_EQ(fake.runs.back(), "em0 inet 192.0.2.10 -alias");
  EXPECT_TRUE(book.holders(a).empty());
  EXPECT_TRUE(fake.present.empty());
}

TEST_F(AliasBookTest, AliasAlreadyPresentIsNeverRecordedOrRemoved) {
  fake.present.insert("em0 192.0.2.10");
  ASSERT_TRUE(book.holdAliases("web", {a}).ok());
  EXPECT_TRUE(book.held("web").empty());
  ASSERT_TRUE(book.releaseAliases("web").ok());
  EXPECT_EQ(fake.runs.size(), 1u);
  EXPECT_TRUE(fake.present.count("em0 192.0.2.10"));
}

TEST_F(AliasBookTest, SameAliasTwiceIsAddedOnceAndSecondRemovalTolerated) {
  ASSERT_TRUE(book.holdAliases("web", {a, a}).ok());
  EXPECT_EQ(book.held("web").size(), 2u);
  EXPECT_TRUE(book.releaseAliases("web").ok());
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"em0 inet 192.0.2.10/32 alias", "em0 inet 192.0.2.10 -alias",
                                                 "em0 inet 192.0.2.10 -alias"}));
}

TEST_F(AliasBookTest, FailedRemovalIsReportedAndForgotten) {
  ASSERT_TRUE(book.holdAliases("web", {a, b}).ok());
  fake.fail.insert("em0 192.0.2.10");
  base::Error err = book.releaseAliases("web");
  EXPECT_EQ(err.message(),
            "removing 192.0.2.10 from em0: exit status 1: ifconfig: ioctl: operation not permitted");
  EXPECT_EQ(fake.runs.back(), "em0 inet 192.0.2.11 -alias");  // the others are still tried
  EXPECT_TRUE(book.holders(a).empty());
  EXPECT_TRUE(book.releaseAliases("web").ok());
}

TEST_F(AliasBookTest, FailedAdditionGivesBackOnlyThisCall) {
  ASSERT_TRUE(book.holdAliases("web", {a}).ok());
  ASSERT_TRUE(book.holdAliases("db", {a}).ok());
  fake.fail.insert("em0 192.0.2.11");
  const IfaceAlias c{"em0", "inet", "192.0.2.12/32"};
  base::Error err = book.holdAliases("web", {a, c, b});
  EXPECT_EQ(err.message(), "adding 192.0.2.11/32 to em0: exit status 1: ifconfig: ioctl: operation not permitted");
  EXPECT_EQ(book.held("web"), (std::vector<IfaceAlias>{a}));
  EXPECT_EQ(book.holders(a), (std::set<std::string>{"db", "web"}));
  EXPECT_TRUE(book.holders(c).empty());
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.10"}));
}

TEST_F(AliasBookTest, UndoHoldRestoresTheEarlierRecord) {
  ASSERT_TRUE(book.holdAliases("db", {b}).ok());
  HoldReceipt receipt;
  ASSERT_TRUE(book.holdAliases("web", {a, b}, &receipt).ok());
  ASSERT_TRUE(book.undoHold(receipt).ok());
  EXPECT_TRUE(book.held("web").empty());
  EXPECT_EQ(book.holders(b), (std::set<std::string>{"db"}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));

  ASSERT_TRUE(book.holdAliases("db", {b, a}, &receipt).ok());  // db already held b
  ASSERT_TRUE(book.undoHold(receipt).ok());
  EXPECT_EQ(book.held("db"), (std::vector<IfaceAlias>{b}));
  EXPECT_EQ(fake.present, (std::set<std::string>{"em0 192.0.2.11"}));
}

}  // namespace
}  // namespace tarnwick::hostsys::jail
