/*
 * Runs one I/O thread's loop: each round Run waits on the poller until the nearest deadline, hands
 * events to handlers whose address is their poller id, runs posted tasks if the wake id fired,
 * then due deadlines, then destroys handlers dropped in that round. held_ owns handlers from Adopt
 * to Release or Drop, and gone_ masks events of handlers that left mid-round. Post appends under
 * mu_ and wakes the poller at most once until RunTasks clears the pending flag. After Stop, Run
 * refuses further Posts and destroys leftover tasks and handlers on its own thread.
 */
#include "http/event_loop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tarnwick::http::detail {

namespace {
// Events taken from the poller per wait.
constexpr int kMaxEvents = 256;
}  // namespace

base::Result<std::shared_ptr<EventLoop>> EventLoop::New(base::SteadyClock clock) {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  loop->clock_ = std::move(clock);
  auto poller = Poller::New();
  if (!poller.ok()) return poller.error();
  loop->poller_ = std::move(*poller);
  return loop;
}

EventLoop::~EventLoop() = default;

EventLoop::Share::Share(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {
  if (loop_) loop_->connections_.fetch_add(1, std::memory_order_relaxed);
}

EventLoop::Share& EventLoop::Share::operator=(Share&& other) noexcept {
  // Without this guard a self-move would uncount the connection, then move loop_ onto itself.
  if (this != &other) {
    Reset();
    loop_ = std::move(other.loop_);
  }
  return *this;
}

void EventLoop::Share::Reset() {
  if (auto loop = std::exchange(loop_, nullptr)) loop->connections_.fetch_sub(1, std::memory_order_relaxed);
}

void EventLoop::Stop() {
  stopping_.store(true);
  poller_->Wake();
}

bool EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    // A wake already pending will run this task too, so a burst of Posts costs one Wake.
    if (wake_pending_) return true;
    wake_pending_ = true;
  }
  poller_->Wake();
  return true;
}

bool EventLoop::Adopt(std::shared_ptr<Handler> h, int fd, uint32_t events) {
  // The handler's address is its poller id; Run casts the id back to a pointer.
  if (poller_->Add(fd, events, IdOf(h.get())) != 0) return false;
  // A handler that comes back within the round it left is live again.
  gone_.erase(std::remove(gone_.begin(), gone_.end(), h.get()), gone_.end());
  Handler* raw = h.get();
  held_[raw] = std::move(h);
  return true;
}

void EventLoop::Watch(Handler* h, int fd, uint32_t events) {
  poller_->Modify(fd, events, IdOf(h));
}

std::shared_ptr<EventLoop::Handler> EventLoop::Release(Handler* h, int fd) {
  poller_->Remove(fd);
  // Clearing the deadline keeps RunDeadlines from calling a handler the loop no longer holds.
  SetDeadline(h, kNoDeadline);
  // Events for h already fetched in this round are skipped by Run while h is in gone_.
  gone_.push_back(h);
  auto it = held_.find(h);
  if (it == held_.end()) return nullptr;
  std::shared_ptr<Handler> out = std::move(it->second);
  held_.erase(it);
  return out;
}

void EventLoop::Drop(Handler* h, int fd) {
  // graveyard_ keeps the handler alive until Run clears it after the round's events and deadlines.
  if (auto held = Release(h, fd)) graveyard_.push_back(std::move(held));
}

void EventLoop::SetDeadline(Handler* h, Deadline when) {
  if (h->deadline_ == when) return;
  // Entries are keyed by the exact (deadline, handler) pair, so the old pair must be erased before
  // the new one goes in.
  if (h->deadline_ != kNoDeadline) deadlines_.erase({h->deadline_, h});
  h->deadline_ = when;
  if (when != kNoDeadline) deadlines_.insert({when, h});
}

int EventLoop::WaitMillis() const {
  if (deadlines_.empty()) return -1;
  // Rounded up so the wait is not cut short: 2.3 ms left waits 3 ms; a past deadline clamps to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - clock_()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void EventLoop::RunTasks() {
  // Clear the wake-up before taking the tasks: a Post that lands after the
  // clearing sees wake_pending_ cleared only after its task is taken, or
  // wakes the poller again, so no wake-up is swallowed with its task still
  // queued.
  poller_->ClearWake();
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : tasks) {
    task();
    task = nullptr;
  }
}

void EventLoop::RunDeadlines() {
  Deadline now = clock_();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Handler* h = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    // Cleared before OnDeadline, so the handler may set a new deadline from inside it.
    h->deadline_ = kNoDeadline;
    h->OnDeadline();
  }
}

void EventLoop::Run() {
  Poller::Event events[kMaxEvents];
  while (!stopping_.load()) {
    int n = poller_->Wait(WaitMillis(), events, kMaxEvents);
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].id == Poller::kWakeId) {
        woken = true;
        continue;
      }
      auto* h = reinterpret_cast<Handler*>(static_cast<uintptr_t>(events[i].id));
      if (std::find(gone_.begin(), gone_.end(), h) != gone_.end()) continue;
      h->OnEvent(events[i].events);
    }
    if (woken) RunTasks();
    RunDeadlines();
    gone_.clear();
    graveyard_.clear();
  }
  {
    std::lock_guard lock(mu_);
    // Set before the final swap, so no Post can queue a task after it.
    stopped_ = true;
  }
  // Handlers and tasks go on this thread, before it ends.
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
  deadlines_.clear();
  graveyard_.clear();
  held_.clear();
  OPENSSL_thread_stop();
}

}  // namespace tarnwick::http::detail
