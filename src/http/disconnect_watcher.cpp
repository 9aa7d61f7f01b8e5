#include "http/disconnect_watcher.h"

#include <cerrno>
#include <vector>

namespace tarnwick::http::detail {

namespace {
// Slot ids start at 1, above the poller's wake-up id.
static_assert(Poller::kWakeId == 0);
// Empty periods in a row before the thread sleeps until a Watch.
constexpr int kIdlePeriods = 40;
}  // namespace

class DisconnectWatcher::Slot {
 public:
  Slot(uint64_t id, Stream* stream) : id(id), stream(stream) {}

  const uint64_t id;
  Stream* const stream;
  std::mutex mu;
  std::condition_variable cv;  // signalled when a callback has run
  // --- guarded by mu ---
  bool watching = false;
  // In the poller (armed, or fired once and disabled).
  bool armed = false;
  // The callback has been taken out and is running.
  bool firing = false;
  // Bumped by every Watch; the watcher arms a slot whose generation it has
  // already seen at its previous look, i.e. a handler a period old.
  uint64_t gen = 0;
  uint64_t seen_gen = 0;
  std::function<void()> on_closed;
};

base::Result<std::unique_ptr<DisconnectWatcher>> DisconnectWatcher::Start(base::SteadyClock clock,
                                                                          std::function<void()> going_to_sleep) {
  std::unique_ptr<DisconnectWatcher> w(new DisconnectWatcher());
  w->clock_ = std::move(clock);
  w->going_to_sleep_ = std::move(going_to_sleep);
  auto poller = Poller::New();
  if (!poller.ok()) return poller.error();
  w->poller_ = std::move(*poller);
  DisconnectWatcher* raw = w.get();
  w->thread_ = std::thread([raw] { raw->Run(); });
  return w;
}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    stopping_.store(true);
    poller_->Wake();
    thread_.join();
  }
  for (auto& [id, slot] : slots_) delete slot;
}

DisconnectWatcher::Slot* DisconnectWatcher::Add(Stream* stream) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  auto* slot = new Slot(id, stream);
  slots_.emplace(id, slot);
  return slot;
}

void DisconnectWatcher::Remove(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    slots_.erase(slot->id);
  }
  // Out of the map, the watcher's thread finds the slot no more; only a
  // callback it already took out may still be running.
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return !slot->firing; });
    slot->watching = false;
    DisarmLocked(*slot);
  }
  delete slot;
}

void DisconnectWatcher::Watch(Slot* slot, std::function<void()> on_closed) {
  {
    std::lock_guard lock(slot->mu);
    slot->watching = true;
    ++slot->gen;
    slot->on_closed = std::move(on_closed);
  }
  // Ordered after the slot's update: a thread going to sleep looks at the
  // slots once more after announcing it (see Run).
  if (sleeping_.load() && sleeping_.exchange(false)) poller_->Wake();
}

void DisconnectWatcher::Unwatch(Slot* slot) {
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return !slot->firing; });
  slot->watching = false;
  slot->on_closed = nullptr;
  DisarmLocked(*slot);
}

void DisconnectWatcher::DisarmLocked(Slot& slot) {
  if (!slot.armed) return;
  poller_->Remove(slot.stream->fd());
  slot.armed = false;
}

bool DisconnectWatcher::ArmDue() {
  bool any = false;
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : slots_) {
    std::lock_guard slot_lock(slot->mu);
    if (!slot->watching) continue;
    any = true;
    if (slot->armed || slot->firing) continue;
    if (slot->seen_gen != slot->gen) {
      slot->seen_gen = slot->gen;
      continue;
    }
    if (poller_->Add(slot->stream->fd(), kPeerClosed | kOneShot, id) == 0) slot->armed = true;
  }
  return any;
}

std::function<void()> DisconnectWatcher::EventLocked(Slot& slot) {
  if (!slot.watching || !slot.armed || slot.firing) return nullptr;
  // Only a hang-up, a reset or the peer's end of stream is asked for, so
  // bytes waiting unread (a pipelined request, buffered or not) neither
  // wake the watcher nor hide a client that sent them and left.
  DisarmLocked(slot);
  slot.watching = false;
  slot.firing = true;
  return std::move(slot.on_closed);
}

void DisconnectWatcher::Run() {
  Poller::Event events[64];
  int idle_periods = 0;
  auto next_look = clock_();
  while (!stopping_.load()) {
    int timeout_ms = -1;
    if (!sleeping_.load()) {
      // Rounded up: a wait cut short would spin until the look is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - clock_());
      timeout_ms = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    int n = poller_->Wait(timeout_ms, events, 64);
    if (n < 0 && errno != EINTR) return;
    struct Fire {
      Slot* slot;
      std::function<void()> fn;
    };
    std::vector<Fire> fire;
    bool woken = false;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].id;
        if (id == Poller::kWakeId) {
          woken = true;
          continue;
        }
        auto it = slots_.find(id);
        if (it == slots_.end()) continue;  // removed meanwhile
        Slot* slot = it->second;
        std::lock_guard slot_lock(slot->mu);
        if (auto fn = EventLocked(*slot)) fire.push_back({slot, std::move(fn)});
      }
    }
    if (woken) poller_->ClearWake();
    // Slots that are firing stay alive: Remove waits for them.
    for (auto& f : fire) {
      f.fn();
      f.fn = nullptr;
      std::lock_guard slot_lock(f.slot->mu);
      f.slot->firing = false;
      f.slot->cv.notify_all();
    }
    auto now = clock_();
    if (!woken && now < next_look) continue;
    next_look = now + kArmAfter;
    if (ArmDue()) {
      idle_periods = 0;
      sleeping_.store(false);
    } else if (++idle_periods >= kIdlePeriods) {
      if (going_to_sleep_) going_to_sleep_();
      // Announce the sleep, then look once more: a Watch that missed the
      // announcement happened before this look.
      sleeping_.store(true);
      if (ArmDue()) {
        idle_periods = 0;
        sleeping_.store(false);
      }
    }
  }
}

}  // namespace tarnwick::http::detail
