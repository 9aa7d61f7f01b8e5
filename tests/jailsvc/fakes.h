// Test doubles of the jail service's two seams: a kernel adapter that keeps
// its jails in memory and records every call, and an in-memory definition
// store whose operations can be made to fail; plus a runtime with a fixed
// identity, and the real kernel adapter over a private simulated host.
#pragma once

#include <sys/eventfd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/text.h"
#include "jailsvc/definition_store.h"
#include "jailsvc/kernel.h"
#include "platform/kqueue.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"

namespace tarnwick::testutil {}

namespace tarnwick::jailsvc::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

inline model::Jail RunningJail(const std::string& name, int jid) {
  model::Jail j;
  j.meta.id = name;
  j.meta.name = name;
  j.status = model::kPowerRunning;
  j.os = "freebsd";
  j.jail_id = jid;
  return j;
}

inline model::KernelJail Prison(const std::string& name, int jid, bool dying) {
  model::KernelJail p;
  p.jid = jid;
  p.name = name;
  p.dying = dying;
  return p;
}

class FakeKernel : public Kernel {
 public:
  std::vector<model::Jail> jails;
  base::Error list_error;
  base::Error start_error;  // returned by StartFromDefinition, after starting unless `start_refused`
  bool start_refused = false;
  base::Error stop_error;
  base::Error release_error;
  std::vector<std::string> calls;
  int next_jid = 1;

  base::Result<model::Jail> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back("Get " + id);
    for (const auto& j : jails)
      if (j.meta.name == id) return j;
    for (const auto& j : jails)
      if (std::to_string(j.jail_id) == id) return j;
    return base::Errorf("jail \"{}\" not found", id);
  }
  base::Result<std::vector<model::Jail>> List() override {
    std::lock_guard lock(mu_);
    calls.push_back("List");
    if (list_error) return list_error;
    return jails;
  }
  std::vector<model::KernelJail> dying;  // the dying jails, all that Prisons reports
  base::Error prisons_error;
  base::Result<std::vector<model::KernelJail>> Prisons() override {
    std::lock_guard lock(mu_);
    calls.push_back("Prisons");
    if (prisons_error) return prisons_error;
    return dying;
  }
  base::Result<host::kern::ProcessCountMap> ProcessCounts() override { return host::kern::ProcessCountMap{}; }
  base::Error ReleaseMounts(const model::JailDefinition& definition) override {
    std::lock_guard lock(mu_);
    calls.push_back("ReleaseMounts " + definition.name);
    return release_error;
  }
  StartResult StartFromDefinition(const model::JailDefinition& definition) override {
    std::lock_guard lock(mu_);
    calls.push_back("StartFromDefinition " + definition.name);
    if (start_refused) return {0, start_error};
    int jid = next_jid++;
    jails.push_back(RunningJail(definition.name, jid));
    return {jid, start_error};
  }
  base::Error Stop(const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back("Stop " + id);
    return RemoveLocked(id);
  }
  base::Error StopFromDefinition(const model::JailDefinition& definition) override {
    std::lock_guard lock(mu_);
    calls.push_back("StopFromDefinition " + definition.name);
    if (stop_error && !base::Is(stop_error, host::jail::ErrStopCommand())) return stop_error;
    if (base::Error err = RemoveLocked(definition.name)) return err;
    return stop_error;
  }

 private:
  base::Error RemoveLocked(const std::string& name) {
    for (auto it = jails.begin(); it != jails.end(); ++it) {
      if (it->meta.name == name) {
        jails.erase(it);
        return {};
      }
    }
    return base::Errorf("jail \"{}\" not found", name);
  }
  std::mutex mu_;
};

// Definitions by file name, as the real store keeps them: the key is the
// name a definition is stored under, which an operator's copy may make
// differ from the name inside. Names no file can carry are refused as the
// real store refuses them.
class FakeStore : public DefinitionStore {
 public:
  std::map<std::string, model::JailDefinition> definitions;
  base::Error get_error, put_error, delete_error;
  std::vector<std::string> calls;

  base::Error Delete(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("Delete " + name);
    if (!host::jail::DefinitionStore::HoldsName(name)) return InvalidName(name);
    if (delete_error) return delete_error;
    definitions.erase(name);
    return {};
  }
  base::Result<std::optional<model::JailDefinition>> Get(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("Get " + name);
    if (!host::jail::DefinitionStore::HoldsName(name)) return InvalidName(name);
    if (get_error) return get_error;
    auto it = definitions.find(name);
    if (it == definitions.end()) return std::optional<model::JailDefinition>();
    return std::optional<model::JailDefinition>(it->second);
  }
  base::Result<std::vector<model::JailDefinition>> List() override {
    std::lock_guard lock(mu_);
    std::vector<model::JailDefinition> out;
    for (const auto& [k, v] : definitions) out.push_back(v);
    return out;
  }
  base::Error Put(const model::JailDefinition& definition) override {
    std::lock_guard lock(mu_);
    calls.push_back("Put " + definition.name);
    if (put_error) return put_error;
    definitions[definition.name] = definition;
    return {};
  }

 private:
  static base::Error InvalidName(const std::string& name) {
    return base::Errorf("jail spec store: invalid jail name {}", base::Quote(name));
  }
  std::mutex mu_;
};

inline agent::Identity TestIdentity() {
  agent::Identity id;
  id.agent_id = "h1/jail/i1";
  id.system_id = id.host_id = "h1";
  id.hostname = "jailhost";
  id.service = "jail";
  id.version = "0.2.20261004.4";
  id.protocol_version = "1";
  return id;
}

// Kernel event queues of a host without jail notes: every registration is
// refused with EINVAL, so a change watcher started over them stops for good
// at once. One for the whole process, as a watcher outlives its test.
class NoJailNotesKqueue : public platform::Kqueue {
 public:
  int kqueue() override { return ::eventfd(0, EFD_CLOEXEC); }
  int kevent(int, const platform::kevent*, int nchanges, platform::kevent*, int, const struct timespec*) override {
    errno = nchanges > 0 ? EINVAL : EBADF;
    return -1;
  }
};
inline platform::Kqueue& NoJailNotes() {
  static NoJailNotesKqueue* kq = new NoJailNotesKqueue;
  return *kq;
}

inline std::shared_ptr<agentsvc::Runtime> TestRuntime() {
  return std::make_shared<agentsvc::Runtime>(TestIdentity(), nullptr, agent::DocumentClockOver(base::SystemTime().wall),
                                             base::RandomBytes);
}

// The process's kernel adapter over `env`: in-jail commands run by `jexec`
// on its clock, and interface addresses kept by `ifconfig` when one is given
// (without it a definition with addresses cannot start).
inline std::shared_ptr<HostKernel> SimKernel(testutil::SimEnv& env, host::jail::testutil::FakeJexec& jexec,
                                             host::jail::testutil::FakeIfconfig* ifconfig = nullptr) {
  HostKernelDeps deps;
  deps.host.jails = &env.jails();
  deps.host.mounts = &env.mounts();
  deps.host.files = &env.files();
  if (ifconfig) {
    deps.host.run_ifconfig = [ifconfig](const std::vector<std::string>& args) { return (*ifconfig)(args); };
    deps.host.alias_present = ifconfig->lookup();
  }
  deps.host.run_jexec = jexec.runner();
  deps.host.now = jexec.clock();
  deps.sysctl = &env.sysctl();
  return std::make_shared<HostKernel>(std::move(deps));
}

}  // namespace tarnwick::jailsvc::testutil
