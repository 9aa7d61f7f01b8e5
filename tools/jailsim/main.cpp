// jailsim: the control command of the simulated FreeBSD host. Tests and
// demos use it to change the host "by other means" while the agent runs
// (jails, processes, datasets, mounts, interfaces, armed failures), to print
// the state, and, as `jailsim exec-as PROGRAM`, to act as the FreeBSD
// programs the agent runs (see src/platform/programs.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "sim/host.h"
#include "sim/kernel.h"
#include "sim/programs_sim.h"

namespace sim = tarnwick::sim;
namespace platform = tarnwick::platform;

namespace {

constexpr const char* kUsage = R"(usage: jailsim [--dir DIR] COMMAND [ARG...]

The state directory is DIR, else $JAILSIM_DIR, else /var/lib/jailsim.

  show                                  print the state
  create NAME PATH [PARAM[=VALUE]...]   create a jail (persistent unless nopersist is given)
  set JAIL PARAM[=VALUE]...             change a running jail (JAIL: name or jail id)
  remove JAIL                           remove a jail; its processes are killed
  hold JAIL | release JAIL              keep a jail dying once removed / let it go
  proc add JAIL COMMAND...              add a process to a jail; prints its pid
  proc remove PID                       end a process added with proc add
  zfs add NAME [type=filesystem|volume|snapshot] [used=N] [avail=N] [mountpoint=PATH]
  zfs remove NAME
  mount add TYPE FROM ON [ro]           record a mount; prints its fsid as N:N
  mount busy FSID on|off                make unforced unmounts of it fail with EBUSY
  iface add NAME | iface remove NAME    add or remove a network interface (addresses:
                                        exec-as /sbin/ifconfig IFACE inet ADDR/32 alias)
  host procs N | host uuid UUID | host jailed 0|1
  host jail-events on|off               whether the kernel has the jail note filter
                                        (off: registering it fails with EINVAL, as
                                        on FreeBSD 13 and 14)
  grow COUNT TIMES                      each of the next TIMES reads of the process
                                        table finds COUNT more processes than the size
                                        query before it
  fail CALL ERRNO [once|always|nth N]   make a call fail (CALL or CALL:ARGUMENT; programs
                                        by path, as /usr/sbin/jexec)
  clear-failures                        disarm every failure
  reset                                 start again from a new, empty host (the
                                        host UUID stays)
  exec-as PROGRAM [ARG...]              act as /sbin/ifconfig, /usr/sbin/jexec,
                                        /usr/sbin/jail or /sbin/sysctl
)";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

int Fail(const std::string& text) {
  std::cerr << "jailsim: " << text << "\n";
  return 1;
}

// Accepts only plain decimal digits, so signs, spaces and the empty string are rejected, while
// leading zeros are allowed ("007" gives 7). The 19-digit cap keeps every accepted value below
// 2^64, so strtoull cannot overflow.
bool ParseU64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) {
    return false;
  }
  out = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

// Builds on ParseU64, so negative numbers are never accepted. Anything above INT_MAX is refused:
// "2147483647" parses, "2147483648" does not.
bool ParseInt(const std::string& s, int& out) {
  uint64_t v = 0;
  if (!ParseU64(s, v) || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Copied into a std::string because the failure paths below print this text right after a jail
// call has returned an error.
std::string Errmsg() { return platform::jail_errmsg; }

// Applies name=value parameters through libjail's calls, as jail(8) would.
int SetParams(sim::SimJails& jails, std::vector<std::pair<std::string, std::string>> params,
              int flags) {
  // jp has room for every parameter, but only the first `made` entries have been initialised.
  // Cleanup frees just those entries, so it can run after a failure partway through the list.
  std::vector<platform::jailparam> jp(params.size());
  unsigned made = 0;
  auto cleanup = [&] { jails.jailparam_free(jp.data(), made); };
  for (const auto& [k, v] : params) {
    // If init fails, `made` is not advanced, so cleanup does not free the slot that was never set
    // up.
    if (jails.jailparam_init(&jp[made], k.c_str()) != 0) {
      cleanup();
      return Fail(Errmsg());
    }
    // The count goes up before the import, so a failing import still frees this slot, which init
    // has already filled.
    ++made;
    if (jails.jailparam_import(&jp[made - 1], v.c_str()) != 0) {
      cleanup();
      return Fail(Errmsg());
    }
  }
  // jailparam_set returns the jail id, or a negative number on failure. Its parameters are freed
  // on both paths, and on success the id is printed as the command's only output.
  int jid = jails.jailparam_set(jp.data(), made, flags);
  cleanup();
  if (jid < 0) return Fail(Errmsg());
  std::cout << jid << "\n";
  return 0;
}

// A bare word becomes a true flag: "persist" gives {"persist","true"}. Only the first '=' splits,
// so "a=b=c" gives {"a","b=c"} and "x=" gives an empty value.
std::pair<std::string, std::string> SplitParam(const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) return {arg, "true"};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Processes are listed under their jail, so a process whose jid matches no listed jail is not
// printed. A failure stored with skip 2 prints as "nth 3", the reverse of ArmFailure's skip = nth
// - 1.
void Show(const sim::State& s, const sim::MountTable& mounts, const std::vector<sim::FailureRec>& failures) {
  std::cout << "host procs=" << s.host_procs << " jailed=" << s.jailed << " uuid=" << s.hostuuid
            << " next_jid=" << s.next_jid << " jail-events=" << (s.jail_events ? "on" : "off") << "\n";
  if (s.grow_times > 0) {
    std::cout << "grow " << s.grow_by << " x" << s.grow_times << "\n";
  }
  for (const sim::JailRec& j : s.jails) {
    std::cout << "jail " << j.jid << " " << j.name << " path=" << j.path;
    for (const auto& [k, v] : j.params) std::cout << " " << k << "=" << tarnwick::base::Quote(v);
    if (j.dying) std::cout << " [dying]";
    if (j.hold) std::cout << " [held]";
    std::cout << "\n";
    for (const sim::ProcRec& p : s.procs) {
      if (p.jid != j.jid) continue;
      std::cout << "  proc " << p.pid << (p.real ? " (real) " : " ") << p.cmd << "\n";
    }
  }
  for (const sim::MountRec& m : mounts.List()) {
    std::cout << "mount " << m.fsid0 << ":" << m.fsid1 << " " << m.type << " " << m.from << " on "
              << m.on << (m.rdonly ? " [ro]" : "") << (m.busy ? " [busy]" : "") << "\n";
  }
  for (const sim::DatasetRec& d : s.datasets) {
    std::cout << "zfs " << d.name << " " << d.type << " used=" << d.used << " avail=" << d.avail
              << (d.mountpoint.empty() ? "" : " mountpoint=" + d.mountpoint) << "\n";
  }
  for (const std::string& i : s.ifaces) {
    std::cout << "iface " << i;
    for (const sim::AddrRec& a : s.addrs) {
      if (a.iface == i) std::cout << " " << a.family << " " << a.addr;
    }
    std::cout << "\n";
  }
  for (const sim::FailureRec& f : failures) {
    std::cout << "fail " << f.call << " " << sim::ErrnoName(f.err)
              << (f.always ? " always" : f.skip > 0 ? " nth " + std::to_string(f.skip + 1) : " once")
              << "\n";
  }
}

// Runs `fn` on the state; a failing store is reported.
int Change(sim::Store& store, const std::function<std::string(sim::State&)>& fn) {
  std::string err;
  // fn signals success by returning an empty string. A store error is reported first; a message
  // from fn is reported only when the store itself succeeded.
  tarnwick::base::Error e = store.Update([&](sim::State& s) { err = fn(s); });
  if (e) return Fail(e.message());
  if (!err.empty()) return Fail(err);
  return 0;
}

// Runs `fn` on the state and the mount table in one change.
int ChangeAll(sim::Store& store, const std::function<std::string(sim::State&, sim::MountTable&)>& fn) {
  std::string err;
  // Only the state and the mount table reach fn; the failure list passed by UpdateAll is ignored.
  tarnwick::base::Error e = store.UpdateAll(
      [&](sim::State& s, sim::MountTable& m, std::vector<sim::FailureRec>&) { err = fn(s, m); });
  if (e) return Fail(e.message());
  if (!err.empty()) return Fail(err);
  return 0;
}

// Runs `fn` on the armed failures.
int ChangeFailures(sim::Store& store, const std::function<void(std::vector<sim::FailureRec>&)>& fn) {
  tarnwick::base::Error e = store.UpdateFailures(fn);
  return e ? Fail(e.message()) : 0;
}

sim::JailRec* AnyJail(sim::State& s, const std::string& id) {
  // Running jails are tried first. Next, a numeric id is looked up only as a jid, never as a name.
  // Only a non-numeric id reaches the name search over every jail, dying ones included.
  if (sim::JailRec* j = sim::FindRunning(s, id)) return j;
  int jid = 0;
  if (ParseInt(id, jid)) return s.ByJid(jid);
  sim::JailRec* found = nullptr;
  for (sim::JailRec& j : s.jails) {
    // There is no break, so with several jails of the same name the one latest in s.jails is
    // returned.
    if (j.name == id) found = &j;
  }
  return found;
}

bool ParseFsid(const std::string& text, int32_t& a, int32_t& b) {
  // Anything after the second number is ignored, so "1:2x" parses as 1 and 2; negative parts such
  // as "3:-1" are accepted.
  return std::sscanf(text.c_str(), "%d:%d", &a, &b) == 2;
}

using Args = std::vector<std::string>;

int ShowState(sim::Store& store, const Args&) {
  // UpdateAll is used here only to read the state, mounts and failures together; Show changes none
  // of them.
  tarnwick::base::Error e = store.UpdateAll(
      [](sim::State& s, sim::MountTable& m, std::vector<sim::FailureRec>& f) { Show(s, m, f); });
  return e ? Fail(e.message()) : 0;
}

int CreateJail(sim::Store& store, const Args& a) {
  sim::SimJails jails(store);
  // a[1] is the name and a[2] the path; the remaining words follow as parameters in command-line
  // order.
  std::vector<std::pair<std::string, std::string>> params = {{"name", a[1]}, {"path", a[2]}};
  bool persist_given = false;
  for (size_t i = 3; i < a.size(); ++i) {
    auto p = SplitParam(a[i]);
    if (p.first == "persist" || p.first == "nopersist") persist_given = true;
    params.push_back(p);
  }
  // Persistence is added unless the caller chose it. For example, "create web /j/web
  // host.hostname=web" sends name, path, host.hostname and then persist=true.
  if (!persist_given) params.emplace_back("persist", "true");
  return SetParams(jails, params, platform::FB_JAIL_CREATE);
}

int SetJail(sim::Store& store, const Args& a) {
  sim::SimJails jails(store);
  int jid = 0;
  // A numeric first word selects the jail by jid, anything else by name: "set 3 ..." sends jid=3,
  // "set web ..." sends name=web.
  std::vector<std::pair<std::string, std::string>> params = {{ParseInt(a[1], jid) ? "jid" : "name", a[1]}};
  for (size_t i = 2; i < a.size(); ++i) params.push_back(SplitParam(a[i]));
  return SetParams(jails, params, platform::FB_JAIL_UPDATE);
}

int RemoveJail(sim::Store& store, const Args& a) {
  sim::SimJails jails(store);
  int jid = jails.jail_getid(a[1].c_str());
  // Resolving the jail reports failure through the jail error text, while removal reports through
  // errno.
  if (jid < 0) return Fail(Errmsg());
  if (jails.jail_remove(jid) != 0) return Fail("jail_remove: " + std::string(std::strerror(errno)));
  return 0;
}

// hold and release.
int HoldJail(sim::Store& store, const Args& a) {
  // The same function serves hold and release, and a[0] picks which. AnyJail is used so that a
  // removed, dying jail can still be held or released.
  return Change(store, [&](sim::State& s) -> std::string {
    sim::JailRec* j = AnyJail(s, a[1]);
    if (!j) return "no jail " + a[1];
    j->hold = a[0] == "hold";
    return "";
  });
}

int AddProc(sim::Store& store, const Args& a) {
  int pid = 0;
  int rc = Change(store, [&](sim::State& s) -> std::string {
    // Only running jails accept processes; a dying jail is rejected here.
    sim::JailRec* j = sim::FindRunning(s, a[2]);
    if (!j) return "no running jail " + a[2];
    std::string line;
    // The command words are joined with single spaces: "proc add web sleep 60" records "sleep 60".
    for (size_t i = 3; i < a.size(); ++i) line += (i > 3 ? " " : "") + a[i];
    // Post-increment hands out the current next_pid and moves the counter on. The pid is printed
    // only after the store update succeeds.
    pid = s.next_pid++;
    sim::Attach(s, *j, pid, false, line);
    return "";
  });
  if (rc == 0) std::cout << pid << "\n";
  return rc;
}

int RemoveProc(sim::Store& store, const Args& a) {
  int pid = 0;
  if (!ParseInt(a[2], pid)) return Usage();
  return Change(store, [&](sim::State& s) -> std::string {
    size_t before = s.procs.size();
    // Only processes added by this command (real false) are removed. A pid belonging to a real
    // process therefore reports "no process".
    std::erase_if(s.procs, [pid](const sim::ProcRec& p) { return p.pid == pid && !p.real; });
    if (s.procs.size() == before) return "no process " + a[2] + " added with proc add";
    sim::Reap(s);
    return "";
  });
}

int AddDataset(sim::Store& store, const Args& a) {
  sim::DatasetRec d;
  d.name = a[2];
  d.type = "filesystem";
  for (size_t i = 3; i < a.size(); ++i) {
    // Every property is checked before the store is touched. The empty branches exist only for the
    // parse done in their condition, and a value that fails to parse falls through to the error.
    auto [k, v] = SplitParam(a[i]);
    if (k == "type" && (v == "filesystem" || v == "volume" || v == "snapshot")) {
      d.type = v;
    } else if (k == "used" && ParseU64(v, d.used)) {
    } else if (k == "avail" && ParseU64(v, d.avail)) {
    } else if (k == "mountpoint" && !v.empty() && v[0] == '/') {
      d.mountpoint = tarnwick::base::Clean(v);
    } else {
      return Fail("bad dataset property " + a[i]);
    }
  }
  bool snap = d.name.find('@') != std::string::npos;
  // A name must contain '@' exactly when the type is snapshot, and may contain no whitespace.
  if (d.name.empty() || snap != (d.type == "snapshot") || d.name.find_first_of(" \t\n") != std::string::npos) {
    return Fail("bad dataset name " + d.name + " for a " + d.type);
  }
  // Volumes and snapshots never keep a mountpoint, so only a filesystem gets a mount below.
  if (d.type != "filesystem") d.mountpoint.clear();
  return ChangeAll(store, [&](sim::State& s, sim::MountTable& mounts) -> std::string {
    // For "tank/a@s1" the parent is "tank/a"; for "tank/a" it is "tank". A top-level name has no
    // '/', so it needs no parent: has_parent starts true for it.
    std::string parent = d.name.substr(0, snap ? d.name.find('@') : d.name.rfind('/'));
    bool has_parent = !snap && d.name.find('/') == std::string::npos;
    for (const sim::DatasetRec& o : s.datasets) {
      if (o.name == d.name) return "dataset " + d.name + " exists";
      // A snapshot cannot serve as a parent. Duplicate names are rejected in the same pass.
      if (o.name == parent && o.type != "snapshot") has_parent = true;
    }
    if (!has_parent) return "parent of " + d.name + " does not exist";
    s.datasets.push_back(d);
    if (!d.mountpoint.empty()) {
      // A mounted file system: statfs of its mount point finds it.
      char buf[PATH_MAX];
      // If the mount point exists, realpath resolves symlinks in it; otherwise the cleaned path is
      // recorded as given.
      std::string on = ::realpath(d.mountpoint.c_str(), buf) ? std::string(buf) : d.mountpoint;
      mounts.Mount(s.hostuuid, "zfs", d.name, on, false);
    }
    return "";
  });
}

int RemoveDataset(sim::Store& store, const Args& a) {
  return ChangeAll(store, [&](sim::State& s, sim::MountTable& mounts) -> std::string {
    size_t before = s.datasets.size();
    // Only the exact name is removed; child datasets and snapshots of it stay.
    std::erase_if(s.datasets, [&](const sim::DatasetRec& d) { return d.name == a[2]; });
    if (s.datasets.size() == before) return "no dataset " + a[2];
    for (const sim::MountRec& m : mounts.List()) {
      // Any zfs mount whose source is the removed dataset is dropped as well.
      if (m.type == "zfs" && m.from == a[2]) mounts.Unmount(m.fsid0, m.fsid1);
    }
    return "";
  });
}

int AddMount(sim::Store& store, const Args& a) {
  // A sixth word is allowed only as "ro"; anything else there is a usage error.
  bool rdonly = a.size() == 6;
  if (rdonly && a[5] != "ro") return Usage();
  char buf[PATH_MAX];
  // The mount point must already exist; realpath's errno text is reported otherwise. The type and
  // source are not checked.
  if (!::realpath(a[4].c_str(), buf)) return Fail(a[4] + ": " + std::strerror(errno));
  std::string on = buf;
  sim::MountRec m;
  tarnwick::base::Error e = store.UpdateMounts([&](const sim::State& s, sim::MountTable& mounts) {
    m = mounts.Mount(s.hostuuid, a[2], a[3], on, rdonly);
  });
  int rc = e ? Fail(e.message()) : 0;
  if (rc == 0) std::cout << m.fsid0 << ":" << m.fsid1 << "\n";
  return rc;
}

int SetMountBusy(sim::Store& store, const Args& a) {
  int32_t f0 = 0;
  int32_t f1 = 0;
  // Both words are validated before the store is opened, so a malformed command never touches the
  // state.
  if ((a[3] != "on" && a[3] != "off") || !ParseFsid(a[2], f0, f1)) return Usage();
  bool found = false;
  tarnwick::base::Error e = store.UpdateMounts([&](const sim::State&, sim::MountTable& mounts) {
    found = mounts.SetBusy(f0, f1, a[3] == "on");
  });
  if (e) return Fail(e.message());
  // A store error is reported before a missing fsid is.
  return found ? 0 : Fail("no mount " + a[2]);
}

int AddIface(sim::Store& store, const Args& a) {
  return Change(store, [&](sim::State& s) -> std::string {
    // Interface names must be unique; adding an existing one fails.
    if (std::find(s.ifaces.begin(), s.ifaces.end(), a[2]) != s.ifaces.end()) return "interface " + a[2] + " exists";
    s.ifaces.push_back(a[2]);
    return "";
  });
}

int RemoveIface(sim::Store& store, const Args& a) {
  return Change(store, [&](sim::State& s) -> std::string {
    if (std::find(s.ifaces.begin(), s.ifaces.end(), a[2]) == s.ifaces.end()) return "no interface " + a[2];
    std::erase(s.ifaces, a[2]);
    // Addresses assigned to the removed interface go with it.
    std::erase_if(s.addrs, [&](const sim::AddrRec& r) { return r.iface == a[2]; });
    return "";
  });
}

int SetHostProcs(sim::Store& store, const Args& a) {
  int v = 0;
  if (!ParseInt(a[2], v)) return Usage();
  // ParseInt allows only values from 0 to INT_MAX.
  return Change(store, [&](sim::State& s) { s.host_procs = v; return std::string(); });
}

int SetHostJailed(sim::Store& store, const Args& a) {
  if (a[2] != "0" && a[2] != "1") return Usage();
  return Change(store, [&](sim::State& s) { s.jailed = a[2] == "1"; return std::string(); });
}

int SetJailEvents(sim::Store& store, const Args& a) {
  if (a[2] != "on" && a[2] != "off") return Usage();
  return Change(store, [&](sim::State& s) { s.jail_events = a[2] == "on"; return std::string(); });
}

int SetHostUuid(sim::Store& store, const Args& a) {
  // Any string is accepted as the UUID, without checks.
  return Change(store, [&](sim::State& s) { s.hostuuid = a[2]; return std::string(); });
}

int Grow(sim::Store& store, const Args& a) {
  int by = 0;
  int times = 0;
  // a[1] is the count and a[2] the number of reads: "grow 5 2" makes the next two reads each find
  // five more processes.
  if (!ParseInt(a[1], by) || !ParseInt(a[2], times)) return Usage();
  return Change(store, [&](sim::State& s) {
    s.grow_by = by;
    s.grow_times = times;
    return std::string();
  });
}

// Four forms are accepted: three words (once), "once", "always", or "nth N" with N at least 1.
// Each call appends, so arming the same call twice keeps both entries.
int ArmFailure(sim::Store& store, const Args& a) {
  size_t n = a.size();
  sim::FailureRec f;
  f.call = a[1];
  f.err = sim::ErrnoFromName(a[2]);
  // An errno name that ErrnoFromName does not know comes back as 0 and is rejected before the mode
  // is read.
  if (f.err == 0) return Fail("unknown errno " + a[2]);
  if (n == 4 && a[3] == "always") {
    f.always = true;
  } else if (n == 5 && a[3] == "nth") {
    int nth = 0;
    if (!ParseInt(a[4], nth) || nth < 1) return Usage();
    // "nth 1" stores skip 0, which is the same as once, and Show prints it as once.
    f.skip = nth - 1;
  } else if (!(n == 3 || (n == 4 && a[3] == "once"))) {
    return Usage();
  }
  return ChangeFailures(store, [&](std::vector<sim::FailureRec>& armed) { armed.push_back(f); });
}

int ClearFailures(sim::Store& store, const Args&) {
  return ChangeFailures(store, [](std::vector<sim::FailureRec>& armed) { armed.clear(); });
}

int Reset(sim::Store& store, const Args&) {
  tarnwick::base::Error e =
      store.UpdateAll([](sim::State& s, sim::MountTable& mounts, std::vector<sim::FailureRec>& armed) {
        // The state, mounts and armed failures are all replaced within one update.
        s = sim::Rebooted(s);
        mounts.Clear();
        armed.clear();
      });
  return e ? Fail(e.message()) : 0;
}

int ExecAs(sim::Store& store, const Args& a) {
  const std::string& prog = a[1];
  std::vector<std::string> args(a.begin() + 2, a.end());
  sim::ProgramOutput out;
  // The program is chosen by exact match against the platform paths, so a relative or differently
  // spelled path is refused.
  if (prog == platform::kIfconfigPath) {
    out = sim::RunIfconfig(store, args);
  } else if (prog == platform::kSysctlPath) {
    out = sim::RunSysctl(store, args);
  } else if (prog == platform::kJailPath) {
    out = sim::RunJail(store, args);
  } else if (prog == platform::kJexecPath) {
    out = sim::RunJexec(store, args);
  } else {
    return Fail("exec-as: not a simulated program: " + prog);
  }
  // Standard output is flushed before the error text is written. The simulated program's status
  // becomes the exit code.
  std::cout << out.out << std::flush;
  std::cerr << out.err << std::flush;
  return out.status;
}

// A command: its name, its second word when it has one, and how many words
// it takes in all (name included); anything else is a usage error.
struct Command {
  const char* name;
  const char* sub;
  // min_words and max_words bound the whole argument count, the command name included.
  size_t min_words;
  size_t max_words;
  int (*run)(sim::Store&, const Args&);
};

// Used as max_words for commands that take any number of trailing words.
constexpr size_t kAny = SIZE_MAX;

// Run uses the first entry that matches. Every entry with a sub has min_words of at least 3, so
// a[1] exists when the sub is compared.
constexpr Command kCommands[] = {
    {"show", nullptr, 1, 1, ShowState},
    {"create", nullptr, 3, kAny, CreateJail},
    {"set", nullptr, 3, kAny, SetJail},
    {"remove", nullptr, 2, 2, RemoveJail},
    {"hold", nullptr, 2, 2, HoldJail},
    {"release", nullptr, 2, 2, HoldJail},
    {"proc", "add", 4, kAny, AddProc},
    {"proc", "remove", 3, 3, RemoveProc},
    {"zfs", "add", 3, kAny, AddDataset},
    {"zfs", "remove", 3, 3, RemoveDataset},
    {"mount", "add", 5, 6, AddMount},
    {"mount", "busy", 4, 4, SetMountBusy},
    {"iface", "add", 3, 3, AddIface},
    {"iface", "remove", 3, 3, RemoveIface},
    {"host", "procs", 3, 3, SetHostProcs},
    {"host", "jailed", 3, 3, SetHostJailed},
    {"host", "jail-events", 3, 3, SetJailEvents},
    {"host", "uuid", 3, 3, SetHostUuid},
    {"grow", nullptr, 3, 3, Grow},
    {"fail", nullptr, 3, 5, ArmFailure},
    {"clear-failures", nullptr, 1, 1, ClearFailures},
    {"reset", nullptr, 1, 1, Reset},
    {"exec-as", nullptr, 2, kAny, ExecAs},
};

int Run(sim::Store& store, const Args& a) {
  for (const Command& c : kCommands) {
    // The word count is checked before the sub, which keeps a[1] in range. A known command with
    // the wrong count falls through to Usage: for example, "mount add ext /a" has four words,
    // below the minimum of five.
    if (a[0] != c.name || a.size() < c.min_words || a.size() > c.max_words) continue;
    if (c.sub != nullptr && a[1] != c.sub) continue;
    return c.run(store, a);
  }
  // An unknown command or a wrong word count exits with 2, unlike failed operations, which exit
  // with 1.
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_dir = std::getenv(sim::kDirEnv);
  // The default comes from the environment variable, or from DirFor given an empty string. A --dir
  // flag below overrides it.
  std::string dir = sim::Store::DirFor(env_dir ? env_dir : "");
  size_t i = 0;
  // Flags are read only before the command word. The first word that is not a flag, a lone "-", or
  // anything after "--" starts the command.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "-dir" || a == "--dir") {
      if (i + 1 >= args.size()) {
        std::cerr << "flag needs an argument: -dir\n" << kUsage;
        return 2;
      }
      dir = args[++i];
    } else if (a.rfind("-dir=", 0) == 0 || a.rfind("--dir=", 0) == 0) {
      // The text after the first '=' is taken, so "--dir=" leaves dir empty and leads to Usage
      // below.
      dir = a.substr(a.find('=') + 1);
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "flag provided but not defined: " << a << "\n" << kUsage;
      return 2;
    } else {
      break;
    }
  }
  if (i >= args.size() || dir.empty()) return Usage();
  // The simulation's own files are created with modes of their own (0600,
  // 0700) whatever the mask. A program it acts as keeps the mask it was
  // started with, as the real program would, and jexec hands it on to the
  // command; everything else takes the simulation's 077.
  if (args[i] != "exec-as") ::umask(077);
  sim::Store store(dir);
  // The command words start at index i and are passed on without the flags.
  return Run(store, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
}
