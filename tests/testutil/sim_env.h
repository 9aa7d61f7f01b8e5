// A private simulated host for one test: its state directory and a place
// for jail roots under a fresh temporary directory, removed afterwards, the
// simulation's implementations of the platform calls over it, and helpers
// to set the host up (jails through libjail's calls or as records, real
// processes, armed failures) and to look at it (the state, its dump).
//
// SimEnv is the host; SimTest is a GoogleTest fixture that is one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "sim/host.h"
#include "sim/state.h"
#include "testutil/host_files.h"
#include "testutil/temp_dir.h"

namespace tarnwick::testutil {

// The jailsim a test's simulated programs run: $JAILSIM_BIN when set, else
// the one built with the tests.
inline std::string Jailsim() {
  const char* env = std::getenv("JAILSIM_BIN");
  return sim::SimPrograms::JailsimFor(env ? env : "");
}

using Params = std::vector<std::pair<std::string, std::string>>;

class SimEnv {
 public:
  SimEnv()
      : tmp_(testutil::MakeTempDir("sim")),
        store_(tmp_ + "/sim"),
        jails_(store_),
        mounts_(store_),
        sysctl_(store_),
        zfs_(store_) {}
  ~SimEnv() {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  const std::string& tmp() const { return tmp_; }
  sim::Store& store() { return store_; }
  sim::SimJails& jails() { return jails_; }
  sim::SimMounts& mounts() { return mounts_; }
  sim::SimSysctl& sysctl() { return sysctl_; }
  sim::SimZfs& zfs() { return zfs_; }
  platform::Files& files() { return testutil::HostFiles(); }

  // Creates the directory `rel` (and parents) under the temporary directory.
  std::string Dir(const std::string& rel) {
    std::string p = tmp_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // Writes a file under the temporary directory, making its parents.
  std::string File(const std::string& rel, const std::string& text) {
    std::filesystem::path p = tmp_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Changes the state directly.
  void Update(const std::function<void(sim::State&)>& fn) {
    base::Error err = store_.Update(fn);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // The mount table, in mount order.
  std::vector<sim::MountRec> Mounts() {
    std::vector<sim::MountRec> out;
    base::Error err = store_.ReadMounts([&](const sim::MountTable& t) { out = t.List(); });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }
  sim::State Read() {
    sim::State out;
    base::Error err = store_.Read([&](const sim::State& s) { out = s; });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }
  // The host as a caller can tell it apart: the state file's text, then
  // the mounts and the armed failures, without the numbers the kernel
  // chooses (its counters, note numbers, jail ids by their order,
  // file-system ids), which a jail created and removed again changes.
  std::string Dump() {
    sim::State s = Read();
    s.next_jid = 0;
    s.next_pid = 0;
    s.seq = 0;
    for (size_t i = 0; i < s.jails.size(); ++i) {
      int jid = s.jails[i].jid;
      s.jails[i].jid = static_cast<int>(i) + 1;
      for (sim::ProcRec& p : s.procs) {
        if (p.jid == jid) p.jid = static_cast<int>(i) + 1;
      }
    }
    std::string out = sim::Encode(s);
    for (const sim::MountRec& m : Mounts()) {
      out += "mount " + m.type + " " + m.from + " " + m.on + (m.rdonly ? " ro" : "") + (m.busy ? " busy" : "") + "\n";
    }
    base::Error err =
        store_.ReadFailures([&](const std::vector<sim::FailureRec>& f) { out += sim::EncodeFailures(f); });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }
  // Arms a failure of a platform call ("call" or "call:argument").
  void Fail(const std::string& call, int err, bool always = false, int skip = 0) {
    base::Error e = store_.UpdateFailures([&](std::vector<sim::FailureRec>& f) {
      f.push_back({call, err, skip, always});
    });
    ASSERT_TRUE(e.ok()) << e.message();
  }

  // Creates a jail through libjail's calls; the jail id, or -1 with errno
  // and jail_errmsg set.
  int Create(const Params& params, int flags = platform::FB_JAIL_CREATE) {
    std::vector<platform::jailparam> jp(params.size());
    unsigned made = 0;
    int rc = 0;
    for (const auto& [k, v] : params) {
      if (jails_.jailparam_init(&jp[made], k.c_str()) != 0) {
        rc = -1;
        break;
      }
      ++made;
      if (jails_.jailparam_import(&jp[made - 1], v.c_str()) != 0) {
        rc = -1;
        break;
      }
    }
    if (rc == 0) rc = jails_.jailparam_set(jp.data(), made, flags);
    int saved = errno;
    jails_.jailparam_free(jp.data(), made);
    errno = saved;
    return rc;
  }
  // A persistent jail named `name` with its root under the temporary
  // directory, created through libjail's calls.
  int Persistent(const std::string& name, const Params& extra = {}) {
    Params params = {{"name", name}, {"path", Dir("roots/" + name)}, {"persist", "true"}};
    params.insert(params.end(), extra.begin(), extra.end());
    return Create(params);
  }
  // A persistent jail written into the state as a record, with the next
  // jail id and its root at `path`; its jail id.
  int AddJailAt(const std::string& name, const std::string& path) {
    int jid = 0;
    Update([&](sim::State& s) { jid = s.AddPersistentJail(name, path); });
    return jid;
  }
  // A persistent jail written into the state as a record, with any jail id
  // and name (a dying one held, so it stays dying); its root is
  // "/j/NAME", which need not exist.
  void AddJail(int jid, const std::string& name, const Params& params = {}, bool dying = false) {
    Update([&](sim::State& s) {
      sim::JailRec j;
      j.jid = jid;
      j.name = name;
      j.path = "/j/" + name;
      j.dying = dying;
      j.hold = dying;
      j.SetParam("persist", "true");
      for (const auto& [k, v] : params) j.SetParam(k, v);
      s.jails.push_back(j);
      s.next_jid = std::max(s.next_jid, jid + 1);
    });
  }

  // A real process ("sleep 30") to attach to a jail; the caller reaps it.
  // Its start time, which the simulation checks it by, is fixed at the fork.
  static pid_t StartSleeper() {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  }

 private:
  std::string tmp_;
  sim::Store store_;
  sim::SimJails jails_;
  sim::SimMounts mounts_;
  sim::SimSysctl sysctl_;
  sim::SimZfs zfs_;
};

class SimTest : public ::testing::Test, public SimEnv {};

// A whole simulated host as the entry point makes it, over a state directory
// `dir`, with the host's files and the system's clock.
class SimPlatform {
 public:
  explicit SimPlatform(const std::string& dir)
      : host_(dir, Jailsim()), platform_(host_.Bundle(testutil::HostFiles(), base::SystemTime())) {}
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  const platform::Platform& get() const { return platform_; }
  platform::Programs& programs() { return *platform_.programs; }

 private:
  sim::SimHost host_;
  platform::Platform platform_;
};

}  // namespace tarnwick::testutil
