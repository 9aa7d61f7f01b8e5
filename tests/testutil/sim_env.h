// A private simulated host for one test: its state directory and a place
// for jail roots under a fresh temporary directory, removed afterwards, and
// the simulation's implementations of the platform calls over it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/sim/host.h"
#include "platform/sim/state.h"
#include "testutil/temp_dir.h"

namespace tarnwick::simtest {

class SimEnv {
 public:
  SimEnv() : tmp_(MakeTemp()), store_(tmp_ + "/sim"), jails_(store_), mounts_(store_), sysctl_(store_), zfs_(store_) {}
  ~SimEnv() {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  const std::string& tmp() const { return tmp_; }
  platform::sim::Store& store() { return store_; }
  platform::sim::SimJails& jails() { return jails_; }
  platform::sim::SimMounts& mounts() { return mounts_; }
  platform::sim::SimSysctl& sysctl() { return sysctl_; }
  platform::sim::SimZfs& zfs() { return zfs_; }
  platform::Files& files() { return platform::DefaultFiles(); }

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
  void Update(const std::function<void(platform::sim::State&)>& fn) {
    base::Error err = store_.Update(fn);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  platform::sim::State Read() {
    platform::sim::State out;
    base::Error err = store_.Read([&](const platform::sim::State& s) { out = s; });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }
  // Arms a failure of a platform call ("call" or "call:argument").
  void Fail(const std::string& call, int err, bool always = false, int skip = 0) {
    Update([&](platform::sim::State& s) { s.failures.push_back({call, err, skip, always}); });
  }

 private:
  static std::string MakeTemp() { return testutil::MakeTempDir("hostsys"); }

  std::string tmp_;
  platform::sim::Store store_;
  platform::sim::SimJails jails_;
  platform::sim::SimMounts mounts_;
  platform::sim::SimSysctl sysctl_;
  platform::sim::SimZfs zfs_;
};

}  // namespace tarnwick::simtest
