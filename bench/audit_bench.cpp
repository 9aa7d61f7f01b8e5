// Audited writes per second against the file system's own rate of durable
// appends.
//
// The trail promises that an entry is on stable storage before Write
// returns, so its ceiling is the rate at which one line can be appended and
// fsynced. This measures, in one run and in one directory:
//   raw:     one thread appending a line of an entry's size with write(2)
//            and fsync(2), as fast as it can;
//   audited: N threads (16 by default) calling audit::Sink::Write with
//            entries of a tool call's usual shape.
// and prints both rates and audited/raw. The two alternate in short slices
// (R rounds of S seconds each) so that drift of the disk's speed over the
// run hits both alike; each rate is its operations over its time.
//
// Usage: audit_bench [-dir DIR] [-seconds S] [-writers N] [-rounds R]
// DIR must be on the file system to judge (not a tmpfs, where fsync is
// free); by default a fresh directory under the current one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit/sink.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

audit::Entry makeEntry(int writer) {
  audit::Entry e = audit::New("jail.start", {"tool", "jail.start"}, std::string(audit::kSuccess));
  e.actor.api_key_id = "tarnwick_bench";
  e.actor.service_name = "bearer-token";
  e.actor.source_ip = "127.0.0.1";
  e.where = "127.0.0.1:9742";
  e.after["argsDigest"] = std::string(64, 'a');
  e.after["argumentKeys"] = base::json::Value::StringArray({"name", "writer" + std::to_string(writer)});
  return e;
}

// Counts and time spent, summed over the slices of one kind.
struct Tally {
  long ops = 0;
  double seconds = 0;
  double rate() const { return ops / seconds; }
};

// One slice of appending a line of `line` with write and fsync.
void rawSlice(int fd, const std::string& line, double seconds, Tally& t) {
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (base::WriteAll(fd, line) || ::fsync(fd) != 0) {
      std::perror("raw write");
      std::exit(1);
    }
    ++t.ops;
  }
  t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// One slice of `writers` threads writing entries to the sink.
void auditedSlice(audit::Sink& sink, int writers, double seconds, Tally& t) {
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      long n = 0;
      while (Clock::now() < end) {
        audit::Entry e = makeEntry(w);
        if (sink.Write(e)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  for (auto& th : threads) th.join();
  t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  t.ops += total;
  if (failed) {
    std::fprintf(stderr, "an audited write failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  double seconds = 0.25;
  int writers = 16;
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (flag == "-dir") dir = argv[i + 1];
    else if (flag == "-seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "-writers") writers = std::atoi(argv[i + 1]);
    else if (flag == "-rounds") rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: audit_bench [-dir DIR] [-seconds S] [-writers N] [-rounds R]\n");
      return 2;
    }
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::current_path() / "audit-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  audit::Entry sample = makeEntry(0);
  (void)sample.ComputeHash(std::string(64, '0'));
  size_t line_bytes = audit::Serialize(sample)->size() + 1;

  std::string line(line_bytes - 1, 'x');
  line.push_back('\n');
  base::UniqueFd raw_fd(::open((dir / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!raw_fd) {
    std::perror("open raw");
    return 1;
  }
  auto sink = audit::Open((dir / "audit.jsonl").string());
  if (!sink) {
    std::fprintf(stderr, "open trail: %s\n", sink.error().message().c_str());
    return 1;
  }
  // Short alternating slices: the disk's speed drifts (other work on the
  // machine), and neighbouring slices see the same disk.
  Tally raw, audited;
  for (int r = 0; r < rounds; ++r) {
    rawSlice(raw_fd.get(), line, seconds, raw);
    auditedSlice(**sink, writers, seconds, audited);
  }
  (void)(*sink)->Close();
  std::printf("directory:        %s\n", dir.c_str());
  std::printf("line size:        %zu bytes\n", line_bytes);
  std::printf("slices:           %d x %.2fs of each kind\n", rounds, seconds);
  std::printf("raw write+fsync:  %.0f lines/s (1 writer)\n", raw.rate());
  std::printf("audited writes:   %.0f entries/s (%d writers)\n", audited.rate(), writers);
  std::printf("ratio:            %.2f\n", audited.rate() / raw.rate());
  if (own_dir) fs::remove_all(dir);
  return 0;
}
