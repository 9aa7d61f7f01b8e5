// How long a process takes to touch memory it has left alone for a while.
// On bare metal that is the same as touching it again at once; some virtual
// machines let their host reclaim or re-protect idle guest memory, and then
// the first touch of each page costs tens of microseconds, in bursts. A
// latency benchmark whose work starts after its data sat idle (watch_bench:
// a thousand waits parked for 1.5 s, then one event) measures that machine
// rather than the agent; run this first to tell.
//
// Each round builds -nodes N map entries holding a pointer to -kib K KiB of
// their own, waits -idle-ms MS, then walks them (moving each entry's
// callback out, as a signal firing its subscribers does) and reads a byte of
// each block. It prints each round's walk and read times and how many
// rounds took over 10 times the fastest.
//
// Usage: idle_touch [-rounds R] [-nodes N] [-kib K] [-idle-ms MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20, nodes = 1000, kib = 8, idle_ms = 1500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "-rounds") rounds = value;
    else if (flag == "-nodes") nodes = value;
    else if (flag == "-kib") kib = value;
    else if (flag == "-idle-ms") idle_ms = value;
    else {
      std::fprintf(stderr, "usage: idle_touch [-rounds R] [-nodes N] [-kib K] [-idle-ms MS]\n");
      return 2;
    }
  }
  if (rounds < 1 || nodes < 1 || kib < 1 || idle_ms < 0) {
    std::fprintf(stderr, "idle_touch: every count must be positive\n");
    return 2;
  }

  std::vector<double> walks, reads;
  size_t sum = 0;
  for (int round = 0; round < rounds; ++round) {
    std::map<uint64_t, std::function<void()>> subscribers;
    std::vector<std::shared_ptr<std::vector<char>>> blocks;
    for (int i = 0; i < nodes; ++i) {
      auto block = std::make_shared<std::vector<char>>(static_cast<size_t>(kib) * 1024, char(i));
      blocks.push_back(block);
      subscribers.emplace(i, [block] { (void)block; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));

    Clock::time_point start = Clock::now();
    std::vector<std::function<void()>> callbacks;
    callbacks.reserve(subscribers.size());
    for (auto& [id, fn] : subscribers) callbacks.push_back(std::move(fn));
    Clock::time_point walked = Clock::now();
    for (const auto& block : blocks) sum += static_cast<unsigned char>((*block)[block->size() / 2]);
    Clock::time_point read = Clock::now();

    walks.push_back(Ms(walked - start));
    reads.push_back(Ms(read - walked));
    std::printf("round %2d: walk %8.2f ms, read %8.2f ms\n", round + 1, walks.back(), reads.back());
    std::fflush(stdout);
  }

  double walk_median = Median(walks);
  double fastest = *std::min_element(walks.begin(), walks.end());
  int slow = static_cast<int>(std::count_if(walks.begin(), walks.end(), [&](double w) { return w > 10 * fastest; }));
  std::printf("\n%d nodes of %d KiB idle %d ms: walk median %.2f ms, max %.2f ms; read median %.2f ms, max %.2f ms\n",
              nodes, kib, idle_ms, walk_median, *std::max_element(walks.begin(), walks.end()), Median(reads),
              *std::max_element(reads.begin(), reads.end()));
  std::printf("rounds over 10x the fastest walk: %d of %d (checksum %zu)\n", slow, rounds, sum);
  return 0;
}
