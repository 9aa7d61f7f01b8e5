// A private simulated host per test: a fresh temporary directory holding the
// state directory and jail roots, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/host.h"
#include "platform/sim/state.h"
#include "testutil/temp_dir.h"

namespace tarnwick::platform::simtest {

class SimTest : public ::testing::Test {
 protected:
  SimTest() : tmp_(MakeTemp()), store_(tmp_ + "/state"), jails_(store_) {}
  ~SimTest() override {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // A directory under the test's temporary directory.
  std::string Dir(const std::string& rel) {
    std::string p = tmp_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }

  // Creates a jail through libjail's calls; the jail id or -1.
  int Create(const std::vector<std::pair<std::string, std::string>>& params,
             int flags = JAIL_CREATE) {
    std::vector<jailparam> jp(params.size());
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

  // A persistent jail named `name` with its root under the temporary dir.
  int Persistent(const std::string& name,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"name", name}, {"path", Dir("roots/" + name)}, {"persist", "true"}};
    params.insert(params.end(), extra.begin(), extra.end());
    return Create(params);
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

  sim::State Read() {
    sim::State out;
    base::Error err = store_.Read([&](const sim::State& s) { out = s; });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }

  void Update(const std::function<void(sim::State&)>& fn) {
    base::Error err = store_.Update(fn);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  void Arm(const std::string& call, int err, bool always = false, int skip = 0) {
    Update([&](sim::State& s) { s.failures.push_back({call, err, skip, always}); });
  }

  std::string tmp_;
  sim::Store store_;
  sim::SimJails jails_;

 private:
  static std::string MakeTemp() { return testutil::MakeTempDir("platform"); }
};

}  // namespace tarnwick::platform::simtest
