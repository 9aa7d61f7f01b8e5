// The session table: creation within the cap, activity stamps, the idle
// reaper and removal (the contract is in session_table.h).
#include "mcp/session_table.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

namespace tarnwick::mcp {

namespace {

constexpr std::chrono::milliseconds kDefaultTTL = std::chrono::minutes(30);
constexpr std::chrono::milliseconds kDefaultKeepAlive = std::chrono::seconds(15);
constexpr int kDefaultMaxSessions = 256;
// 24 random bytes: 32 characters of URL-safe base64.
constexpr size_t kSessionIDBytes = 24;

}  // namespace

SessionSettings EffectiveSessionSettings(const SessionOptions& opts) {
  SessionSettings s;
  s.ttl = opts.ttl > std::chrono::milliseconds(0) ? opts.ttl : kDefaultTTL;
  // A negative option becomes 0, which TryMint reads as no cap: -1 gives 0, 0 gives 256 and 10
  // stays 10.
  s.max_sessions = opts.max_sessions > 0 ? opts.max_sessions : (opts.max_sessions == 0 ? kDefaultMaxSessions : 0);
  s.keep_alive = opts.keep_alive > std::chrono::milliseconds(0) ? opts.keep_alive : kDefaultKeepAlive;
  std::chrono::milliseconds third = s.ttl / 3;
  // Keep-alive is held to a third of the lifetime, but never below one second. With a ttl of 2 s
  // the third is 666 ms, so 15 s becomes 1 s. With 30 min the third is 10 min, so 15 s stays.
  if (s.keep_alive > third) s.keep_alive = std::max<std::chrono::milliseconds>(third, std::chrono::seconds(1));
  // A ttl of 30 min gives a pass every 7.5 min; 2 s gives 500 ms, which is raised to 1 s.
  s.reap_interval = std::max<std::chrono::milliseconds>(s.ttl / 4, std::chrono::seconds(1));
  return s;
}

SessionTable::SessionTable(SessionOptions opts)
    : opts_(std::move(opts)), settings_(EffectiveSessionSettings(opts_)) {}

SessionTable::~SessionTable() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the reaper's wait predicate cannot miss it between its check and its wait.
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // Joinable only if Start ran; otherwise the destructor just sets the flag.
  if (reaper_.joinable()) reaper_.join();
}

std::chrono::system_clock::time_point SessionTable::Now() const {
  return opts_.now();
}

base::Result<std::string> SessionTable::NewID() const {
  auto bytes = opts_.random(kSessionIDBytes);
  if (!bytes.ok()) return bytes.error();
  return "sess-" + base::Base64URLEncode(bytes.value());
}

std::shared_ptr<Session> SessionTable::TryMint(std::string_view proto, bool legacy, bool& no_id) {
  auto id = NewID();
  // A failed draw is reported through no_id so that Mint can tell it apart from a full table.
  no_id = !id.ok();
  if (no_id) {
    base::Logf("mcp: cannot make a session id: {}", id.error());
    return nullptr;
  }
  // The id is drawn and the session built before mu_ is taken; only the cap check and the insert
  // hold the lock.
  auto s = std::make_shared<Session>(std::move(id.value()), std::string(proto), legacy, Now());
  const int cap = settings_.max_sessions;
  std::lock_guard lock(mu_);
  // Check and insert share one lock, so two concurrent mints at size cap-1 cannot both get in.
  if (cap > 0 && sessions_.size() >= static_cast<size_t>(cap)) return nullptr;
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<Session> SessionTable::Mint(std::string_view proto, bool legacy, std::string_view what) {
  bool no_id = false;
  if (auto s = TryMint(proto, legacy, no_id)) return s;
  if (no_id) return nullptr;  // the table is not the problem
  // One pass at the current time may free room for the second try, which sets no_id afresh.
  Reap(Now());
  if (auto s = TryMint(proto, legacy, no_id)) return s;
  // A failed draw on the retry was already logged by TryMint, so only a full table is logged here.
  if (!no_id) base::Logf("mcp: refusing {}, session cap {} reached", what, settings_.max_sessions);
  return nullptr;
}

void SessionTable::Touch(const std::string& id) {
  auto t = Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second->last_seen = t;
}

void SessionTable::Reap(std::chrono::system_clock::time_point t) {
  std::vector<std::shared_ptr<Session>> removed;
  size_t live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // The test is strictly greater: with a ttl of 30 min, a session stamped at 0 and checked at
      // 30 min survives this pass.
      if (t - it->second->last_seen > settings_.ttl) {
        removed.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  // Ends are signalled only after mu_ is released. Each session was erased in this pass, so
  // nothing else ends it.
  for (auto& s : removed) s->end();
  if (!removed.empty()) base::Logf("mcp: reaped {} idle session(s), {} live", removed.size(), live);
}

void SessionTable::Drop(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->end();
}

std::shared_ptr<Session> SessionTable::Lookup(const std::string& id, bool legacy) {
  auto t = Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // A session of the other transport counts as absent, and its last_seen is not stamped.
  if (it == sessions_.end() || it->second->legacy != legacy) return nullptr;
  it->second->last_seen = t;
  return it->second;
}

std::shared_ptr<Session> SessionTable::LookupStream(const std::string& id) { return Lookup(id, false); }

std::shared_ptr<Session> SessionTable::LookupLegacy(const std::string& id) { return Lookup(id, true); }

SessionTable::StreamDrop SessionTable::DropStream(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return StreamDrop::kUnknown;
    // DELETE leaves a legacy session in the table; Drop removes it when its own stream ends.
    if (it->second->legacy) return StreamDrop::kLegacy;
    s = it->second;
    sessions_.erase(it);
  }
  s->end();
  return StreamDrop::kDropped;
}

void SessionTable::Start() {
  std::lock_guard lock(mu_);
  // The destructor and TakeAll both set stopped_, so no reaper starts after Close or Drain, and a
  // second Start does nothing.
  if (stopped_ || reaper_.joinable()) return;
  const auto interval = settings_.reap_interval;
  reaper_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      // wait_for returns the predicate's value: true means a stop was asked for, and a timeout
      // with the flag clear runs a pass.
      if (stop_cv_.wait_for(lock, interval, [this] { return stopped_; })) break;
      // Reap locks mu_ itself, so the lock is released first; stopped_ is checked again after
      // relocking.
      lock.unlock();
      Reap(Now());
      lock.lock();
    }
  });
}

std::map<std::string, std::shared_ptr<Session>, std::less<>> SessionTable::TakeAll() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> removed;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The swap hands out the whole map and leaves sessions_ empty, so a repeat call returns
    // nothing to end.
    removed.swap(sessions_);
  }
  // Wakes a waiting reaper so it exits at once instead of waiting out its interval.
  stop_cv_.notify_all();
  return removed;
}

void SessionTable::Close() {
  for (auto& [id, s] : TakeAll()) s->end();
}

void SessionTable::Drain() {
  for (auto& [id, s] : TakeAll()) {
    // A retired session is out of the table, yet its stream runs on until its counted calls are
    // answered. Streamable sessions end here.
    if (s->legacy) {
      s->Retire();
    } else {
      s->end();
    }
  }
}

}  // namespace tarnwick::mcp
