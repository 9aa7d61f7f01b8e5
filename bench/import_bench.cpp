// The import tools over a Bastille tree that grows: "jail.import.list" and
// "jail.import.plan" called through their tool handlers, as the protocol
// server calls them, over a tree of N thin jails (a jail.conf, an fstab
// with one release mount and a root each) in a temporary directory, with
// jail(8)'s parser run as a child as in production (the simulated host's
// parser on Linux).
//
// Each figure is the best of R runs (default 5) for N = 100, 500 and 1000
// (or the sizes given): the list's time and its cost per jail, which stays
// flat when the list is linear in the jails, and one plan's time, which
// should not grow with N at all (a plan reads one jail).
//
// Usage: import_bench [-runs R] [N...]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/json.h"
#include "base/process.h"
#include "importer/bastille.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/import_tools.h"
#include "jailsvc/kernel.h"
#include "linux/files.h"
#include "sim/host.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) { bench::Must("import_bench", ok, what); }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string JailName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "jail%05d", i);
  return buf;
}

// A tree of n thin jails under top/jails, as Bastille lays them out.
void MakeTree(const std::string& top, int n) {
  const std::string release = top + "/releases/14.1-RELEASE";
  fs::create_directories(release);
  for (int i = 0; i < n; ++i) {
    const std::string name = JailName(i);
    const std::string dir = top + "/jails/" + name;
    fs::create_directories(dir + "/root/.bastille");
    write(dir + "/jail.conf", name + " {\n  devfs_ruleset = 4;\n  enforce_statfs = 2;\n  exec.clean;\n" +
                                  "  exec.start = '/bin/sh /etc/rc';\n  exec.stop = '/bin/sh /etc/rc.shutdown';\n" +
                                  "  host.hostname = " + name + ";\n  mount.devfs;\n  mount.fstab = " + dir +
                                  "/fstab;\n  path = " + dir + "/root;\n  securelevel = 2;\n" +
                                  "  ip4.addr = 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                                  ";\n}\n");
    write(dir + "/fstab", release + " " + dir + "/root/.bastille nullfs ro 0 0\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-runs" || a == "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {100, 500, 1000};

  const std::string work = fs::absolute("import-bench-" + std::to_string(::getpid())).string();
  fs::create_directories(work);
  // The simulated host as the agent's entry point makes it.
  std::unique_ptr<platform::Files> files = linux::NewFiles();
  sim::SimHost sim_host(work + "/sim", sim::SimPrograms::JailsimFor(""));
  const platform::Platform host = sim_host.Bundle(*files, base::SystemTime());
  agentsvc::Runtime rt(agent::Identity{}, nullptr, agent::DocumentClockOver(host.time.wall), base::RandomBytes);
  auto kernel = std::make_shared<jailsvc::HostKernel>(jailsvc::HostKernelDeps::Over(host));
  auto store = std::make_shared<jailsvc::HostDefinitionStore>(work + "/store", *files);

  std::printf("%-8s %14s %14s %14s\n", "jails", "list (ms)", "per jail (us)", "plan (ms)");
  double first_list = 0, first_plan = 0, last_list = 0, last_plan = 0;
  for (int n : sizes) {
    const std::string top = work + "/tree-" + std::to_string(n) + "/bastille";
    MakeTree(top, n);
    jailsvc::ImportSources sources = {
        {"bastille", std::make_shared<importer::Bastille>(importer::Bastille::Host(
                         *host.files,
                         [&host](const std::string& program, const std::vector<std::string>& args) {
                           return jailsvc::RunBoundedParser(*host.programs, host.time.steady, base::RunProcess,
                                                            program, args);
                         },
                         top + "/jails"))}};
    auto shared = std::make_shared<const jailsvc::ImportSources>(std::move(sources));
    auto list = jailsvc::JailImportListHandler(shared, rt);
    auto plan = jailsvc::JailImportPlanHandler(shared, kernel, store, jailsvc::HostStat, rt);
    const std::string plan_args = R"({"source":"bastille","name":")" + JailName(n / 2) + R"("})";
    double list_ms = bench::BestOf(runs, [&] {
      auto r = list(base::json::Parse(R"({"source":"bastille"})").value());
      must(r.ok() && r->Find("jails")->items().size() == static_cast<size_t>(n), "list");
    });
    double plan_ms = bench::BestOf(runs, [&] {
      auto r = plan(base::json::Parse(plan_args).value());
      must(r.ok(), r.ok() ? "" : r.error().message());
      must(r->Find("viable")->as_bool(), "plan not viable");
    });
    std::printf("%-8d %14.2f %14.2f %14.2f\n", n, list_ms, list_ms * 1000 / n, plan_ms);
    if (first_list == 0) {
      first_list = list_ms;
      first_plan = plan_ms;
    }
    last_list = list_ms;
    last_plan = plan_ms;
  }
  if (sizes.size() > 1) {
    std::printf("growth from %d to %d jails (%.1fx): list %.1fx, plan %.1fx\n", sizes.front(), sizes.back(),
                static_cast<double>(sizes.back()) / sizes.front(), last_list / first_list, last_plan / first_plan);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
