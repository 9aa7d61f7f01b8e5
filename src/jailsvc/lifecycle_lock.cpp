/*
 * Hands every caller the same process-wide mutex, a function-local static built on first use.
 */
#include "jailsvc/lifecycle_lock.h"

namespace tarnwick::jailsvc {

std::mutex& LifecycleMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace tarnwick::jailsvc
