/*
 * Tests the same session rules as the table tests, but through the server's own methods: minting
 * ids within the cap, settings worked out per server, reaping by idle time, separate streamable
 * and legacy lookup and dropping, and the 32-message queue. The fixture's settable clock drives
 * lifetimes. The sessionCount checks show how many sessions stay in the server after each cap,
 * reap or drop.
 */
#include "mcp/session.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "mcp/server.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::LogCapture;

TEST(Sessions, IdentifiersAreRandomAndURLSafe) {
  Fixture f;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = f.server->mintCapped("2025-06-18", false, "initialize");
    ASSERT_TRUE(s);
    // Five bytes of "sess-" plus 32 URL-safe characters.
    EXPECT_EQ(s->id.size(), 37u);
    EXPECT_EQ(s->id.rfind("sess-", 0), 0u);
    EXPECT_EQ(s->id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 5),
              std::string::npos);
    seen.insert(s->id);
  }
  EXPECT_EQ(seen.size(), 50u);

  f.Reset();
  f.opts.Random = [](size_t) -> base::Result<std::string> { return base::Error::New("no entropy"); };
  LogCapture log;
  // A failing randomness source makes minting return nothing and log the cause, not a cap refusal.
  EXPECT_FALSE(f.server->mintCapped("2025-06-18", false, "initialize"));
  EXPECT_TRUE(log.Has("mcp: cannot make a session id: no entropy"));
  EXPECT_FALSE(log.Has("session cap"));
}

TEST(Sessions, Settings) {
  Fixture f;
  Server& s = *f.server;
  EXPECT_EQ(s.sessionTTL(), 30min);
  EXPECT_EQ(s.keepAlive(), 15s);
  EXPECT_EQ(s.maxSessions(), 256);
  // 450s is a quarter of the default 30-minute lifetime.
  EXPECT_EQ(s.reapInterval(), 450s);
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
    // Each case builds a fresh server from a copy of the fixture's options, so the fixture's own
    // server is unchanged.
    ServerOptions o = f.opts;
    o.MaxSessions = c.max_sessions;
    o.SessionTTL = c.ttl;
    o.KeepAlive = c.keep_alive;
    auto srv = NewServer(o);
    EXPECT_EQ(srv->maxSessions(), c.want_max);
    EXPECT_EQ(srv->keepAlive(), c.want_keep_alive);
    EXPECT_EQ(srv->reapInterval(), c.want_reap);
  }
}

TEST(Sessions, CapReapsIdleFirst) {
  Fixture f;
  LogCapture log;
  f.opts.MaxSessions = 2;
  auto a = f.server->mintCapped("2025-06-18", false, "initialize");
  f.clock += 20min;
  auto b = f.server->mintCapped("2025-06-18", true, "legacy SSE stream");
  ASSERT_TRUE(a && b);
  // Neither session is idle past the lifetime, so the refusal leaves both in place and the count
  // at 2.
  EXPECT_FALSE(f.server->mintCapped("2025-06-18", false, "initialize"));
  EXPECT_TRUE(log.Has("mcp: refusing initialize, session cap 2 reached"));
  EXPECT_EQ(f.server->sessionCount(), 2u);
  EXPECT_FALSE(a->ended());

  f.clock += 10min + 1ms;  // a is idle just over the lifetime, b is not
  // At 30min+1ms, only a has been idle past the 30-minute lifetime, so it is reaped to admit c.
  auto c = f.server->mintCapped("2025-06-18", false, "initialize");
  ASSERT_TRUE(c);
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_TRUE(log.Has("mcp: reaped 1 idle session(s), 1 live"));

  f.Reset();
  f.opts.MaxSessions = -1;
  // A cap of -1 admits 300 sessions, more than the default 256.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(f.server->mintCapped("x", false, "initialize"));
}

TEST(Sessions, ReapKeepsExactlyTheLifetimeAndTouchRefreshes) {
  Fixture f;
  auto a = f.server->mintCapped("2025-06-18", false, "initialize");
  auto b = f.server->mintCapped("2025-06-18", false, "initialize");
  auto start = f.clock;
  f.clock += 10min;
  f.server->touchSession(b->id);
  // Reaping at exactly 30 minutes of idleness keeps a. One millisecond later ends it, while b,
  // touched at 10min, stays.
  f.server->reapSessions(start + 30min);
  EXPECT_FALSE(a->ended());  // idle exactly the lifetime: kept
  f.server->reapSessions(start + 30min + 1ms);
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_EQ(f.server->sessionCount(), 1u);
}

TEST(Sessions, DropAndLookups) {
  Fixture f;
  auto s = f.server->mintCapped("2025-06-18", false, "initialize");
  auto l = f.server->mintCapped("2024-11-05", true, "legacy SSE stream");
  EXPECT_EQ(f.server->lookupStreamSession(s->id), s);
  EXPECT_FALSE(f.server->lookupStreamSession(l->id));
  EXPECT_EQ(f.server->lookupLegacySession(l->id), l);
  EXPECT_FALSE(f.server->lookupLegacySession(s->id));
  // The pair's first member is true when the id is known, and the second when it names a legacy
  // session, which is left running. A streamable one is ended, and a repeat finds nothing.
  EXPECT_EQ(f.server->dropStreamSession(l->id), std::make_pair(true, true));
  EXPECT_FALSE(l->ended());
  EXPECT_EQ(f.server->dropStreamSession(s->id), std::make_pair(true, false));
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(f.server->dropStreamSession(s->id), std::make_pair(false, false));
  // Dropping an unknown id is a no-op. Dropping the legacy id ends it and leaves the server with
  // no sessions.
  f.server->dropSession("sess-unknown");
  f.server->dropSession(l->id);
  EXPECT_TRUE(l->ended());
  EXPECT_EQ(f.server->sessionCount(), 0u);
}

TEST(Sessions, QueueHoldsThirtyTwo) {
  session s("sess-x", "2024-11-05", true, std::chrono::system_clock::now());
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(s.push("m"));
  // The 33rd push is refused once 32 messages are queued.
  EXPECT_FALSE(s.push("m"));
  EXPECT_EQ(s.queued(), 32u);
  s.end();
  // After end, waiting until the current time still reports ended.
  auto w = s.waitUntil(std::chrono::steady_clock::now(), [] { return false; });
  EXPECT_TRUE(w.ended);
}

}  // namespace
}  // namespace tarnwick::mcp
