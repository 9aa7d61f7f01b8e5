/*
 * Checks ticket rules: TicketOK accepts 16 to 128 characters of the URL-safe base64 alphabet, and
 * NewTicket turns 32 bytes from the random source it is given into such a ticket, or into an
 * error.
 */
#include "console/ticket.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::console {
namespace {

// Each boundary is tested on both sides (15/16 and 128/129), and each refused character breaks an
// otherwise valid text.
TEST(TicketOK, LengthAndAlphabet) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(16, 'a'), true},
      {std::string(15, 'a'), false},
      {std::string(128, 'Z'), true},
      {std::string(129, 'Z'), false},
      {"", false},
      {"AZaz09-_AZaz09-_", true},
      {"AZaz09-_AZaz09-=", false},
      {"AZaz09-_AZaz09-+", false},
      {"AZaz09-_AZaz09-/", false},
      {"AZaz09-_AZaz09-.", false},
      {"AZaz09-_AZaz09- ", false},
      {std::string("AZaz09-_AZaz09-\0", 16), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TicketOK(c.text), c.ok) << c.text;
}

TEST(NewTicket, ThirtyTwoRandomBytesAsFortyThreeCharacters) {
  base::Result<std::string> t = NewTicket(base::RandomBytes);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 43u);
  EXPECT_TRUE(TicketOK(*t));
  EXPECT_NE(*NewTicket(base::RandomBytes), *t);
  // All ones encode to underscores: the URL-safe alphabet, no padding.
  base::Result<std::string> ones =
      NewTicket([](size_t n) -> base::Result<std::string> { return std::string(n, '\xff'); });
  ASSERT_TRUE(ones.ok());
  // 32 bytes are 256 one bits: 42 underscores carry 252, and the last character holds the other 4
  // plus 2 zero bits, 111100 = 60, which encodes as '8'.
  EXPECT_EQ(*ones, std::string(42, '_') + "8");
}

TEST(NewTicket, ARandomSourceThatFailsOrFallsShortGivesNoTicket) {
  EXPECT_FALSE(NewTicket([](size_t) -> base::Result<std::string> { return base::Error::New("unseeded"); }).ok());
  // Eight bytes instead of 32 must be refused, not encoded into a shorter ticket.
  EXPECT_FALSE(NewTicket([](size_t) -> base::Result<std::string> { return std::string(8, 'a'); }).ok());
}

}  // namespace
}  // namespace tarnwick::console
