// The jail tools against the host calls they make, over the simulated host:
//   list, get:  "jail.list" and "jail.get" (through the tool registry) with
//               N jails running, beside the kernel adapter's List and Get
//               alone, for N = 10, 100 and 1000 (or the sizes given); the
//               per-call time should grow as N does, no faster;
//   cycle:      "jail.create", "jail.stop", "jail.start", "jail.delete" of
//               one jail, M times (default 100), beside exactly the host
//               and store calls those tools make (the store's Put, Get and
//               Delete, the kernel's List, Get, StartFromDefinition and
//               StopFromDefinition, and ReleaseMounts before each start), in the
//               same order, measured alone. The difference is the tool
//               layer's own cost: argument decoding and validation, the
//               running checks' answers, the lock, the answer's JSON;
//   mounts:     one jail whose definition has K devfs mounts, for K = 64,
//               256 (the most a definition may list) and 1024 (or the sizes
//               given with -mounts), through the kernel adapter: its start,
//               its stop, and the teardown of what it left after a removal
//               behind the agent's back. The time per mount stays flat as K
//               grows when the cost is linear in the number of mounts.
// Tool and host runs alternate in rounds so that drift of the machine hits
// both alike; each figure is the median over the rounds.
//
// Usage: jail_bench [-dir DIR] [-rounds R] [-cycles M] [-mounts K,K,...] [N...]
// DIR holds the simulated host, the jail roots and the definition store; by
// default a fresh directory under the current one, removed afterwards.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/text.h"
#include "host/jail/definition_store.h"
#include "jailsvc/kernel.h"
#include "jailsvc/register.h"
#include "jailsvc/running.h"
#include "linux/files.h"
#include "mcp/registry.h"
#include "platform/files.h"
#include "sim/host.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) { bench::Must("jail_bench", ok, what); }

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A kernel without the jail filter (FreeBSD before 15): the change
// watcher, which nothing here measures, finds it cannot watch and ends at
// once instead of reading the simulated host while it is removed.
class NoJailFilter final : public platform::Kqueue {
 public:
  int kqueue() override { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int kevent(int, const platform::kevent*, int, platform::kevent*, int, const struct timespec*) override {
    errno = EINVAL;
    return -1;
  }
};

// One simulated host with its kernel adapter, a definition store and the
// registered tools.
struct Bench {
  std::string dir;
  std::unique_ptr<platform::Files> files = linux::NewFiles();
  sim::SimHost sim;
  platform::Platform host;
  std::shared_ptr<jailsvc::HostKernel> kernel;
  host::jail::DefinitionStore store;
  std::shared_ptr<agentsvc::Runtime> rt;
  mcp::Registry registry;
  mcp::RequestContext rc = mcp::RequestContext::Background();

  explicit Bench(const std::string& d)
      : dir(d),
        sim(d + "/sim", sim::SimPrograms::JailsimFor("")),
        host(sim.Bundle(*files, base::SystemTime())),
        store(d + "/defs", *files) {
    jailsvc::HostKernelDeps deps;
    deps.host.jails = host.jails;
    deps.host.mounts = host.mounts;
    deps.host.files = host.files;
    // No aliases or in-jail commands in these definitions: no program runs.
    deps.host.run_ifconfig = [](const std::vector<std::string>&) { return host::jail::RunOutcome{}; };
    deps.host.alias_present = [](const host::jail::IfaceAlias&) -> base::Result<bool> { return false; };
    deps.host.run_jexec = [](auto, const std::string&, const std::vector<std::string>&) {
      return host::jail::RunOutcome{};
    };
    deps.host.now = [] { return Clock::now(); };
    deps.sysctl = host.sysctl;
    kernel = std::make_shared<jailsvc::HostKernel>(std::move(deps));
    agent::Identity id;
    id.agent_id = "bench/jail/1";
    id.system_id = id.host_id = "bench";
    id.hostname = "bench";
    id.service = "jail";
    rt = std::make_shared<agentsvc::Runtime>(id, nullptr, agent::DocumentClockOver(host.time.wall), base::RandomBytes);
    jailsvc::RegisterOptions opts;
    opts.platform = host;
    static NoJailFilter no_jail_filter;
    opts.platform.kqueue = &no_jail_filter;
    opts.kernel = kernel;
    opts.data_dir = d + "/defs";
    must(jailsvc::RegisterTools(*rt, registry, opts).ok(), "register");
  }

  std::string Root(const std::string& name) {
    std::string p = dir + "/roots/" + name;
    fs::create_directories(p);
    return p;
  }

  model::JailDefinition MakeDefinition(const std::string& name) {
    model::JailDefinition s;
    s.name = name;
    s.root = Root(name);
    s.hostname = name + ".example";
    s.persist = true;
    return s;
  }

  base::Result<base::json::Value> Call(const std::string& tool, const std::string& args) {
    // Parsed here, as the dispatcher parses a call's message.
    base::Result<base::json::Value> parsed = base::json::Parse(args);
    if (!parsed) return parsed.error();
    return registry.Find(tool)->Call(rc, *parsed);
  }
};

void ReadRows(Bench& b, const std::vector<int>& sizes, int rounds) {
  std::printf("%-22s %8s %12s %12s %12s %8s\n", "read", "jails", "tool ms", "host ms", "tool/host", "per jail us");
  int running = 0;
  double first_list = 0;
  for (int n : sizes) {
    for (; running < n; ++running) {
      must(b.kernel->StartFromDefinition(b.MakeDefinition("j" + std::to_string(running))).error.ok(), "start");
    }
    const std::string mid = "j" + std::to_string(n / 2);
    const std::string get_args = R"({"id":")" + mid + "\"}";
    // Enough calls per round that a round is not a single timer tick.
    const int calls = std::max(5, 2000 / n);
    std::vector<double> tl, hl, tg, hg;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) must(b.Call("jail.list", "{}").ok(), "jail.list");
      tl.push_back(MsSince(t0) / calls);
      t0 = Clock::now();
      for (int i = 0; i < calls; ++i) must(b.kernel->List().ok(), "List");
      hl.push_back(MsSince(t0) / calls);
      t0 = Clock::now();
      for (int i = 0; i < calls; ++i) must(b.Call("jail.get", get_args).ok(), "jail.get");
      tg.push_back(MsSince(t0) / calls);
      t0 = Clock::now();
      for (int i = 0; i < calls; ++i) must(b.kernel->Get(mid).ok(), "Get");
      hg.push_back(MsSince(t0) / calls);
    }
    double ml = median(tl), mhl = median(hl), mg = median(tg), mhg = median(hg);
    if (first_list == 0) first_list = ml;
    std::printf("%-22s %8d %12.3f %12.3f %12.2f %8.2f\n", "jail.list", n, ml, mhl, ml / mhl, ml * 1000 / n);
    std::printf("%-22s %8d %12.3f %12.3f %12.2f %8.2f\n", "jail.get", n, mg, mhg, mg / mhg, mg * 1000 / n);
  }
  // Leave an empty host for the cycle.
  for (int i = 0; i < running; ++i) must(b.kernel->Stop("j" + std::to_string(i)).ok(), "stop");
}

void CycleRows(Bench& b, int cycles, int rounds) {
  std::vector<double> tool, host;
  int seq = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      std::string name = "c" + std::to_string(seq++);
      std::string create = R"({"name":")" + name + R"(","root":")" + b.Root(name) + R"(","hostname":")" + name +
                           R"(.example"})";
      std::string id = R"({"id":")" + name + "\"}";
      must(b.Call("jail.create", create).ok(), "jail.create");
      must(b.Call("jail.stop", id).ok(), "jail.stop");
      must(b.Call("jail.start", id).ok(), "jail.start");
      must(b.Call("jail.delete", id).ok(), "jail.delete");
    }
    tool.push_back(MsSince(t0) / cycles);

    t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      std::string name = "c" + std::to_string(seq++);
      model::JailDefinition definition = b.MakeDefinition(name);
      // create: running check, Put, leftovers, start, look-up
      must(jailsvc::RunningName(*b.kernel, name).ok(), "List");
      must(b.store.Put(definition).ok(), "Put");
      must(b.kernel->ReleaseMounts(definition).ok(), "ReleaseMounts");
      must(b.kernel->StartFromDefinition(definition).error.ok(), "StartFromDefinition");
      must(b.kernel->Get(name).ok(), "Get");
      // stop: running check, Get, StopFromDefinition
      must(jailsvc::RunningName(*b.kernel, name).ok(), "List");
      auto got = b.store.Get(name);
      must(got.ok() && got->has_value(), "store Get");
      must(b.kernel->StopFromDefinition(**got).ok(), "StopFromDefinition");
      // start: Get, running check, leftovers, StartFromDefinition
      got = b.store.Get(name);
      must(got.ok() && got->has_value(), "store Get");
      must(jailsvc::RunsNamed(*b.kernel, name).ok(), "List");
      must(b.kernel->ReleaseMounts(**got).ok(), "ReleaseMounts");
      must(b.kernel->StartFromDefinition(**got).error.ok(), "StartFromDefinition");
      // delete: running check, Get, StopFromDefinition, Delete
      must(jailsvc::RunningName(*b.kernel, name).ok(), "List");
      got = b.store.Get(name);
      must(got.ok() && got->has_value(), "store Get");
      must(b.kernel->StopFromDefinition(**got).ok(), "StopFromDefinition");
      must(b.store.Delete(name).ok(), "Delete");
    }
    host.push_back(MsSince(t0) / cycles);
  }
  double t = median(tool), h = median(host);
  std::printf("\n%-22s %8s %12s %12s %12s\n", "cycle", "cycles", "tool ms", "host ms", "overhead");
  std::printf("%-22s %8d %12.3f %12.3f %11.1f%%\n", "create-stop-start-delete", cycles, t, h, (t - h) / h * 100);
}

void MountRows(Bench& b, const std::vector<int>& sizes) {
  std::printf("\n%-22s %8s %12s %12s\n", "mounts", "mounts", "ms", "per mount us");
  int seq = 0;
  for (int k : sizes) {
    model::JailDefinition definition = b.MakeDefinition("m" + std::to_string(seq++));
    for (int i = 0; i < k; ++i) {
      std::string target = "/m/" + std::to_string(i);
      fs::create_directories(definition.root + target);
      definition.mounts.push_back({"devfs", "", target, false});
    }
    auto row = [&](const char* what, double ms) {
      std::printf("%-22s %8d %12.1f %12.1f\n", what, k, ms, ms * 1000 / k);
    };
    auto t0 = Clock::now();
    host::jail::StartResult started = b.kernel->StartFromDefinition(definition);
    row("start", MsSince(t0));
    must(started.error.ok(), "start: " + started.error.message());
    t0 = Clock::now();
    must(b.kernel->StopFromDefinition(definition).ok(), "stop");
    row("stop", MsSince(t0));
    started = b.kernel->StartFromDefinition(definition);
    must(started.error.ok(), "start again: " + started.error.message());
    must(b.host.jails->jail_remove(started.jid) == 0, "remove");
    t0 = Clock::now();
    base::Error released = b.kernel->ReleaseMounts(definition);
    row("teardown", MsSince(t0));
    must(released.ok(), "teardown: " + released.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int rounds = 7, cycles = 100;
  std::vector<int> sizes;
  std::vector<int> mount_sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "-rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "-cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (a == "-mounts" && i + 1 < argc) {
      for (const std::string& k : base::Split(argv[++i], ",")) mount_sizes.push_back(std::atoi(k.c_str()));
    } else if (!a.empty() && a[0] != '-' && std::atoi(a.c_str()) > 0) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: jail_bench [-dir DIR] [-rounds R] [-cycles M] [-mounts K,K,...] [N...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10, 100, 1000};
  if (mount_sizes.empty()) mount_sizes = {64, 256, 1024};
  std::sort(sizes.begin(), sizes.end());
  must(rounds > 0 && cycles > 0, "rounds and cycles must be positive");
  must(std::all_of(mount_sizes.begin(), mount_sizes.end(), [](int k) { return k > 0; }),
       "mount counts must be positive");
  bool made = dir.empty();
  if (made) {
    std::string templ = (fs::current_path() / "jail_bench-XXXXXX").string();
    must(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    dir = fs::canonical(templ).string();
  }
  {
    Bench b(dir);
    ReadRows(b, sizes, rounds);
    CycleRows(b, cycles, rounds);
    MountRows(b, mount_sizes);
  }
  if (made) fs::remove_all(dir);
  return 0;
}
