// The merged inventory's snapshot and answer, as "jail.state" makes them,
// over a simulated host of N jails: each running with two processes, with a
// root holding bin/freebsd-version, its own ZFS dataset mounted at that root
// and a stored definition; half of them also defined in /etc/jail.conf's
// stand-in (or, with -split, each in a file of its own in jail.conf.d), which
// jail(8)'s parser of the simulated host exports.
//
// For each N it prints the time per call (best and mean of R calls), the
// time per jail, the processor time per call (mean; this process's threads
// and the parser runs it waited for, less the thread sampler's own), the
// peak number of threads of the process during the calls (sampled every
// half millisecond) and the peak resident memory so far. Linear cost shows
// as a flat per-jail column; the processor time moves far less than the
// wall-clock time with the machine's load.
//
// Usage: state_bench [-dir DIR] [-runs R] [-phases] [-split] [N...]
// N defaults to 10 100 1000. -phases adds, per N, the time of each step of
// one snapshot; -split gives each jail.conf jail a file of its own.
// DIR holds the simulated host, the roots and the stores; by default a fresh
// directory under the current one, removed afterwards.
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/jail/definition_store.h"
#include "host/kern/kern.h"
#include "host/zfs/zfs.h"
#include "inventory/host_roots.h"
#include "inventory/sources.h"
#include "jailsvc/read_only.h"
#include "jailsvc/state_tool.h"
#include "linux/files.h"
#include "platform/mount.h"
#include "sim/host.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) { bench::Must("state_bench", ok, what); }

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
  }
  return -1;
}

// Samples the process's thread count while a run lasts.
class ThreadPeak {
 public:
  ThreadPeak() : thread_([this] {
      while (!stop_) {
        long n = StatusField("Threads:") - 1;  // not counting the sampler
        peak_ = std::max(peak_.load(), n);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }) {}
  ~ThreadPeak() { Stop(); }
  // The processor time the sampler has used, in milliseconds.
  double CpuMs() {
    clockid_t clock;
    struct timespec ts {};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  }
  long Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The processor time of this process and of the children it waited for.
double ProcessCpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    ms += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

struct KernelOverSim : inventory::KernelReader {
  explicit KernelOverSim(const platform::Platform& p) : platform(p) {}
  const platform::Platform& platform;
  base::Result<std::vector<model::KernelJail>> Prisons() override { return host::kern::Prisons(*platform.jails); }
  base::Result<inventory::ProcessCountMap> ProcessCounts() override {
    return host::kern::ProcessCounts(*platform.sysctl);
  }
};

struct StoreLister : inventory::DefinitionLister {
  StoreLister(std::string dir, platform::Files& files) : store(std::move(dir), files) {}
  host::jail::DefinitionStore store;
  base::Result<std::vector<model::JailDefinition>> List() override { return store.List(); }
};

// The simulated host over `dir` as the agent's entry point makes it.
struct BenchHost {
  explicit BenchHost(const std::string& dir)
      : files(linux::NewFiles()),
        sim(dir, sim::SimPrograms::JailsimFor("")),
        platform(sim.Bundle(*files, base::SystemTime())),
        datasets(*platform.zfs) {}
  std::unique_ptr<platform::Files> files;
  sim::SimHost sim;
  platform::Platform platform;
  host::zfs::Lister datasets;

  // The inventory's sources as the tool makes them for one call.
  inventory::Sources Sources(const std::string& definitions) {
    platform::Programs* programs = platform.programs;
    return inventory::Defaults(
        [programs, steady = platform.time.steady](const std::string& program, const std::vector<std::string>& args) {
          return jailsvc::RunReadOnly(*programs, steady, program, args);
        },
        std::make_shared<KernelOverSim>(platform), Roots(), std::make_shared<StoreLister>(definitions, *files));
  }
  std::shared_ptr<inventory::HostRoots> Roots() {
    return std::make_shared<inventory::HostRoots>(host::rootfs::Deps::Over(*platform.files, *platform.mounts, datasets),
                                              [this] { return datasets.ListDatasets(""); });
  }
};

void populate(sim::Store& store, const std::string& dir, int n, bool split) {
  fs::remove_all(dir + "/roots");
  fs::remove_all(dir + "/specs");
  fs::remove_all(dir + "/jail.conf.d");
  fs::create_directories(dir + "/jail.conf.d");
  const std::unique_ptr<platform::Files> files = linux::NewFiles();
  StoreLister definitions(dir + "/specs", *files);
  std::string conf;
  base::Error err = store.UpdateAll([&](sim::State& s, sim::MountTable& mounts, std::vector<sim::FailureRec>&) {
    s.jails.clear();
    s.procs.clear();
    mounts.Clear();
    s.datasets.clear();
    s.datasets.push_back({"zroot", "filesystem", uint64_t(1) << 30, uint64_t(1) << 34, "/zroot"});
    s.datasets.push_back({"zroot/jails", "filesystem", uint64_t(1) << 29, uint64_t(1) << 34, "/zroot/jails"});
    for (int i = 0; i < n; ++i) {
      std::string name = "jail" + std::to_string(i);
      std::string root = dir + "/roots/" + name;
      fs::create_directories(root + "/bin");
      std::ofstream(root + "/bin/freebsd-version") << "#!/bin/sh\nUSERLAND_VERSION=\"14.2-RELEASE-p1\"\n";
      std::string dataset = "zroot/jails/" + name;
      s.datasets.push_back({dataset, "filesystem", uint64_t(1000000 + i), uint64_t(1) << 34, root});
      mounts.Mount(s.hostuuid, "zfs", dataset, root, false);
      sim::JailRec j;
      j.jid = s.next_jid++;
      j.name = name;
      j.path = root;
      j.SetParam("persist", "true");
      j.SetParam("host.hostname", name + ".example");
      s.jails.push_back(j);
      for (int p = 0; p < 2; ++p) s.procs.push_back({s.next_pid++, j.jid, false, 0, "sh"});
      model::JailDefinition definition;
      definition.name = name;
      definition.root = root;
      definition.hostname = name + ".example";
      must(definitions.store.Put(definition).ok(), "storing " + name);
      if (i % 2 == 1) {
        std::string block = name + " {\n  path = \"" + root + "\";\n  host.hostname = \"" + name +
                            ".example\";\n  exec.start = \"/bin/sh /etc/rc\";\n  persist;\n}\n";
        if (split) {
          std::ofstream(dir + "/jail.conf.d/" + name + ".conf") << block;
        } else {
          conf += block;
        }
      }
    }
  });
  must(err.ok(), "populating the simulated host: " + err.message());
  std::ofstream(dir + "/jail.conf") << conf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int runs = 10;
  bool phases = false;
  bool split = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "-split") {
      split = true;
    } else if (a == "-phases") {
      phases = true;
    } else if (a == "-runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {10, 100, 1000};
  bool own_dir = dir.empty();
  if (own_dir) {
    char templ[] = "state-bench-XXXXXX";
    must(::mkdtemp(templ) != nullptr, "mkdtemp");
    dir = fs::absolute(templ).string();
  }
  BenchHost host(dir + "/sim");

  std::printf("%6s %10s %10s %12s %8s %8s %10s\n", "jails", "best ms", "mean ms", "us per jail", "cpu ms", "threads",
              "peak MiB");
  for (int n : sizes) {
    populate(host.sim.store(), dir, n, split);
    double best = 1e300, total = 0, cpu = 0;
    ThreadPeak threads;
    for (int r = 0; r < runs; ++r) {
      double cpu_start = ProcessCpuMs() - threads.CpuMs();
      auto start = Clock::now();
      // As the tool does: fresh sources, so nothing is carried between calls.
      inventory::Sources src = host.Sources(dir + "/specs");
      src.jail_conf = dir + "/jail.conf";
      src.jail_conf_dir = dir + "/jail.conf.d";
      src.is_root = [] { return true; };
      inventory::Inventory inv = src.Snapshot();
      base::json::Value items = base::json::Value::Array();
      for (const inventory::Jail& j : inv.items) items.Push(inventory::ToJson(j));
      std::string answer = base::json::Write(items);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      cpu += ProcessCpuMs() - threads.CpuMs() - cpu_start;
      best = std::min(best, ms);
      total += ms;
      must(static_cast<int>(inv.items.size()) == n, "items: " + std::to_string(inv.items.size()));
      must(inv.problems.empty(), "problems: " + (inv.problems.empty() ? "" : inv.problems[0].detail));
      for (const inventory::Jail& j : inv.items) {
        must(j.userland == "14.2-RELEASE-p1" && j.disk_used_bytes.has_value(),
             j.name + ": " + j.userland_unknown + " / " + j.disk_unknown);
      }
    }
    long peak_threads = threads.Stop();
    std::printf("%6d %10.2f %10.2f %12.1f %8.1f %8ld %10.1f\n", n, best, total / runs, 1000 * best / n, cpu / runs,
                peak_threads, StatusField("VmHWM:") / 1024.0);
    if (phases) {
      inventory::Sources src = host.Sources(dir + "/specs");
      src.jail_conf = dir + "/jail.conf";
      src.jail_conf_dir = dir + "/jail.conf.d";
      std::vector<inventory::Definition> defs;
      std::vector<inventory::Problem> problems;
      auto t0 = Clock::now();
      src.AgentDefinitions(defs, problems);
      auto t1 = Clock::now();
      src.JailConfDefinitions(defs, problems);
      auto t2 = Clock::now();
      auto prisons = src.kernel->Prisons();
      auto t3 = Clock::now();
      auto counts = src.kernel->ProcessCounts();
      auto t4 = Clock::now();
      inventory::Inventory inv = inventory::Merge(defs, *prisons, *counts, problems);
      auto t5 = Clock::now();
      inventory::DescribeRoots(inv.items, src.roots, inventory::kRootReadLimit);
      auto t6 = Clock::now();
      auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      std::printf("       store %.1f, jail.conf %.1f, prisons %.1f, counts %.1f, merge %.1f, roots %.1f ms\n",
                  ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t4, t5), ms(t5, t6));
      // The root reads one after another on this thread, each kind alone,
      // and the simulated host's own statfs of each root, which separates
      // the reader's cost from the simulation's.
      auto z0 = Clock::now();
      must(host.datasets.ListDatasets("").ok(), "listing the datasets");
      auto z1 = Clock::now();
      std::shared_ptr<inventory::HostRoots> owned_roots = host.Roots();
      const inventory::HostRoots& roots = *owned_roots;
      must(roots.DiskUsed(inv.items.front().path).ok(), "disk use");  // its one dataset listing
      platform::Mounts& mounts = *host.platform.mounts;
      auto u0 = Clock::now();
      for (const inventory::Jail& j : inv.items) must(roots.Userland(j.path).ok(), "userland of " + j.path);
      auto u1 = Clock::now();
      for (const inventory::Jail& j : inv.items) must(roots.DiskUsed(j.path).ok(), "disk use of " + j.path);
      auto u2 = Clock::now();
      for (const inventory::Jail& j : inv.items) {
        platform::StatFs sfs;
        must(mounts.statfs(j.path.c_str(), &sfs) == 0, "statfs of " + j.path);
      }
      auto u3 = Clock::now();
      std::printf("       dataset listing %.1f ms; roots one at a time: userland %.1f, disk use %.1f (of which "
                  "the sim's statfs %.1f) ms\n",
                  ms(z0, z1), ms(u0, u1), ms(u1, u2), ms(u2, u3));
    }
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}
