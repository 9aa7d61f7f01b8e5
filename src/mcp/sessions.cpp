// The session table: creation within the cap, activity stamps, the idle
// reaper and removal. Whoever removes a session from the table ends it, and
// only then, so each session's end fires exactly once however it goes:
// reaping, its stream ending, DELETE or shutdown.
#include "base/log.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

namespace {

constexpr std::chrono::milliseconds kDefaultTTL = std::chrono::minutes(30);
constexpr std::chrono::milliseconds kDefaultKeepAlive = std::chrono::seconds(15);
constexpr int kDefaultMaxSessions = 256;
// 24 random bytes: 32 characters of URL-safe base64.
constexpr size_t kSessionIDBytes = 24;

}  // namespace

std::chrono::system_clock::time_point Server::clockNow() const {
  // With no configured clock, the system clock is used.
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

base::Result<std::string> Server::newSessionID() const {
  // With no configured source, base::RandomBytes supplies the bytes. Either failure comes back as
  // an error, and no session is made.
  auto bytes = opts_.Random ? opts_.Random(kSessionIDBytes) : base::RandomBytes(kSessionIDBytes);
  if (!bytes.ok()) return bytes.error();
  return "sess-" + base::Base64URLEncode(bytes.value());
}

std::chrono::milliseconds Server::sessionTTL() const { return opts_.SessionTTL > std::chrono::milliseconds(0) ? opts_.SessionTTL : kDefaultTTL; }

int Server::maxSessions() const {
  // Maps a positive option to itself, zero to 256 and a negative one to 0, which mintSession
  // treats as no cap.
  if (opts_.MaxSessions > 0) return opts_.MaxSessions;
  if (opts_.MaxSessions == 0) return kDefaultMaxSessions;
  return 0;  // no cap
}

std::chrono::milliseconds Server::keepAlive() const {
  std::chrono::milliseconds ka = opts_.KeepAlive > std::chrono::milliseconds(0) ? opts_.KeepAlive : kDefaultKeepAlive;
  // Same clamp as the table's settings: a ttl of 2 s gives a third of 666 ms, so a 15 s keep-alive
  // drops to the 1 s floor.
  std::chrono::milliseconds third = sessionTTL() / 3;
  if (ka > third) ka = std::max<std::chrono::milliseconds>(third, std::chrono::seconds(1));
  return ka;
}

// The cap is passed in, so both attempts in mintCapped and its log line use one value.
std::shared_ptr<session> Server::mintSession(std::string_view proto, bool legacy, int cap, bool& no_id) {
  auto id = newSessionID();
  no_id = !id.ok();
  if (no_id) {
    base::Logf("mcp: cannot make a session id: {}", id.error());
    return nullptr;
  }
  auto s = std::make_shared<session>(std::move(id.value()), std::string(proto), legacy, clockNow());
  std::lock_guard lock(mu_);
  // The size check and the insert share one lock, so concurrent mints cannot push the table past
  // the cap.
  if (cap > 0 && sessions_.size() >= static_cast<size_t>(cap)) return nullptr;
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<session> Server::mintCapped(std::string_view proto, bool legacy, std::string_view what) {
  int cap = maxSessions();
  bool no_id = false;
  if (auto s = mintSession(proto, legacy, cap, no_id)) return s;
  // A failed id draw is already logged, and reaping would not help it.
  if (no_id) return nullptr;  // the table is not the problem
  // One reaping pass may free room for the single retry that follows.
  reapSessions(clockNow());
  if (auto s = mintSession(proto, legacy, cap, no_id)) return s;
  if (!no_id) base::Logf("mcp: refusing {}, session cap {} reached", what, cap);
  return nullptr;
}

void Server::touchSession(const std::string& id) {
  auto t = clockNow();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second->lastSeen = t;
}

void Server::reapSessions(std::chrono::system_clock::time_point t) {
  auto ttl = sessionTTL();
  std::vector<std::shared_ptr<session>> removed;
  size_t live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A session idle exactly ttl is kept; only a longer idle time removes it.
      if (t - it->second->lastSeen > ttl) {
        removed.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  // Sessions are ended outside mu_. Each was erased in this pass, so its end fires only here.
  for (auto& s : removed) s->end();
  if (!removed.empty()) base::Logf("mcp: reaped {} idle session(s), {} live", removed.size(), live);
}

void Server::dropSession(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->end();
}

std::shared_ptr<session> Server::lookupStreamSession(const std::string& id) {
  auto t = clockNow();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // A legacy id is refused here and is not stamped; lookupLegacySession below mirrors this for the
  // other kind.
  if (it == sessions_.end() || it->second->legacy) return nullptr;
  it->second->lastSeen = t;
  return it->second;
}

std::shared_ptr<session> Server::lookupLegacySession(const std::string& id) {
  auto t = clockNow();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->legacy) return nullptr;
  it->second->lastSeen = t;
  return it->second;
}

std::pair<bool, bool> Server::dropStreamSession(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {false, false};
    // The pair is (found, legacy): {false,false} is unknown, {true,true} is a legacy session left
    // in place, and {true,false} is dropped and ended.
    if (it->second->legacy) return {true, true};
    s = it->second;
    sessions_.erase(it);
  }
  s->end();
  return {true, false};
}

size_t Server::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::chrono::milliseconds Server::reapInterval() const {
  return std::max<std::chrono::milliseconds>(sessionTTL() / 4, std::chrono::seconds(1));
}

void Server::startReaper() {
  if (reaper_.joinable()) return;
  auto interval = reapInterval();
  reaper_ = std::thread([this, interval] {
    // Deadlines step by interval on the steady clock, which keeps the cadence fixed. If a pass
    // overruns next, wait_until returns at once and the next pass follows straight away.
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu_);
    while (!reapStopped_) {
      // A true result means reapStopped_ was set, so the thread leaves; false is a timeout, which
      // runs a pass.
      if (reapCv_.wait_until(lock, next, [this] { return reapStopped_; })) break;
      next += interval;
      // reapSessions takes mu_ itself, so it must be released around the pass.
      lock.unlock();
      reapSessions(clockNow());
      lock.lock();
    }
  });
}

void Server::stopReaper() {
  {
    std::lock_guard lock(mu_);
    // A repeat call returns here without notifying again. This method only signals; it does not
    // join the thread.
    if (reapStopped_) return;
    reapStopped_ = true;
  }
  reapCv_.notify_all();
}

}  // namespace tarnwick::mcp
