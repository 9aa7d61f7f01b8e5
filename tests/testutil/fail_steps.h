// Counts the effects of an operation and fails the one numbered `fail_at`
// (from 0; -1 fails none): the counter of a fail-at-step-N sweep.
#pragma once

#include <mutex>

namespace tarnwick::testutil {

class FailSteps {
 public:
  // Whether the effect being made now is the one to fail. Effects may come
  // from several threads (a connection's shell starts on its own).
  bool Fail() {
    std::lock_guard lock(mu_);
    return count_++ == fail_at_;
  }
  // Starts counting afresh, failing step `n`.
  void Reset(int n) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
    count_ = 0;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  int fail_at_ = -1;
  int count_ = 0;
};

}  // namespace tarnwick::testutil
