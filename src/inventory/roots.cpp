#include "inventory/roots.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/time.h"

namespace tarnwick::state {
namespace {

using Clock = std::chrono::steady_clock;

// The overrun reads still running, by root path. Never destroyed, so a
// detached lane that ends while the process exits still finds it.
struct StuckRoots {
  std::mutex mu;
  std::map<std::string, int> count;
};

StuckRoots& stuckRoots() {
  static StuckRoots* roots = new StuckRoots;
  return *roots;
}

void clearRootStuckLocked(StuckRoots& roots, const std::string& path) {
  auto it = roots.count.find(path);
  if (it == roots.count.end()) return;
  if (it->second <= 1) {
    roots.count.erase(it);
  } else {
    --it->second;
  }
}

// One read in progress: a copy of the item, which only the lane touches until
// `finished` is set. The flags are guarded by the stuck-roots lock.
struct RootRead {
  explicit RootRead(Jail j) : item(std::move(j)) {}
  Jail item;
  bool finished = false;
  bool timed_out = false;
};

// What the snapshot's thread and its lanes share. `mu` guards the lanes'
// jobs, the queue of finished lanes and `closing`.
struct Board {
  std::mutex mu;
  std::condition_variable finished_cv;
  std::vector<size_t> finished;  // lane slots whose read ended in time
  bool closing = false;
};

struct LaneState {
  explicit LaneState(size_t s) : slot(s) {}
  const size_t slot;
  std::condition_variable job_cv;
  std::shared_ptr<RootRead> job;  // under Board::mu
};

// A lane thread: reads the roots it is handed until the board closes, or
// until one of its reads overran, after which the snapshot has replaced it.
void laneLoop(std::shared_ptr<Board> board, std::shared_ptr<LaneState> lane,
              std::shared_ptr<const RootReader> reader) {
  for (;;) {
    std::shared_ptr<RootRead> job;
    {
      std::unique_lock lock(board->mu);
      lane->job_cv.wait(lock, [&] { return lane->job != nullptr || board->closing; });
      if (!lane->job) return;
      job = lane->job;
    }
    describeRoot(job->item, *reader);
    bool abandoned = false;
    {
      StuckRoots& roots = stuckRoots();
      std::lock_guard lock(roots.mu);
      job->finished = true;
      abandoned = job->timed_out;
      if (abandoned) clearRootStuckLocked(roots, job->item.path);
    }
    if (abandoned) return;
    {
      std::lock_guard lock(board->mu);
      lane->job.reset();
      board->finished.push_back(lane->slot);
    }
    board->finished_cv.notify_one();
  }
}

void setBoth(Jail& item, std::string_view why) {
  item.userland_unknown = std::string(why);
  item.disk_unknown = std::string(why);
}

// The snapshot's side of one lane.
struct Lane {
  std::shared_ptr<LaneState> state;
  std::thread thread;
  std::shared_ptr<RootRead> read;  // the read in progress, if any
  size_t item = 0;
  Clock::time_point deadline = Clock::time_point::max();
};

class Coordinator {
 public:
  Coordinator(std::vector<Jail>& items, std::shared_ptr<const RootReader> reader, std::chrono::nanoseconds limit)
      : items_(items), reader_(std::move(reader)), limit_(limit), board_(std::make_shared<Board>()) {}

  ~Coordinator() {
    {
      std::lock_guard lock(board_->mu);
      board_->closing = true;
    }
    for (Lane& lane : lanes_) {
      if (!lane.thread.joinable()) continue;
      lane.state->job_cv.notify_one();
      lane.thread.join();
    }
  }

  void Run(std::vector<size_t> todo) {
    size_t count = std::min<size_t>(todo.size(), kRootReadSlots);
    lanes_.resize(count);
    for (size_t slot = 0; slot < count; ++slot) start(slot);
    size_t next = 0;
    size_t busy = 0;
    for (;;) {
      for (Lane& lane : lanes_) {
        if (lane.read || !lane.thread.joinable()) continue;
        while (next < todo.size() && !lane.read) assign(lane, todo[next++], busy);
      }
      if (busy == 0) {
        // Every lane is gone (threads could not be made) or the work is done.
        for (; next < todo.size(); ++next) setBoth(items_[todo[next]], lane_error_);
        return;
      }
      std::vector<size_t> finished = await();
      for (size_t slot : finished) {
        Lane& lane = lanes_[slot];
        items_[lane.item] = std::move(lane.read->item);
        lane.read.reset();
        lane.deadline = Clock::time_point::max();
        --busy;
      }
      Clock::time_point now = Clock::now();
      for (size_t slot = 0; slot < lanes_.size(); ++slot) {
        Lane& lane = lanes_[slot];
        if (!lane.read || lane.deadline > now) continue;
        if (abandon(lane)) {
          --busy;
          start(slot);
        } else {
          // It ended as the limit passed; its report is on the way.
          lane.deadline = Clock::time_point::max();
        }
      }
    }
  }

 private:
  void start(size_t slot) {
    Lane& lane = lanes_[slot];
    lane = Lane{};
    lane.state = std::make_shared<LaneState>(slot);
    try {
      lane.thread = std::thread(laneLoop, board_, lane.state, reader_);
    } catch (const std::system_error& e) {
      lane_error_ = fmt::format("reading the jail root could not start: {}", e.what());
    }
  }

  void assign(Lane& lane, size_t index, size_t& busy) {
    Jail& item = items_[index];
    if (rootReadStuck(item.path)) {
      setBoth(item, kRootReadInProgress);
      return;
    }
    lane.read = std::make_shared<RootRead>(item);
    lane.item = index;
    lane.deadline = Clock::now() + limit_;
    {
      std::lock_guard lock(board_->mu);
      lane.state->job = lane.read;
    }
    lane.state->job_cv.notify_one();
    ++busy;
  }

  // The lanes that reported, waiting for the first report or deadline.
  std::vector<size_t> await() {
    Clock::time_point until = Clock::time_point::max();
    for (const Lane& lane : lanes_) {
      if (lane.read) until = std::min(until, lane.deadline);
    }
    std::unique_lock lock(board_->mu);
    auto reported = [&] { return !board_->finished.empty(); };
    if (until == Clock::time_point::max()) {
      board_->finished_cv.wait(lock, reported);
    } else {
      board_->finished_cv.wait_until(lock, until, reported);
    }
    return std::exchange(board_->finished, {});
  }

  // Marks an overrun read as abandoned, unless it finished meanwhile.
  bool abandon(Lane& lane) {
    {
      StuckRoots& roots = stuckRoots();
      std::lock_guard lock(roots.mu);
      if (lane.read->finished) return false;
      lane.read->timed_out = true;
      ++roots.count[lane.read->item.path];
    }
    setBoth(items_[lane.item],
            fmt::format("reading the jail root did not finish within {}", base::FormatDuration(limit_)));
    lane.read.reset();
    lane.thread.detach();
    return true;
  }

  std::vector<Jail>& items_;
  std::shared_ptr<const RootReader> reader_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<Board> board_;
  std::vector<Lane> lanes_;
  std::string lane_error_ = "reading the jail root could not start";
};

}  // namespace

bool rootReadStuck(const std::string& path) {
  StuckRoots& roots = stuckRoots();
  std::lock_guard lock(roots.mu);
  auto it = roots.count.find(path);
  return it != roots.count.end() && it->second > 0;
}

void clearRootStuck(const std::string& path) {
  StuckRoots& roots = stuckRoots();
  std::lock_guard lock(roots.mu);
  clearRootStuckLocked(roots, path);
}

void describeRoot(Jail& item, const RootReader& reader) {
  if (item.path.empty()) {
    setBoth(item, kNoRootPath);
    return;
  }
  base::Result<std::string> userland = reader.Userland(item.path);
  if (!userland) {
    item.userland_unknown = userland.error().message();
  } else if (userland->empty()) {
    item.userland_unknown = std::string(kNoUserland);
  } else {
    item.userland = std::move(*userland);
  }
  base::Result<uint64_t> used = reader.DiskUsed(item.path);
  if (!used) {
    item.disk_unknown = used.error().message();
  } else {
    item.disk_used_bytes = *used;
  }
}

void describeRoots(std::vector<Jail>& items, std::shared_ptr<const RootReader> reader,
                   std::chrono::nanoseconds limit) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].path.empty()) {
      setBoth(items[i], kNoRootPath);
    } else {
      todo.push_back(i);
    }
  }
  if (todo.empty()) return;
  Coordinator(items, std::move(reader), limit).Run(std::move(todo));
}

}  // namespace tarnwick::state
