#include "inventory/roots.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/time.h"

namespace tarnwick::inventory {
namespace {

using Clock = std::chrono::steady_clock;

// The overrun reads still running, by root path. Never destroyed, so a
// detached lane that ends while the process exits still finds it.
struct StuckRoots {
  std::mutex mu;
  std::map<std::string, int> count;
};

StuckRoots& TheStuckRoots() {
  static StuckRoots* roots = new StuckRoots;
  return *roots;
}

void ClearRootStuckLocked(StuckRoots& roots, const std::string& path) {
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

void SetBoth(Jail& item, std::string_view why) {
  item.userland_unknown = std::string(why);
  item.disk_unknown = std::string(why);
}

// What one snapshot's thread and its lanes share; everything but `inputs`
// (fixed before the lanes start) is guarded by `mu`. Lanes take the next item
// themselves, so a snapshot's thread wakes only to watch time limits and to
// see the end.
struct Board {
  struct Lane {
    std::shared_ptr<RootRead> read;  // the read in progress, if any
    size_t index = 0;                // of the item it reads
    Clock::time_point deadline = Clock::time_point::max();
  };

  Board(std::vector<Jail> in, size_t lanes) : inputs(std::move(in)), results(inputs.size()), lane(lanes) {}

  const std::vector<Jail> inputs;
  std::mutex mu;
  std::condition_variable changed;  // an item done, or a read started unwatched
  std::vector<std::optional<Jail>> results;
  size_t next = 0;
  size_t done = 0;
  bool unwatched = false;  // the snapshot waits with no read to time
  std::vector<Lane> lane;
};

void Finish(Board& board, size_t index, Jail item) {
  std::lock_guard lock(board.mu);
  board.results[index] = std::move(item);
  if (++board.done == board.inputs.size()) board.changed.notify_one();
}

// The facts of one item's root, read without a limit.
void DescribeRoot(Jail& item, const RootReader& reader) {
  if (item.path.empty()) {
    SetBoth(item, kNoRootPath);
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

// A lane thread: reads the next item's root until none is left, or until one
// of its reads overran, after which the snapshot has replaced it.
void LaneLoop(std::shared_ptr<Board> board, size_t slot, std::shared_ptr<const RootReader> reader,
              std::chrono::nanoseconds limit) {
  for (;;) {
    size_t index;
    {
      std::lock_guard lock(board->mu);
      if (board->next == board->inputs.size()) return;
      index = board->next++;
    }
    Jail item = board->inputs[index];
    if (detail::RootReadStuck(item.path)) {
      SetBoth(item, kRootReadInProgress);
      Finish(*board, index, std::move(item));
      continue;
    }
    auto read = std::make_shared<RootRead>(std::move(item));
    {
      std::lock_guard lock(board->mu);
      board->lane[slot] = {read, index, Clock::now() + limit};
      if (board->unwatched) board->changed.notify_one();
    }
    DescribeRoot(read->item, *reader);
    bool abandoned = false;
    {
      StuckRoots& roots = TheStuckRoots();
      std::lock_guard lock(roots.mu);
      read->finished = true;
      abandoned = read->timed_out;
      if (abandoned) ClearRootStuckLocked(roots, read->item.path);
    }
    // Abandoned, its item was answered for and its slot is another lane's.
    if (abandoned) return;
    std::lock_guard lock(board->mu);
    board->lane[slot].read.reset();
    board->results[index] = std::move(read->item);
    if (++board->done == board->inputs.size()) board->changed.notify_one();
  }
}

class Snapshot {
 public:
  Snapshot(std::vector<Jail> inputs, std::shared_ptr<const RootReader> reader, std::chrono::nanoseconds limit)
      : reader_(std::move(reader)), limit_(limit) {
    size_t lanes = std::min<size_t>(inputs.size(), kRootReadSlots);
    board_ = std::make_shared<Board>(std::move(inputs), lanes);
    threads_.resize(lanes);
  }

  // Every item's facts, in input order.
  std::vector<Jail> Run() {
    for (size_t slot = 0; slot < threads_.size(); ++slot) start(slot);
    std::unique_lock lock(board_->mu);
    while (board_->done < board_->inputs.size()) {
      if (std::none_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.joinable(); })) {
        // No lane could be started: what nobody took is answered here.
        for (; board_->next < board_->inputs.size(); ++board_->next, ++board_->done) {
          Jail item = board_->inputs[board_->next];
          SetBoth(item, lane_error_);
          board_->results[board_->next] = std::move(item);
        }
        break;
      }
      Clock::time_point until = Clock::time_point::max();
      for (const Board::Lane& l : board_->lane) {
        if (l.read) until = std::min(until, l.deadline);
      }
      board_->unwatched = until == Clock::time_point::max();
      if (board_->unwatched) {
        board_->changed.wait(lock);
      } else {
        board_->changed.wait_until(lock, until);
      }
      board_->unwatched = false;
      Clock::time_point now = Clock::now();
      for (size_t slot = 0; slot < board_->lane.size(); ++slot) {
        Board::Lane& l = board_->lane[slot];
        if (!l.read || l.deadline > now) continue;
        std::shared_ptr<RootRead> read = l.read;
        lock.unlock();
        bool abandoned = abandon(*read);
        lock.lock();
        if (!abandoned) {
          // It ended as the limit passed; its result is on the way.
          if (l.read == read) l.deadline = Clock::time_point::max();
          continue;
        }
        Jail item = board_->inputs[l.index];
        SetBoth(item, fmt::format("reading the jail root did not finish within {}", base::FormatDuration(limit_)));
        board_->results[l.index] = std::move(item);
        ++board_->done;
        l = Board::Lane{};
        threads_[slot].detach();
        start(slot);
      }
    }
    lock.unlock();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::vector<Jail> out;
    out.reserve(board_->results.size());
    for (std::optional<Jail>& r : board_->results) out.push_back(std::move(*r));
    return out;
  }

 private:
  void start(size_t slot) {
    try {
      threads_[slot] = std::thread(LaneLoop, board_, slot, reader_, limit_);
    } catch (const std::system_error& e) {
      lane_error_ = fmt::format("reading the jail root could not start: {}", e.what());
    }
  }

  // Marks an overrun read as abandoned, unless it finished meanwhile.
  static bool abandon(RootRead& read) {
    StuckRoots& roots = TheStuckRoots();
    std::lock_guard lock(roots.mu);
    if (read.finished) return false;
    read.timed_out = true;
    ++roots.count[read.item.path];
    return true;
  }

  std::shared_ptr<const RootReader> reader_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<Board> board_;
  std::vector<std::thread> threads_;
  std::string lane_error_ = "reading the jail root could not start";
};

}  // namespace

namespace detail {

bool RootReadStuck(const std::string& path) {
  StuckRoots& roots = TheStuckRoots();
  std::lock_guard lock(roots.mu);
  auto it = roots.count.find(path);
  return it != roots.count.end() && it->second > 0;
}

void ClearRootStuck(const std::string& path) {
  StuckRoots& roots = TheStuckRoots();
  std::lock_guard lock(roots.mu);
  ClearRootStuckLocked(roots, path);
}

}  // namespace detail

void DescribeRoots(std::vector<Jail>& items, std::shared_ptr<const RootReader> reader,
                   std::chrono::nanoseconds limit) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].path.empty()) {
      SetBoth(items[i], kNoRootPath);
    } else {
      todo.push_back(i);
    }
  }
  if (todo.empty()) return;
  std::vector<Jail> inputs;
  inputs.reserve(todo.size());
  for (size_t i : todo) inputs.push_back(items[i]);
  std::vector<Jail> read = Snapshot(std::move(inputs), std::move(reader), limit).Run();
  for (size_t k = 0; k < todo.size(); ++k) items[todo[k]] = std::move(read[k]);
}

}  // namespace tarnwick::inventory
