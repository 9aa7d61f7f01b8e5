#include "freebsd/jail_params.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnwick::freebsd {
namespace {

// libjail's typing of the parameters the agent uses, as FreeBSD's sysctl
// table gives them, and what the seam calls each.
TEST(JailParams, LibjailTypesBecomeTheSeams) {
  constexpr int kRdWr = 0xc0000000;  // CTLFLAG_RW, kept in jp_ctltype's high bits
  struct Case {
    const char* what;
    int ctltype;
    int structtype;
    unsigned flags;
    int want;
  } cases[] = {
      {"path", kCtlTypeString | kRdWr, 0, 0, platform::FB_JPT_STRING},
      {"securelevel", kCtlTypeInt | kRdWr, 0, 0, platform::FB_JPT_INT},
      {"devfs_ruleset", kCtlTypeUInt, 0, 0, platform::FB_JPT_INT},
      {"persist", kCtlTypeInt, 0, platform::FB_JP_BOOL, platform::FB_JPT_BOOL},
      {"allow.nomount", kCtlTypeInt, 0, platform::FB_JP_BOOL | platform::FB_JP_NOBOOL, platform::FB_JPT_BOOL},
      {"vnet", kCtlTypeInt, 0, platform::FB_JP_JAILSYS, platform::FB_JPT_JAILSYS},
      {"ip4.addr", kCtlTypeStruct, kStructInAddr, 0, platform::FB_JPT_IN_ADDR},
      {"ip6.addr", kCtlTypeStruct, kStructIn6Addr, 0, platform::FB_JPT_IN6_ADDR},
      {"another structure", kCtlTypeStruct, 0, 0, 0},
      {"host.hostid (unsigned long)", 8, 0, 0, 0},
      {"a 64-bit number", 4, 0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SeamType(c.ctltype, c.structtype, c.flags), c.want) << c.what;
}

struct Records {
  explicit Records(std::vector<std::pair<std::string, int>> named) {
    for (auto& [name, jid] : named) {
      platform::jailparam jp;
      EXPECT_EQ(StartRecord(jp, name.c_str(), platform::FB_JPT_INT, 4, 0), 0);
      if (jid >= 0) {
        int32_t v = jid;
        EXPECT_EQ(OwnValue(jp, &v, sizeof v), 0);
      }
      jp_.push_back(jp);
    }
  }
  ~Records() { FreeRecords(jp_.data(), static_cast<unsigned>(jp_.size())); }
  int Key() { return KeyIndex(jp_.data(), static_cast<unsigned>(jp_.size())); }
  std::vector<platform::jailparam> jp_;
};

// libjail's rule: lastjid whenever it is there, else a non-zero jid, else
// name; -1 (a value of -1 below) is a record without a value.
TEST(JailParams, TheKeyIsChosenAsLibjailChoosesIt) {
  struct Case {
    std::vector<std::pair<std::string, int>> params;
    int want;
  } cases[] = {
      {{{"name", -1}, {"path", -1}, {"lastjid", 0}}, 2},
      {{{"name", -1}, {"lastjid", -1}}, 1},
      {{{"name", 0}, {"jid", 7}}, 1},
      {{{"name", 0}, {"jid", 0}}, 0},
      {{{"jid", -1}, {"name", 0}}, 1},
      {{{"path", -1}, {"host.hostname", -1}}, -1},
  };
  for (Case& c : cases) {
    Records r(c.params);
    EXPECT_EQ(r.Key(), c.want) << c.params[0].first;
  }
}

// A lent value and the key's go to libjail; a value the record owns from an
// earlier call does not, so libjail sizes the new one afresh.
TEST(JailParams, ValuesHandedToLibjail) {
  platform::jailparam jp;
  ASSERT_EQ(StartRecord(jp, "ip4.addr", platform::FB_JPT_IN_ADDR, 4, platform::FB_JP_RAWVALUE), 0);
  EXPECT_EQ(jp.jp_flags & platform::FB_JP_RAWVALUE, 0u);  // a new record lends nothing
  EXPECT_FALSE(HandsValue(jp, true));
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  ASSERT_EQ(OwnValue(jp, addrs, sizeof addrs), 0);
  EXPECT_FALSE(HandsValue(jp, false));
  EXPECT_TRUE(HandsValue(jp, true));
  uint8_t lent[16] = {};
  std::free(jp.jp_value);
  jp.jp_value = lent;
  jp.jp_valuelen = sizeof lent;
  jp.jp_flags |= platform::FB_JP_RAWVALUE;
  EXPECT_TRUE(HandsValue(jp, false));
  // Owning a value again forgets the lent one without freeing it.
  ASSERT_EQ(OwnValue(jp, addrs, 4), 0);
  EXPECT_NE(jp.jp_value, static_cast<void*>(lent));
  EXPECT_EQ(jp.jp_valuelen, 4u);
  EXPECT_EQ(jp.jp_flags & platform::FB_JP_RAWVALUE, 0u);
  FreeRecords(&jp, 1);
  EXPECT_EQ(jp.jp_name, nullptr);
}

TEST(JailParams, ErrorTextsAreCutToTheBuffer) {
  CopyErrmsg("jail \"web\" not found");
  EXPECT_STREQ(platform::jail_errmsg, "jail \"web\" not found");
  std::string long_text(platform::FB_JAIL_ERRMSGLEN + 10, 'x');
  CopyErrmsg(long_text.c_str());
  EXPECT_EQ(std::string(platform::jail_errmsg), long_text.substr(0, platform::FB_JAIL_ERRMSGLEN - 1));
  CopyErrmsg(nullptr);
  EXPECT_STREQ(platform::jail_errmsg, "");
}

}  // namespace
}  // namespace tarnwick::freebsd
