// The simulated kernel's rules for the processes of jails. See reaping.h.
#include "platform/sim/reaping.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "platform/kqueue.h"
#include "platform/sim/number.h"

namespace tarnwick::platform::sim {
namespace {

// /proc's one-line files are far smaller than this.
constexpr size_t kProcLineMax = 64 * 1024;
// An environment is read up to this; a marker further in is not seen.
constexpr size_t kEnvironMax = 1024 * 1024;

}  // namespace

uint64_t ProcessStart(int pid) {
  if (pid <= 0) return 0;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", kProcLineMax);
  if (!text.ok()) return 0;
  // The command name in brackets may hold blanks and brackets: the fields
  // after it start past the last ')', with field 3, the state.
  size_t rp = text->rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> rest = base::Fields(std::string_view(*text).substr(rp + 1));
  constexpr size_t kStartTime = 22 - 3;  // field 22, counted from field 3
  if (rest.size() <= kStartTime || rest[0] == "Z" || rest[0] == "X") return 0;
  uint64_t start = 0;
  return ParseNum(rest[kStartTime], start) ? start : 0;
}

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

std::string CommandName(int pid) {
  auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm", kProcLineMax);
  if (!comm.ok()) return {};
  return comm->substr(0, comm->find('\n'));
}

}  // namespace

std::string JailMarker(int jid, std::string_view dir) {
  return std::to_string(jid) + ":" + std::string(dir);
}

void AdoptDescendants(State& s, std::string_view dir) {
  if (std::none_of(s.jails.begin(), s.jails.end(), [](const JailRec& j) { return j.attached; })) {
    return;
  }
  std::unordered_set<int> known;
  for (const ProcRec& p : s.procs) known.insert(p.pid);
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (struct dirent* e = ::readdir(proc)) {
    int pid = 0;
    if (!ParseNum(std::string_view(e->d_name), pid) || pid <= 0 || known.count(pid)) continue;
    int jid = MarkedJid(pid, dir);
    if (jid <= 0 || !s.ByJid(jid)) continue;
    uint64_t start = ProcessStart(pid);
    if (start == 0) continue;
    s.procs.push_back(ProcRec{pid, jid, true, start, CommandName(pid)});
  }
  ::closedir(proc);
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
  s.Post(j.jid, NOTE_JAIL_REMOVE, 0);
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

void Reap(State& s) {
  std::erase_if(s.procs, [](const ProcRec& p) { return p.real && !ProcessAlive(p.pid, p.start); });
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

}  // namespace tarnwick::platform::sim
