// The state of the simulated host and its look-ups. See state.h.
#include "sim/records.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/file.h"

namespace tarnwick::sim {
namespace {

// /proc's one-line files are far smaller than this.
constexpr size_t kProcLineMax = 64 * 1024;

// A boot time of now, in microseconds.
void BootNow(State& s) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  s.boot_sec = us / 1000000;
  s.boot_usec = us % 1000000;
}

// A host never boots twice within this: a boot's time always tells it from
// the one before, however quickly a test reboots.
constexpr int64_t kRebootSeconds = 60;

}  // namespace

State NewHost() {
  State s;
  BootNow(s);
  s.ifaces = {"lo0", "em0"};
  s.addrs = {AddrRec{"lo0", "inet", "127.0.0.1/8"}, AddrRec{"lo0", "inet6", "::1/128"}};
  auto uuid = base::ReadFile("/proc/sys/kernel/random/uuid", kProcLineMax);
  if (uuid.ok()) s.hostuuid = uuid->substr(0, uuid->find('\n'));
  return s;
}

State Rebooted(const State& s) {
  State out = NewHost();
  // Note numbers keep counting, so running queues never mistake new notes
  // for ones they have read; the host's UUID is the state directory's for
  // its life.
  out.seq = s.seq;
  out.hostuuid = s.hostuuid;
  if (out.boot_sec < s.boot_sec + kRebootSeconds) {
    out.boot_sec = s.boot_sec + kRebootSeconds;
    out.boot_usec = s.boot_usec;
  }
  return out;
}

const std::string* JailRec::Param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

void JailRec::SetParam(const std::string& key, const std::string& value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = value;
      return;
    }
  }
  params.emplace_back(key, value);
}

void State::Post(int jid, uint32_t note, int64_t data) {
  new_events.push_back(EventRec{++seq, jid, note, data});
}

const JailRec* State::LiveByJid(int jid) const {
  for (const JailRec& j : jails) {
    if (j.jid == jid && !j.dying) return &j;
  }
  return nullptr;
}

const JailRec* State::LiveByName(std::string_view name) const {
  for (const JailRec& j : jails) {
    if (j.name == name && !j.dying) return &j;
  }
  return nullptr;
}

const JailRec* State::ByJid(int jid) const {
  for (const JailRec& j : jails) {
    if (j.jid == jid) return &j;
  }
  return nullptr;
}

JailRec* State::LiveByJid(int jid) {
  return const_cast<JailRec*>(std::as_const(*this).LiveByJid(jid));
}

JailRec* State::LiveByName(std::string_view name) {
  return const_cast<JailRec*>(std::as_const(*this).LiveByName(name));
}

JailRec* State::ByJid(int jid) { return const_cast<JailRec*>(std::as_const(*this).ByJid(jid)); }

int State::AddPersistentJail(const std::string& name, const std::string& path) {
  JailRec j;
  j.jid = next_jid++;
  j.name = name;
  j.path = path;
  j.SetParam("persist", "true");
  jails.push_back(j);
  return j.jid;
}

bool IsArmed(const std::vector<FailureRec>& failures, std::string_view call, std::string_view arg) {
  if (failures.empty()) return false;
  std::string qualified = arg.empty() ? std::string() : std::string(call) + ":" + std::string(arg);
  return std::any_of(failures.begin(), failures.end(), [&](const FailureRec& f) {
    return f.call == call || (!qualified.empty() && f.call == qualified);
  });
}

int TakeArmed(std::vector<FailureRec>& failures, std::string_view call, std::string_view arg) {
  std::string qualified = arg.empty() ? std::string() : std::string(call) + ":" + std::string(arg);
  for (size_t i = 0; i < failures.size(); ++i) {
    FailureRec& f = failures[i];
    if (f.call != call && (qualified.empty() || f.call != qualified)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    int err = f.err;
    if (!f.always) failures.erase(failures.begin() + static_cast<std::ptrdiff_t>(i));
    return err;
  }
  return 0;
}

}  // namespace tarnwick::sim
