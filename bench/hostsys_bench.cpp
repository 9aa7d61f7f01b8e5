// The host-access reads that grow with the number of jails, against a plain
// read of as many small files in the same run:
//   kernel:  host::kern::Prisons and host::kern::ProcessCounts over the simulated host
//            holding N jails with two processes each (the inventory's read);
//   listing: host::jail::Host::List over the same host (the jail tools'
//            read);
//   specs:   DefinitionStore::List of N stored definitions;
//   plain:   open, read and close of N small files (the definition files
//            themselves), the floor any file-backed read stands on;
//   kernel (memory), listing (memory): the same two reads over an in-memory
//            kernel whose look-up of the next jail costs O(log N), which
//            separates the cost of the host-access code from that of the
//            simulated host (whose every call locks and stats its state
//            file, and parses it only when it changed).
// Each figure is the best of R runs (default 5), for N = 100 and N = 1000
// (or the sizes given), with the cost per item, so a cost that grows faster
// than the count shows as a rising per-item figure.
//
// Usage: hostsys_bench [-dir DIR] [-runs R] [-nosim] [N...]
// -nosim skips the two reads over the simulated host.
// DIR holds the simulated host and the stores; by default a fresh directory
// under the current one, removed afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <cerrno>
#include <string>
#include <vector>

#include "host/jail/definition_store.h"
#include "host/jail/host.h"
#include "host/kern/kern.h"
#include "linux/files.h"
#include "sim/host.h"

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) { bench::Must("hostsys_bench", ok, what); }

struct Figures {
  int n = 0;
  double kernel = 0, listing = 0, definitions = 0, plain = 0, mem_prisons = 0, counts = 0, raw_sysctl = 0,
         mem_listing = 0;
};

// An in-memory kernel with just what the two walks ask: the next live jail
// after an id, through libjail's parameter calls and the raw jail_get.
class MemoryJails : public platform::Jails {
 public:
  struct Jail {
    std::string name, path, host;
    std::vector<uint8_t> ip4;
  };
  std::map<int, Jail> jails;

  int jailparam_init(platform::jailparam* jp, const char* name) override {
    *jp = {};
    jp->jp_name = ::strdup(name);
    return 0;
  }
  int jailparam_import(platform::jailparam*, const char*) override { return fail(ENOSYS); }
  int jailparam_import_raw(platform::jailparam* jp, void* value, size_t len) override {
    FreeValue(jp);
    jp->jp_value = value;
    jp->jp_valuelen = len;
    jp->jp_flags |= platform::FB_JP_RAWVALUE;
    return 0;
  }
  int jailparam_set(platform::jailparam*, unsigned, int) override { return fail(ENOSYS); }
  int jailparam_get(platform::jailparam* jp, unsigned n, int) override {
    int32_t last;
    std::memcpy(&last, jp[0].jp_value, sizeof last);
    auto it = jails.upper_bound(last);
    if (it == jails.end()) return fail(ENOENT);
    for (unsigned i = 1; i < n; ++i) {
      std::string_view name = jp[i].jp_name;
      int32_t zero = 0;
      const void* v = &zero;
      size_t len = sizeof zero;
      std::string text;
      if (name == "name" || name == "path" || name == "host.hostname") {
        text = name == "name" ? it->second.name : name == "path" ? it->second.path : it->second.host;
        v = text.c_str();
        len = text.size() + 1;
      } else if (name == "ip4.addr") {
        v = it->second.ip4.data();
        len = it->second.ip4.size();
      } else if (name == "jid") {
        v = &it->first;
      }
      FreeValue(&jp[i]);
      jp[i].jp_value = std::malloc(std::max<size_t>(len, 1));
      std::memcpy(jp[i].jp_value, v, len);
      jp[i].jp_valuelen = len;
    }
    return it->first;
  }
  void jailparam_free(platform::jailparam* jp, unsigned n) override {
    for (unsigned i = 0; i < n; ++i) {
      std::free(jp[i].jp_name);
      jp[i].jp_name = nullptr;
      FreeValue(&jp[i]);
    }
  }
  int jail_getid(const char*) override { return fail(ENOSYS); }
  int jail_get(struct iovec* iov, unsigned n, int) override {
    int32_t last = 0;
    for (unsigned i = 0; i + 1 < n; i += 2) {
      if (std::string_view(static_cast<const char*>(iov[i].iov_base)) == "lastjid") {
        std::memcpy(&last, iov[i + 1].iov_base, sizeof last);
      }
    }
    auto it = jails.upper_bound(last);
    if (it == jails.end()) return fail(ENOENT);
    for (unsigned i = 0; i + 1 < n; i += 2) {
      std::string_view name = static_cast<const char*>(iov[i].iov_base);
      struct iovec& val = iov[i + 1];
      auto put = [&](const std::string& t) {
        if (t.size() + 1 > val.iov_len) return false;
        std::memcpy(val.iov_base, t.c_str(), t.size() + 1);
        return true;
      };
      if (name == "jid") std::memcpy(val.iov_base, &it->first, sizeof(int));
      if (name == "name" && !put(it->second.name)) return fail(ENAMETOOLONG);
      if (name == "path" && !put(it->second.path)) return fail(ENAMETOOLONG);
      if (name == "host.hostname" && !put(it->second.host)) return fail(ENAMETOOLONG);
      if (name == "ip4.addr") {
        if (it->second.ip4.size() > val.iov_len) return fail(EINVAL);
        std::memcpy(val.iov_base, it->second.ip4.data(), it->second.ip4.size());
        val.iov_len = it->second.ip4.size();
      }
    }
    return it->first;
  }
  int jail_remove(int) override { return fail(ENOSYS); }
  int jail_attach(int) override { return fail(ENOSYS); }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  static void FreeValue(platform::jailparam* jp) {
    if (!(jp->jp_flags & platform::FB_JP_RAWVALUE)) std::free(jp->jp_value);
    jp->jp_value = nullptr;
    jp->jp_valuelen = 0;
    jp->jp_flags &= ~platform::FB_JP_RAWVALUE;
  }
};

Figures measure(const std::string& dir, int n, int runs, bool sim) {
  Figures f;
  f.n = n;
  sim::Store store(dir + "/sim");
  base::Error err = store.Update([&](sim::State& s) {
    for (int i = 0; i < n; ++i) {
      sim::JailRec j;
      j.jid = s.next_jid++;
      j.name = "jail" + std::to_string(j.jid);
      j.path = "/j/" + j.name;
      j.SetParam("persist", "true");
      j.SetParam("host.hostname", j.name + ".example");
      j.SetParam("ip4.addr", "192.0.2." + std::to_string(1 + i % 250));
      s.jails.push_back(j);
      for (int p = 0; p < 2; ++p) s.procs.push_back({s.next_pid++, j.jid, false, 0, "sh"});
    }
  });
  must(err.ok(), "populating the simulated host: " + err.message());
  sim::SimJails jails(store);
  sim::SimSysctl sysctl(store);
  sim::SimMounts mounts(store);
  std::unique_ptr<platform::Files> host_files = linux::NewFiles();

  MemoryJails memory;
  base::Error read_err = store.Read([&](const sim::State& st) {
    for (const sim::JailRec& j : st.jails) {
      MemoryJails::Jail m{j.name, j.path, *j.Param("host.hostname"), {192, 0, 2, static_cast<uint8_t>(j.jid % 250)}};
      memory.jails.emplace(j.jid, std::move(m));
    }
  });
  must(read_err.ok(), "reading the simulated host");

  if (sim) f.kernel = bench::BestOf(runs, [&] {
    auto prisons = host::kern::Prisons(jails);
    auto counts = host::kern::ProcessCounts(sysctl);
    must(prisons.ok() && static_cast<int>(prisons->size()) == n, "kern::Prisons");
    must(counts.ok() && static_cast<int>(counts->size()) == n + 1, "kern::ProcessCounts");
  });

  host::jail::HostDeps deps;
  deps.jails = &jails;
  deps.mounts = &mounts;
  deps.files = host_files.get();
  host::jail::Host host(std::move(deps));
  if (sim) f.listing = bench::BestOf(runs, [&] {
    auto list = host.List();
    must(list.ok() && static_cast<int>(list->size()) == n, "Host::List");
  });

  f.mem_prisons = bench::BestOf(runs, [&] {
    auto prisons = host::kern::Prisons(memory);
    must(prisons.ok() && static_cast<int>(prisons->size()) == n, "kern::Prisons (memory)");
  });
  f.raw_sysctl = bench::BestOf(runs, [&] {
    static constexpr int kMib[] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, platform::FB_KERN_PROC_PROC};
    size_t size = 0;
    must(sysctl.sysctl(kMib, 3, nullptr, &size, nullptr, 0) == 0, "sysctl size");
    std::vector<char> buf(size + size / 4 + 16 * platform::FB_KINFO_PROC_SIZE);
    size_t len = buf.size();
    must(sysctl.sysctl(kMib, 3, buf.data(), &len, nullptr, 0) == 0, "sysctl read");
  });
  f.counts = bench::BestOf(runs, [&] {
    auto counts = host::kern::ProcessCounts(sysctl);
    must(counts.ok() && static_cast<int>(counts->size()) == n + 1, "kern::ProcessCounts");
  });
  host::jail::HostDeps mem_deps;
  mem_deps.jails = &memory;
  mem_deps.mounts = &mounts;
  mem_deps.files = host_files.get();
  host::jail::Host mem_host(std::move(mem_deps));
  f.mem_listing = bench::BestOf(runs, [&] {
    auto list = mem_host.List();
    must(list.ok() && static_cast<int>(list->size()) == n, "Host::List (memory)");
  });

  host::jail::DefinitionStore definitions(dir + "/specs", *host_files);
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    model::JailDefinition s;
    s.name = "jail" + std::to_string(i);
    s.root = "/j/" + s.name;
    s.hostname = s.name + ".example";
    s.ip4 = {"em0|192.0.2." + std::to_string(1 + i % 250)};
    s.mounts = {{"devfs", "", "/dev", false}};
    s.exec_start = {"/bin/sh", "/etc/rc"};
    must(definitions.Put(s).ok(), "DefinitionStore::Put");
    files.push_back(dir + "/specs/" + s.name + ".json");
  }
  f.definitions = bench::BestOf(runs, [&] {
    auto list = definitions.List();
    must(list.ok() && static_cast<int>(list->size()) == n, "DefinitionStore::List");
  });

  f.plain = bench::BestOf(runs, [&] {
    char buf[4096];
    size_t total = 0;
    for (const std::string& path : files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      must(fd >= 0, "open " + path);
      ssize_t got;
      while ((got = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(got);
      ::close(fd);
    }
    must(total > 0, "plain read");
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int runs = 5;
  bool sim = true;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-dir" || a == "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else if ((a == "-runs" || a == "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-nosim" || a == "--nosim") {
      sim = false;
    } else if (std::atoi(a.c_str()) > 0) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: hostsys_bench [-dir DIR] [-runs R] [-nosim] [N...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {100, 1000};
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string templ = (fs::current_path() / "hostsys-bench-XXXXXX").string();
    must(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    dir = templ;
  }

  std::vector<Figures> all;
  for (int n : sizes) {
    std::string sub = dir + "/n" + std::to_string(n);
    fs::create_directories(sub);
    all.push_back(measure(sub, n, runs, sim));
  }
  struct Row {
    const char* name;
    double Figures::*field;
  };
  const Row rows[] = {
      {"kernel: Prisons + ProcessCounts (sim)", &Figures::kernel},
      {"listing: Host::List (sim)", &Figures::listing},
      {"kernel: Prisons (memory)", &Figures::mem_prisons},
      {"kernel: ProcessCounts (sim, 2N processes)", &Figures::counts},
      {"  of which the sim's two sysctl calls", &Figures::raw_sysctl},
      {"listing: Host::List (memory)", &Figures::mem_listing},
      {"specs: DefinitionStore::List", &Figures::definitions},
      {"plain: open+read+close N files", &Figures::plain},
  };
  std::printf("%-42s", "best of runs");
  for (const Figures& f : all) std::printf("  %27s", ("N=" + std::to_string(f.n)).c_str());
  if (all.size() >= 2) std::printf("  growth");
  std::printf("\n");
  for (const Row& r : rows) {
    if (!sim && (r.field == &Figures::kernel || r.field == &Figures::listing)) continue;
    std::printf("%-42s", r.name);
    for (const Figures& f : all) std::printf("  %9.3f ms %6.2f us/item", f.*r.field, f.*r.field * 1000 / f.n);
    if (all.size() >= 2) std::printf("  %6.1fx", all.back().*r.field / all.front().*r.field);
    std::printf("\n");
  }
  if (all.size() >= 2) std::printf("(N grew %.1fx; linear cost grows as much)\n", double(all.back().n) / all.front().n);
  if (own_dir) fs::remove_all(dir);
  return 0;
}
