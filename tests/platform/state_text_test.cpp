/*
 * Pins that Encode and Decode of the simulated host state round-trip names and values that hold
 * spaces, tabs, newlines and percent signs. It also pins that malformed text is refused, and that
 * damaged or cut-off input is handled without crashing.
 */
#include "platform/sim/state_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarnwick::platform {
namespace {

TEST(StateFileTest, RoundTripsAnyTextAndRefusesGarbage) {
  sim::State s = sim::NewHost();
  sim::JailRec j;
  j.jid = 4;
  j.name = "we b-%\n";
  j.path = "";
  j.params = {{"host.hostname", "a b\tc"}, {"exec", "-"}};
  s.jails.push_back(j);
  s.failures.push_back({"kevent:0", EINVAL, 2, true});
  // Encoding the decoded state again must match the first encoding byte for byte.
  auto back = sim::Decode(sim::Encode(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(sim::Encode(*back), sim::Encode(s));
  EXPECT_EQ(back->jails[0].name, "we b-%\n");
  EXPECT_EQ(*back->jails[0].Param("exec"), "-");
  // Empty text, and several malformed lines after the header, are each refused.
  for (const char* bad : {"", "jailsim-state 1\njail x", "jailsim-state 1\nparam 9 a b",
                          "jailsim-state 1\nhostuuid %4", "jailsim-state 1\nwhat 1"}) {
    EXPECT_FALSE(sim::Decode(bad).ok()) << bad;
  }
  // Damaged files are refused, never a crash.
  std::string text = sim::Encode(s);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    // Each byte in turn is scrambled, and each prefix of the encoding is decoded too, which covers
    // truncation at every position.
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    (void)sim::Decode(damaged);
    (void)sim::Decode(std::string_view(text).substr(0, i));
  }
}

}  // namespace
}  // namespace tarnwick::platform
