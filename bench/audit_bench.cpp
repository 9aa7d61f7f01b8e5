// Audited writes per second against the file system's own rate of durable
// appends.
//
// The trail promises that an entry is on stable storage before Write
// returns, so its ceiling is the rate at which one line can be appended and
// fsynced. This measures, in one run and in one directory:
//   raw:     one thread appending a line of an entry's size with write(2)
//            and fsync(2), as fast as it can;
//   audited: N concurrent callers (threads) calling audit::Sink::Write with
//            entries of a tool call's usual shape, for each N of a list
//            (1, 16 and 256 by default). Entries of concurrent callers
//            share the trail's fsyncs, so beyond one caller the trail can
//            pass the raw rate, which is what one fsync per call would
//            allow at any number of callers.
// The two alternate in short slices (R rounds of S seconds each), because
// the disk's speed drifts with other work on the machine and neighbouring
// slices see the same disk. For each N it prints each kind's overall rate
// and the median over the rounds of audited/raw, which a burst of outside
// load during a few slices does not move.
//
// Usage: audit_bench [-dir DIR] [-seconds S] [-writers N[,N...]] [-rounds R]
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/sink.h"
#include "base/crypto.h"
#include "base/file.h"
#include "linux/files.h"
#include "platform/durable.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

audit::Entry MakeEntry(int writer) {
  audit::Entry e = audit::New(model::EpochMsOf(std::chrono::system_clock::now()), base::RandomBytes, "jail.start",
                              {"tool", "jail.start"}, std::string(audit::kSuccess));
  e.actor.api_key_id = "tarnwick_bench";
  e.actor.service_name = "bearer-token";
  e.actor.source_ip = "127.0.0.1";
  e.where = "127.0.0.1:9742";
  e.after["argsDigest"] = std::string(64, 'a');
  e.after["argumentKeys"] = base::json::Value::StringArray({"name", "writer" + std::to_string(writer)});
  return e;
}

// One slice of appending `line` with write and fsync; operations per second.
double RawSlice(platform::Files& files, int fd, const std::string& line, double seconds) {
  long n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (platform::WriteAll(files, fd, line) || files.fsync(fd) != 0) {
      std::perror("raw write");
      std::exit(1);
    }
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Writer threads that stay up for the whole run and write while `running`.
class Writers {
 public:
  Writers(audit::Sink& sink, int n) : sink_(sink) {
    for (int w = 0; w < n; ++w) threads_.emplace_back([this, w] { loop(w); });
  }
  ~Writers() {
    phase_ = kExit;
    phase_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // One slice of every thread writing; entries per second.
  double Slice(double seconds) {
    ops_ = 0;
    auto start = Clock::now();
    phase_ = kRun;
    phase_.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase_ = kIdle;
    for (int b = busy_.load(); b != 0; b = busy_.load()) busy_.wait(b);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed_) {
      std::fprintf(stderr, "an audited write failed\n");
      std::exit(1);
    }
    return ops_ / took;
  }

 private:
  static constexpr int kIdle = 0, kRun = 1, kExit = 2;

  void loop(int w) {
    for (;;) {
      phase_.wait(kIdle);  // until a slice starts or the run ends
      if (phase_ == kExit) return;
      ++busy_;
      while (phase_ == kRun) {
        audit::Entry e = MakeEntry(w);
        if (sink_.Write(e)) failed_ = true;
        ++ops_;
      }
      --busy_;
      busy_.notify_all();
    }
  }

  audit::Sink& sink_;
  std::atomic<int> phase_{kIdle};
  std::atomic<int> busy_{0};
  std::atomic<long> ops_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  double seconds = 0.2;
  std::vector<int> writers = {1, 16, 256};
  int rounds = 40;
  auto parse_list = [](std::string text, std::vector<int>& out) {
    out.clear();
    for (size_t at = 0; at <= text.size();) {
      size_t comma = std::min(text.find(',', at), text.size());
      int n = std::atoi(text.substr(at, comma - at).c_str());
      if (n < 1) return false;
      out.push_back(n);
      at = comma + 1;
    }
    return !out.empty();
  };
  bool writers_ok = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (flag == "-dir") dir = argv[i + 1];
    else if (flag == "-seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "-writers") writers_ok = parse_list(argv[i + 1], writers);
    else if (flag == "-rounds") rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: audit_bench [-dir DIR] [-seconds S] [-writers N[,N...]] [-rounds R]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || seconds <= 0 || !writers_ok || rounds < 1) {
    std::fprintf(stderr, "usage: audit_bench [-dir DIR] [-seconds S] [-writers N[,N...]] [-rounds R]\n");
    return 2;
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
  audit::Entry sample = MakeEntry(0);
  (void)sample.ComputeHash(std::string(64, '0'));
  const size_t line_bytes = audit::Serialize(sample)->size() + 1;
  std::string line(line_bytes - 1, 'x');
  line.push_back('\n');

  base::UniqueFd raw_fd(::open((dir / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!raw_fd) {
    std::perror("open raw");
    return 1;
  }
  const std::unique_ptr<platform::Files> files = linux::NewFiles();
  auto sink = audit::Open((dir / "audit.jsonl").string(), *files, base::RandomBytes);
  if (!sink) {
    std::fprintf(stderr, "open trail: %s\n", sink.error().message().c_str());
    return 1;
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / v.size();
  };
  std::printf("directory:        %s\n", dir.c_str());
  std::printf("line size:        %zu bytes\n", line_bytes);
  std::printf("slices:           %d x %.2fs of each kind, for each number of callers\n", rounds, seconds);
  for (int n : writers) {
    std::vector<double> raw, audited, ratios;
    {
      Writers pool(**sink, n);
      for (int r = 0; r < rounds; ++r) {
        raw.push_back(RawSlice(*files, raw_fd.get(), line, seconds));
        audited.push_back(pool.Slice(seconds));
        ratios.push_back(audited.back() / raw.back());
      }
    }
    std::printf("%4d callers: audited %8.0f entries/s, one fsync per call %8.0f/s, ratio %.2f (median)\n", n,
                mean(audited), mean(raw), median(ratios));
  }
  (void)(*sink)->Close();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
