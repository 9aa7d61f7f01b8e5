/*
 * Tests the session table on its own, through the fixture's server parts. It covers identifier
 * minting and its failure, the effective settings worked out from options, the session cap and how
 * idle sessions are reaped to make room, and the exact lifetime boundary. It also covers separate
 * lookup and dropping of streamable and legacy sessions, and the per-session queue limit. Time
 * moves through the fixture's settable clock, so lifetimes are exact.
 */
#include "mcp/session_table.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::LogCapture;

TEST(Sessions, IdentifiersAreRandomAndURLSafe) {
  Fixture f;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = f.parts->sessions.Mint("2025-06-18", false, "initialize");
    ASSERT_TRUE(s);
    // The identifier is the five-byte "sess-" prefix plus 32 characters from the URL-safe set
    // checked at 575.
    EXPECT_EQ(s->id.size(), 37u);
    EXPECT_EQ(s->id.rfind("sess-", 0), 0u);
    EXPECT_EQ(s->id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 5),
              std::string::npos);
    seen.insert(s->id);
  }
  EXPECT_EQ(seen.size(), 50u);

  f.Reset();
  f.opts.random = [](size_t) -> base::Result<std::string> { return base::Error::New("no entropy"); };
  LogCapture log;
  // When randomness fails, Mint returns nothing and logs the cause. It never reaches the cap
  // check, so no cap message is logged.
  EXPECT_FALSE(f.parts->sessions.Mint("2025-06-18", false, "initialize"));
  EXPECT_TRUE(log.Has("mcp: cannot make a session id: no entropy"));
  EXPECT_FALSE(log.Has("session cap"));
}

TEST(Sessions, Settings) {
  SessionSettings d = EffectiveSessionSettings(SessionOptions{});
  // The default reap interval, 450s, is a quarter of the default 30-minute lifetime.
  EXPECT_EQ(d.ttl, 30min);
  EXPECT_EQ(d.keep_alive, 15s);
  EXPECT_EQ(d.max_sessions, 256);
  EXPECT_EQ(d.reap_interval, 450s);
  const struct {
    int max_sessions;
    std::chrono::milliseconds ttl, keep_alive;
    int want_max;
    std::chrono::milliseconds want_keep_alive, want_reap;
  } cases[] = {
      {-1, 0s, 0s, 0, 15s, 450s},     // no cap
      {0, 2s, 0s, 256, 1s, 1s},       // a third of a short lifetime; the reaper at least each second
      {0, 30s, 0s, 256, 10s, 7500ms},
      {0, 30s, 5s, 256, 5s, 7500ms},  // a shorter interval is kept
      {0, 90s, 60s, 256, 30s, 22500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.count());
    SessionOptions o;
    o.max_sessions = c.max_sessions;
    o.ttl = c.ttl;
    o.keep_alive = c.keep_alive;
    SessionSettings s = EffectiveSessionSettings(o);
    EXPECT_EQ(s.max_sessions, c.want_max);
    EXPECT_EQ(s.keep_alive, c.want_keep_alive);
    EXPECT_EQ(s.reap_interval, c.want_reap);
  }
  // The server hands its settings to its table as configured.
  Fixture f;
  // These option changes made after the fixture is built show up in the table's settings below.
  f.opts.max_sessions = 3;
  f.opts.session_ttl = 90s;
  f.opts.keep_alive = 5s;
  const SessionSettings& got = f.parts->sessions.settings();
  EXPECT_EQ(got.max_sessions, 3);
  EXPECT_EQ(got.ttl, 90s);
  EXPECT_EQ(got.keep_alive, 5s);
}

TEST(Sessions, CapReapsIdleFirst) {
  Fixture f;
  LogCapture log;
  f.opts.max_sessions = 2;
  auto a = f.parts->sessions.Mint("2025-06-18", false, "initialize");
  f.clock += 20min;
  auto b = f.parts->sessions.Mint("2025-06-18", true, "legacy SSE stream");
  ASSERT_TRUE(a && b);
  // Neither session is idle past the 30-minute lifetime here, so nothing can be reaped and the
  // third mint is refused.
  EXPECT_FALSE(f.parts->sessions.Mint("2025-06-18", false, "initialize"));
  EXPECT_TRUE(log.Has("mcp: refusing initialize, session cap 2 reached"));
  EXPECT_FALSE(a->ended());
  EXPECT_FALSE(b->ended());

  f.clock += 10min + 1ms;  // a is idle just over the lifetime, b is not
  // At 30min+1ms, a has been idle just over the lifetime and is reaped to make room, while b, made
  // at 20min, stays.
  auto c = f.parts->sessions.Mint("2025-06-18", false, "initialize");
  ASSERT_TRUE(c);
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_TRUE(log.Has("mcp: reaped 1 idle session(s), 1 live"));

  f.Reset();
  f.opts.max_sessions = -1;
  // With no cap, 300 sessions are admitted, which is more than the default cap of 256.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(f.parts->sessions.Mint("x", false, "initialize"));
}

TEST(Sessions, ReapKeepsExactlyTheLifetimeAndTouchRefreshes) {
  Fixture f;
  auto a = f.parts->sessions.Mint("2025-06-18", false, "initialize");
  auto b = f.parts->sessions.Mint("2025-06-18", false, "initialize");
  auto start = f.clock;
  f.clock += 10min;
  // Touch moves b's last use to 10min, so b outlives a.
  f.parts->sessions.Touch(b->id);
  f.parts->sessions.Reap(start + 30min);
  EXPECT_FALSE(a->ended());  // idle exactly the lifetime: kept
  f.parts->sessions.Reap(start + 30min + 1ms);
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_FALSE(f.parts->sessions.LookupStream(a->id));
  EXPECT_EQ(f.parts->sessions.LookupStream(b->id), b);
}

TEST(Sessions, DropAndLookups) {
  Fixture f;
  auto s = f.parts->sessions.Mint("2025-06-18", false, "initialize");
  auto l = f.parts->sessions.Mint("2024-11-05", true, "legacy SSE stream");
  EXPECT_EQ(f.parts->sessions.LookupStream(s->id), s);
  // The two lookups each see only their own kind of session.
  EXPECT_FALSE(f.parts->sessions.LookupStream(l->id));
  EXPECT_EQ(f.parts->sessions.LookupLegacy(l->id), l);
  EXPECT_FALSE(f.parts->sessions.LookupLegacy(s->id));
  // DropStream reports a legacy id as kLegacy and leaves that session running. A streamable id is
  // dropped and ended, and a second drop finds nothing.
  EXPECT_EQ(f.parts->sessions.DropStream(l->id), SessionTable::StreamDrop::kLegacy);
  EXPECT_FALSE(l->ended());
  EXPECT_EQ(f.parts->sessions.DropStream(s->id), SessionTable::StreamDrop::kDropped);
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(f.parts->sessions.DropStream(s->id), SessionTable::StreamDrop::kUnknown);
  // Dropping an unknown id changes nothing. Drop removes and ends a legacy session.
  f.parts->sessions.Drop("sess-unknown");
  f.parts->sessions.Drop(l->id);
  EXPECT_TRUE(l->ended());
  EXPECT_FALSE(f.parts->sessions.LookupLegacy(l->id));
}

TEST(Sessions, QueueHoldsThirtyTwo) {
  Session s("sess-x", "2024-11-05", true, std::chrono::system_clock::now());
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(s.Push("m"));
  // The queue holds 32 messages, and a 33rd push is refused and not queued.
  EXPECT_FALSE(s.Push("m"));
  EXPECT_EQ(s.queued(), 32u);
  s.end();
  // After end, a zero-length wait still reports ended rather than a timeout.
  auto w = s.WaitFor(std::chrono::nanoseconds(0), [] { return false; });
  EXPECT_TRUE(w.ended);
}

}  // namespace
}  // namespace tarnwick::mcp
