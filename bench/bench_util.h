// Small helpers the benchmarks share: the best of several timed runs, and
// stopping at once when a set-up step fails (a figure measured over a broken
// set-up would mean nothing).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tarnwick::bench {

// The fastest of `runs` runs of `fn`, in milliseconds.
inline double BestOf(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Ends the benchmark `program` with `what` when `ok` is false.
inline void Must(const char* program, bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::exit(1);
  }
}

}  // namespace tarnwick::bench
