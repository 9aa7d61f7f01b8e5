// Event-stream writing (the contract is in event_stream.h).
#include "mcp/event_stream.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace tarnwick::mcp {

void SetStreamHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

// A true value from Write or Flush means failure here, so a failed write returns false without
// flushing, and a failed flush also gives false.
bool WriteEvent(http::ResponseWriter& w, std::string_view text) {
  if (w.Write(text)) return false;
  return !w.Flush();
}

void ServeEvents(http::ResponseWriter& w, const RequestContext& rc, const std::shared_ptr<Session>& s,
                 SessionTable& sessions, std::atomic<uint64_t>* seq) {
  std::weak_ptr<Session> weak = s;
  // Cancelling the request wakes the session's waiter, so WaitFor returns now rather than at the
  // next ping. The weak pointer keeps this callback from holding the session alive.
  rc.ctx->OnCancel([weak] {
    if (auto live = weak.lock()) live->WakeWaiter();
  });
  const auto interval = sessions.settings().keep_alive;
  const base::SteadyClock& steady = sessions.steady();
  auto next_ping = steady() + interval;
  while (!rc.ctx->Done()) {
    Session::Wake wake = s->WaitFor(next_ping - steady(), [&] { return rc.ctx->Done(); });
    if (wake.ended || rc.ctx->Done()) return;
    if (wake.message) {
      std::string event;
      if (seq != nullptr) {
        // The ids start one past the counter's value: a counter at 0 numbers this event 1 and
        // leaves the counter at 1.
        uint64_t id = seq->fetch_add(1) + 1;
        event = fmt::format("id: {}\nevent: message\ndata: {}\n\n", id, *wake.message);
      } else {
        event = fmt::format("event: message\ndata: {}\n\n", *wake.message);
      }
      if (!WriteEvent(w, event)) return;
      sessions.Touch(s->id);
      continue;
    }
    auto t = steady();
    // The wait ended early with no message, so it waits again for what is left of the interval.
    if (t < next_ping) continue;
    if (!WriteEvent(w, ": ping\n\n")) return;
    sessions.Touch(s->id);
    next_ping += interval;
    // With a 30 s interval, a ping due at 100 s and a wake at 175 s, next_ping becomes 130 s,
    // which is still behind. It is reset to 205 s instead of sending pings at 160 s and 190 s at
    // once.
    if (next_ping < t) next_ping = t + interval;  // fell behind: no burst of pings
  }
}

}  // namespace tarnwick::mcp
