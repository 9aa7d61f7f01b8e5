// Stand-ins for the inventory's sources: a kernel, a definition store, a
// jail(8) runner and root readers that answer from tables, and a root
// reader whose reads of chosen roots hang until released.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "inventory/sources.h"

namespace tarnwick::testutil {}

namespace tarnwick::inventory::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

struct Kernel : KernelReader {
  base::Result<std::vector<model::KernelJail>> prisons = std::vector<model::KernelJail>{};
  base::Result<ProcessCountMap> counts = ProcessCountMap{};
  std::atomic<int> counts_calls{0};

  base::Result<std::vector<model::KernelJail>> Prisons() override { return prisons; }
  base::Result<ProcessCountMap> ProcessCounts() override {
    ++counts_calls;
    return counts;
  }
};

struct Definitions : DefinitionLister {
  base::Result<std::vector<model::JailDefinition>> definitions = std::vector<model::JailDefinition>{};
  base::Result<std::vector<model::JailDefinition>> List() override { return definitions; }
};

inline model::JailDefinition MakeDefinition(std::string name, std::string root, std::string hostname = "") {
  model::JailDefinition s;
  s.name = std::move(name);
  s.root = std::move(root);
  s.hostname = std::move(hostname);
  return s;
}

// jail(8) answering per file: its output, or the error of its run. Runs
// may come from several threads; `runs` records them in the order started.
struct Jail8 {
  std::map<std::string, base::Result<std::string>> files;
  std::vector<std::vector<std::string>> runs;
  std::map<std::string, std::chrono::milliseconds> slow;  // files whose run takes this long
  std::mutex mu;

  // The files run, sorted.
  std::vector<std::string> FilesRun() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.size() > 2 ? r[2] : "");
    std::sort(out.begin(), out.end());
    return out;
  }

  base::OutputRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::vector<std::string> run = {program};
      run.insert(run.end(), args.begin(), args.end());
      std::string file = args.size() > 1 ? args[1] : "";
      if (auto s = slow.find(file); s != slow.end()) std::this_thread::sleep_for(s->second);
      std::lock_guard lock(mu);
      runs.push_back(run);
      auto it = files.find(file);
      if (it == files.end()) return base::Error::New("exit status 1: jail: no such file");
      return it->second;
    };
  }
};

// Answers every root from a table; a root without an entry fails. Roots in
// `hang` block until Release(); the reads running at once are counted.
class Roots : public RootReader {
 public:
  struct Facts {
    base::Result<std::string> userland = std::string("14.2-RELEASE");
    base::Result<uint64_t> used = uint64_t{1024};
  };
  std::map<std::string, Facts> facts;
  std::set<std::string> hang;
  std::chrono::milliseconds delay{0};

  base::Result<std::string> Userland(const std::string& root) const override {
    enter(root);
    auto it = facts.find(root);
    base::Result<std::string> r = it == facts.end() ? base::Result<std::string>(base::Error::New("no root " + root))
                                                    : it->second.userland;
    leave();
    return r;
  }
  base::Result<uint64_t> DiskUsed(const std::string& root) const override {
    auto it = facts.find(root);
    if (it == facts.end()) return base::Error::New("no dataset at " + root);
    return it->second.used;
  }

  // Lets every hanging read go on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (at most a few seconds) until no read runs.
  bool WaitIdle() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ == 0; });
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  void enter(const std::string& root) const {
    std::unique_lock lock(mu_);
    ++reads_;
    ++running_;
    max_running_ = std::max(max_running_, running_);
    if (hang.count(root)) {
      // Bounded, so a test that forgets to release still ends.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    } else if (delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
  }
  void leave() const {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int running_ = 0;
  mutable int max_running_ = 0;
  mutable int reads_ = 0;
  mutable bool released_ = false;
};

}  // namespace tarnwick::inventory::testutil
