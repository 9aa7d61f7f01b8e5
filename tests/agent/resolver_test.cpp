#include "agent/resolver.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwick::agent {
namespace {

using namespace std::chrono_literals;

// The deadline is measured on the clock it was set on: a clock held long
// before the system's own still leaves the lookup its time, and one moved
// past the deadline ends the lookup before it starts.
TEST(LookupHost, TheDeadlineFallsDueByTheClockHandedIn) {
  const Deadline held{1h};
  base::SteadyClock clock = [held] { return held; };
  auto found = LookupHost(clock, held + 10s, "localhost");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(found->empty());

  auto late = LookupHost(clock, held - 1ms, "localhost");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "lookup localhost: i/o timeout");
}

}  // namespace
}  // namespace tarnwick::agent
