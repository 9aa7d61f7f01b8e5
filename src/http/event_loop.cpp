#include "http/event_loop.h"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tarnwick::http::detail {

namespace {
// Events taken from epoll per wait.
constexpr int kMaxEvents = 256;
}  // namespace

base::Result<std::shared_ptr<EventLoop>> EventLoop::New(base::SteadyClock clock) {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  loop->clock_ = std::move(clock);
  loop->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "epoll_create1");
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return base::Wrapf(base::Error::FromErrno(errno), "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, loop->wake_fd_, &ev) != 0) {
    return base::Wrapf(base::Error::FromErrno(errno), "epoll_ctl");
  }
  return loop;
}

EventLoop::~EventLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void EventLoop::Stop() {
  stopping_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    if (wake_pending_) return true;
    wake_pending_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

bool EventLoop::Adopt(std::shared_ptr<Handler> h, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h.get();
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  // A handler that comes back within the round it left is live again.
  gone_.erase(std::remove(gone_.begin(), gone_.end(), h.get()), gone_.end());
  Handler* raw = h.get();
  held_[raw] = std::move(h);
  return true;
}

void EventLoop::Watch(Handler* h, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

std::shared_ptr<EventLoop::Handler> EventLoop::Release(Handler* h, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  SetDeadline(h, kNoDeadline);
  gone_.push_back(h);
  auto it = held_.find(h);
  if (it == held_.end()) return nullptr;
  std::shared_ptr<Handler> out = std::move(it->second);
  held_.erase(it);
  return out;
}

void EventLoop::Drop(Handler* h, int fd) {
  if (auto held = Release(h, fd)) graveyard_.push_back(std::move(held));
}

void EventLoop::SetDeadline(Handler* h, Deadline when) {
  if (h->deadline_ == when) return;
  if (h->deadline_ != kNoDeadline) deadlines_.erase({h->deadline_, h});
  h->deadline_ = when;
  if (when != kNoDeadline) deadlines_.insert({when, h});
}

int EventLoop::WaitMillis() const {
  if (deadlines_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - clock_()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void EventLoop::RunTasks() {
  // Drain the eventfd before taking the tasks: a Post that lands after the
  // drain sees wake_pending_ cleared only after its task is taken, or writes
  // the eventfd again, so no wake-up is swallowed with its task still queued.
  uint64_t count;
  (void)!::read(wake_fd_, &count, sizeof count);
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
    h->deadline_ = kNoDeadline;
    h->OnDeadline();
  }
}

void EventLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!stopping_.load()) {
    int n = ::epoll_wait(epfd_, events, kMaxEvents, WaitMillis());
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<Handler*>(events[i].data.ptr);
      if (h == nullptr) {
        woken = true;
        continue;
      }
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
