// The records of the simulated host's state: jails, their processes,
// mounts, ZFS datasets, interface addresses, armed failures, counters, and
// the look-ups the kernel's operations use. The state of the simulated
// kernel is one State value, beside the mount table (mount_table.h) and the
// armed failures, which calls that touch only those read and change alone;
// store.h keeps all three in a directory shared by every process that uses
// the simulation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::sim {

struct JailRec {
  int jid = 0;
  std::string name;
  std::string path;
  bool dying = false;
  // A removed jail that stays dying until released (as one held by a socket).
  bool hold = false;
  // A real process has entered the jail at some time: its descendants may
  // be running under the jail's marker (reaping.h), so they are looked for.
  bool attached = false;
  // Every other parameter, by name, as canonical text (params.h).
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view key) const;
  void SetParam(const std::string& key, const std::string& value);
};

struct ProcRec {
  int pid = 0;
  int jid = 0;
  // A real Linux process (jexec, a console shell) rather than one added by
  // jailsim; real ones are alive while /proc shows them with `start`.
  bool real = false;
  uint64_t start = 0;  // start time in clock ticks since boot (/proc/PID/stat)
  std::string cmd;
};

struct MountRec {
  int32_t fsid0 = 0;
  int32_t fsid1 = 0;
  std::string type;
  std::string from;
  std::string on;
  bool rdonly = false;
  bool busy = false;
};

struct DatasetRec {
  std::string name;
  std::string type;  // "filesystem", "volume" or "snapshot"
  uint64_t used = 0;
  uint64_t avail = 0;
  std::string mountpoint;  // set on the file system; "" inherits (and for snapshots, volumes)
};

struct AddrRec {
  std::string iface;
  std::string family;  // "inet" or "inet6"
  std::string addr;    // canonical address, "/" and the prefix length
};

struct FailureRec {
  std::string call;  // "jail_remove", or "call:argument" ("kevent:0")
  int err = 0;
  int skip = 0;      // matching calls that still succeed before it fires
  bool always = false;

  friend bool operator==(const FailureRec&, const FailureRec&) = default;
};

// One kernel jail note: `jid` is the registration it is for (0 = the host).
struct EventRec {
  int64_t seq = 0;
  int jid = 0;
  uint32_t note = 0;
  int64_t data = 0;
};

struct State {
  int next_jid = 1;
  int next_pid = 90000;   // ids of processes added by jailsim
  int64_t seq = 0;        // sequence number of the last note
  int host_procs = 1;     // processes of the host itself (jail id 0)
  int grow_by = 0;        // the process table shows this many more processes ...
  int grow_times = 0;     // ... to each of this many next reads (not size queries)
  int jailed = 0;         // security.jail.jailed
  std::string hostuuid;   // kern.hostuuid
  int64_t boot_sec = 0;   // kern.boottime: when this boot of the host began
  int64_t boot_usec = 0;
  // Whether the kernel has the jail note filter (FB_EVFILT_JAIL); FreeBSD 13
  // and 14 do not, and refuse its registration with EINVAL.
  bool jail_events = true;
  std::vector<JailRec> jails;       // in jail id order (the store sorts them)
  std::vector<ProcRec> procs;
  std::vector<DatasetRec> datasets;
  std::vector<std::string> ifaces;  // interface names
  std::vector<AddrRec> addrs;

  // Notes produced by the change in progress; written to the event log
  // when the change is committed (not part of the state file).
  std::vector<EventRec> new_events;

  // Appends a note and numbers it.
  void Post(int jid, uint32_t note, int64_t data);

  // The live (not dying) jail with this id or name, or null.
  JailRec* LiveByJid(int jid);
  const JailRec* LiveByJid(int jid) const;
  JailRec* LiveByName(std::string_view name);
  const JailRec* LiveByName(std::string_view name) const;
  JailRec* ByJid(int jid);
  const JailRec* ByJid(int jid) const;

  // Writes a persistent jail in as a record, with the next jail id and its
  // root at `path`, as a host set up by other means has it; its jail id.
  int AddPersistentJail(const std::string& name, const std::string& path);
};

// Consumes a failure armed in `failures` for `call` (or "call:arg" when
// `arg` is not empty): the errno to fail with, or 0.
int TakeArmed(std::vector<FailureRec>& failures, std::string_view call, std::string_view arg = {});
// Whether a failure is armed for `call` (or "call:arg"), counting one that
// lets some calls pass first: TakeArmed would consume or count it down.
bool IsArmed(const std::vector<FailureRec>& failures, std::string_view call, std::string_view arg = {});

// The state of a host never used before: no jails, the interfaces lo0
// (127.0.0.1/8, ::1/128) and em0, one host process, a random host UUID.
State NewHost();

// A reboot of `s`: a new, empty host that keeps the note numbering and the
// host's UUID, with a boot time of its own.
State Rebooted(const State& s);

}  // namespace tarnwick::sim
