// The simulated kernel's rules for the processes of jails. See reaping.h.
#include "sim/reaping.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "platform/kqueue.h"
#include "sim/number.h"

namespace tarnwick::sim {
namespace {

// /proc's one-line files are far smaller than this.
constexpr size_t kProcLineMax = 64 * 1024;
// An environment is read up to this; a marker further in is not seen.
constexpr size_t kEnvironMax = 1024 * 1024;

}  // namespace

namespace {

// The start time of a running process (0 when gone or a zombie) and its
// command name, from /proc/PID/stat.
uint64_t ProcessStat(int pid, std::string* comm) {
  if (pid <= 0) return 0;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", kProcLineMax);
  if (!text.ok()) return 0;
  // The command name in brackets may hold blanks and brackets: the fields
  // after it start past the last ')', with field 3, the state.
  size_t lp = text->find('(');
  size_t rp = text->rfind(')');
  if (lp == std::string::npos || rp == std::string::npos || rp < lp) return 0;
  std::vector<std::string> rest = base::Fields(std::string_view(*text).substr(rp + 1));
  constexpr size_t kStartTime = 22 - 3;  // field 22, counted from field 3
  if (rest.size() <= kStartTime || rest[0] == "Z" || rest[0] == "X") return 0;
  uint64_t start = 0;
  if (!ParseNum(rest[kStartTime], start)) return 0;
  if (comm) *comm = text->substr(lp + 1, rp - lp - 1);
  return start;
}

}  // namespace

uint64_t ProcessStart(int pid) { return ProcessStat(pid, nullptr); }

namespace {

// The jail id a process's environment marks it with for `dir`, or 0.
int MarkedJid(int pid, std::string_view dir) {
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ", kEnvironMax);
  if (!env.ok()) return 0;
  const std::string prefix = std::string(kJailEnv) + "=";
  std::string_view rest = *env;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (!entry.starts_with(prefix)) continue;
    entry.remove_prefix(prefix.size());
    size_t colon = entry.find(':');
    int jid = 0;
    if (colon == std::string_view::npos || entry.substr(colon + 1) != dir ||
        !ParseNum(entry.substr(0, colon), jid)) {
      return 0;
    }
    return jid;
  }
  return 0;
}

}  // namespace

std::string JailMarker(int jid, std::string_view dir) {
  return std::to_string(jid) + ":" + std::string(dir);
}

ProcScan MarkerScan::Run(std::string_view dir) {
  ProcScan scan;
  std::unordered_map<int, Seen> known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = seen_;
  }
  std::unordered_map<int, Seen> now;
  DIR* proc = ::opendir("/proc");
  if (!proc) return scan;
  while (struct dirent* e = ::readdir(proc)) {
    int pid = 0;
    if (!ParseNum(std::string_view(e->d_name), pid) || pid <= 0) continue;
    Seen seen;
    seen.start = ProcessStat(pid, &seen.comm);
    if (seen.start == 0) continue;
    auto it = known.find(pid);
    if (it != known.end() && it->second.start == seen.start && it->second.comm == seen.comm) {
      seen.jid = it->second.jid;
    } else {
      seen.jid = MarkedJid(pid, dir);
    }
    scan.running.emplace(pid, seen.start);
    if (seen.jid > 0) scan.marked.push_back(ProcRec{pid, seen.jid, true, seen.start, seen.comm});
    now.emplace(pid, std::move(seen));
  }
  ::closedir(proc);
  std::lock_guard<std::mutex> lock(mu_);
  seen_ = std::move(now);
  return scan;
}

bool AnyAttached(const State& s) {
  return std::any_of(s.jails.begin(), s.jails.end(), [](const JailRec& j) { return j.attached; });
}

void Adopt(State& s, const ProcScan& scan) {
  if (scan.marked.empty()) return;
  std::unordered_set<int> known;
  for (const ProcRec& p : s.procs) known.insert(p.pid);
  for (const ProcRec& p : scan.marked) {
    if (known.count(p.pid) || !s.ByJid(p.jid)) continue;
    s.procs.push_back(p);
  }
}

bool ProcessAlive(int pid, uint64_t start) {
  uint64_t now = ProcessStart(pid);
  return now != 0 && now == start;
}

namespace {

// Removes one jail, its children aside.
void RemoveOne(State& s, JailRec& j) {
  bool held = j.hold;
  for (auto it = s.procs.begin(); it != s.procs.end();) {
    if (it->jid != j.jid) {
      ++it;
      continue;
    }
    if (it->real && ProcessAlive(it->pid, it->start)) {
      ::kill(it->pid, SIGKILL);
      // The process is still there until its parent reaps it: the jail
      // lingers as dying until then, as the kernel keeps it.
      held = true;
      ++it;
    } else {
      it = s.procs.erase(it);
    }
  }
  s.Post(j.jid, platform::FB_NOTE_JAIL_REMOVE, 0);
  if (held) {
    j.dying = true;
    return;
  }
  int jid = j.jid;
  std::erase_if(s.jails, [jid](const JailRec& r) { return r.jid == jid; });
}

}  // namespace

void RemoveJail(State& s, JailRec& j) {
  // Its child jails go first, as the kernel removes a jail's descendants.
  const int jid = j.jid;
  std::vector<int> children;
  for (const JailRec& c : s.jails) {
    const std::string* parent = c.Param("parent");
    if (!c.dying && parent && *parent == std::to_string(jid)) children.push_back(c.jid);
  }
  for (int child : children) {
    if (JailRec* c = s.LiveByJid(child)) RemoveJail(s, *c);
  }
  RemoveOne(s, *s.ByJid(jid));
}

void DropEnded(State& s, const ProcScan* scan) {
  std::erase_if(s.procs, [scan](const ProcRec& p) {
    if (!p.real) return false;
    if (scan) {
      auto it = scan->running.find(p.pid);
      if (it != scan->running.end() && it->second == p.start) return false;
    }
    return !ProcessAlive(p.pid, p.start);
  });
}

bool EndsAJail(const State& s) {
  std::unordered_set<int> busy;
  for (const ProcRec& p : s.procs) busy.insert(p.jid);
  return std::any_of(s.jails.begin(), s.jails.end(), [&busy](const JailRec& j) {
    const std::string* persist = j.Param("persist");
    return !j.dying && (!persist || *persist != "true") && !busy.count(j.jid);
  });
}

void Reap(State& s) {
  DropEnded(s, nullptr);
  ReapJails(s);
}

void ReapJails(State& s) {
  std::unordered_set<int> dying;
  for (const JailRec& j : s.jails) {
    if (j.dying) dying.insert(j.jid);
  }
  if (!dying.empty()) {
    for (const ProcRec& p : s.procs) {
      if (p.real && dying.count(p.jid)) ::kill(p.pid, SIGKILL);
    }
  }
  // Counted once: looking each jail's up in the process list would make a
  // host of N jails cost N^2.
  std::unordered_map<int, size_t> procs_of;
  for (const ProcRec& p : s.procs) ++procs_of[p.jid];
  auto count = [&procs_of](int jid) {
    auto it = procs_of.find(jid);
    return it == procs_of.end() ? size_t{0} : it->second;
  };
  std::vector<int> gone;
  for (JailRec& j : s.jails) {
    if (j.dying) {
      if (!j.hold && count(j.jid) == 0) gone.push_back(j.jid);
      continue;
    }
    const std::string* persist = j.Param("persist");
    if ((!persist || *persist != "true") && count(j.jid) == 0) gone.push_back(j.jid);
  }
  for (int jid : gone) {
    JailRec* j = s.ByJid(jid);
    if (!j) continue;
    if (j->dying) {
      std::erase_if(s.procs, [jid](const ProcRec& p) { return p.jid == jid; });
      std::erase_if(s.jails, [jid](const JailRec& r) { return r.jid == jid; });
    } else {
      RemoveJail(s, *j);
    }
  }
}

}  // namespace tarnwick::sim
