// The session table of the protocol server: both transports' sessions in
// one table, with one cap, one idle lifetime and one reaper. Whoever removes
// a session from the table ends it, and only then, so each session's end
// fires exactly once however it goes: reaping, its stream ending, DELETE or
// the table's close at shutdown.
//
// Threading: every operation may be called from any thread. mu_ guards the
// table, every session's lastSeen, the reaper's stop flag and the closed
// flag; it is never held while a session's end is signalled or the log is
// written. The reaper is a thread of its own from Start until Close (or the
// table's destruction, which joins it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/result.h"
#include "base/time.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

// The table's settings as configured; zero means the default.
struct SessionOptions {
  std::chrono::milliseconds ttl{0};         // zero: 30 minutes
  int max_sessions = 0;                     // zero: 256; negative: no cap
  std::chrono::milliseconds keep_alive{0};  // zero: 15 s, at most a third of the lifetime
  // The wall clock of lastSeen, the steady clock of the streams' keep-alives
  // and the random source of identifiers; all required.
  base::Clock now;
  base::SteadyClock steady;
  base::RandomSource random;
};

// The settings in force, worked out from the configured ones.
struct SessionSettings {
  std::chrono::milliseconds ttl;
  int max_sessions;  // 0: no cap
  // The interval of keep-alive pings on event streams: short enough that a
  // session with an open stream is never idle for its lifetime.
  std::chrono::milliseconds keep_alive;
  // How often the reaper looks: a quarter of the lifetime, at least a second.
  std::chrono::milliseconds reap_interval;
};
SessionSettings EffectiveSessionSettings(const SessionOptions& opts);

class SessionTable {
 public:
  explicit SessionTable(SessionOptions opts);
  ~SessionTable();  // stops and joins the reaper
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  const SessionSettings& settings() const { return settings_; }
  // The steady clock the streams of these sessions time their keep-alives on.
  const base::SteadyClock& steady() const { return opts_.steady; }

  // A new session within the cap, or none: when the table is full, one
  // reaping pass runs first; a refusal is logged ("mcp: refusing WHAT,
  // session cap N reached"), and so is a failed draw of the identifier.
  // `what` names who asks: "initialize" or "legacy SSE stream".
  std::shared_ptr<Session> Mint(std::string_view proto, bool legacy, std::string_view what);
  // Stamps the session's lastSeen with now; an unknown id is ignored.
  void Touch(const std::string& id);
  // Removes and ends every session idle longer than the lifetime at `t`.
  void Reap(std::chrono::system_clock::time_point t);
  // Removes and ends the session if it is still in the table.
  void Drop(const std::string& id);
  // The streamable (or legacy) session of `id`, stamped with now; none when
  // there is no such session of that kind.
  std::shared_ptr<Session> LookupStream(const std::string& id);
  std::shared_ptr<Session> LookupLegacy(const std::string& id);
  enum class StreamDrop { kDropped, kUnknown, kLegacy };
  // Removes and ends a streamable session; a legacy one stays.
  StreamDrop DropStream(const std::string& id);

  // Starts the reaper (once; never after Close).
  void Start();
  // Stops the reaper and removes and ends every session. Safe to repeat.
  void Close();
  // Close that keeps what clients still wait for: every session is removed
  // and the reaper stops, but a legacy session is retired rather than
  // ended, so its stream stays open until the calls that name it have put
  // their answers on it (Session::Retire).
  void Drain();

 private:
  std::chrono::system_clock::time_point Now() const;
  base::Result<std::string> NewID() const;
  // A new session within `cap`, or none; `no_id` tells a failed draw of its
  // identifier from a full table.
  std::shared_ptr<Session> TryMint(std::string_view proto, bool legacy, bool& no_id);
  std::shared_ptr<Session> Lookup(const std::string& id, bool legacy);
  // Stops the reaper and empties the table; returns what was in it.
  std::map<std::string, std::shared_ptr<Session>, std::less<>> TakeAll();

  const SessionOptions opts_;
  const SessionSettings settings_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  bool stopped_ = false;  // the reaper's stop signal
  std::condition_variable stop_cv_;
  std::thread reaper_;
};

}  // namespace tarnwick::mcp
