#include "sim/state_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarnwick::sim {
namespace {

TEST(StateFileTest, RoundTripsAnyTextAndRefusesGarbage) {
  State s = NewHost();
  JailRec j;
  j.jid = 4;
  j.name = "we b-%\n";
  j.path = "";
  j.params = {{"host.hostname", "a b\tc"}, {"exec", "-"}};
  j.attached = true;
  s.jails.push_back(j);
  s.jail_events = false;
  s.mounts.push_back({-1983414712, -12, "zfs", "zroot/j", "/j", true, false});
  s.failures.push_back({"kevent:0", EINVAL, 2, true});
  auto back = Decode(Encode(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), Encode(s));
  EXPECT_EQ(back->jails[0].name, "we b-%\n");
  EXPECT_EQ(*back->jails[0].Param("exec"), "-");
  EXPECT_TRUE(back->jails[0].attached);
  EXPECT_FALSE(back->jail_events);
  EXPECT_EQ(back->mounts[0].fsid0, -1983414712);
  EXPECT_EQ(back->mounts[0].fsid1, -12);
  // A file written before the attached flag and the jail-events switch.
  auto old = Decode("jailsim-state 1\njail 3 0 0 web /j/web\n");
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_FALSE(old->jails[0].attached);
  EXPECT_TRUE(old->jail_events);
  for (const char* bad : {"", "jailsim-state 1\njail x", "jailsim-state 1\nparam 9 a b",
                          "jailsim-state 1\nhostuuid %4", "jailsim-state 1\nhostuuid %-f",
                          "jailsim-state 1\nwhat 1",
                          "jailsim-state 1\njail-events 2"}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
  // Damaged files are refused, never a crash.
  std::string text = Encode(s);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    (void)Decode(damaged);
    (void)Decode(std::string_view(text).substr(0, i));
  }
}

}  // namespace
}  // namespace tarnwick::sim
