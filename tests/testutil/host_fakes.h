// Stand-ins for the host programs the jail layer runs, answering as
// FreeBSD's ifconfig and jexec do, with a shared log of what ran.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/jail/alias.h"
#include "host/jail/command.h"
#include "model/jail_definition.h"
#include "testutil/sim_env.h"

namespace tarnwick::testutil {}

namespace tarnwick::host::jail::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

// Keeps the addresses of each interface; "iface addr" entries in `fail`
// make a change of that address fail for another reason. Adding an address
// the interface has succeeds silently, as on FreeBSD, unless
// `refuses_existing` makes it answer "File exists" as other systems do.
// lookup() answers the alias book's look-up from the same addresses, or
// fails with `lookup_error` when that is set.
struct FakeIfconfig {
  std::vector<std::string>* log = nullptr;
  std::vector<std::string> runs;
  std::set<std::string> present;  // "iface addr"
  std::set<std::string> fail;
  bool refuses_existing = false;
  base::Error lookup_error;
  std::vector<std::string> lookups;  // "iface addr"

  AddressLookup lookup() {
    return [this](const IfaceAlias& a) -> base::Result<bool> {
      std::string key = a.iface + " " + a.BareAddr();
      lookups.push_back(key);
      if (lookup_error) return lookup_error;
      return present.count(key) > 0;
    };
  }

  RunOutcome operator()(const std::vector<std::string>& args) {
    std::string line = base::Join(args, " ");
    runs.push_back(line);
    if (log) log->push_back("ifconfig " + line);
    std::string bare = args[2].substr(0, args[2].find('/'));
    std::string key = args[0] + " " + bare;
    if (fail.count(key)) return {"ifconfig: ioctl: operation not permitted", base::Error::New("exit status 1")};
    if (args[3] == "alias") {
      if (!present.insert(key).second && refuses_existing) {
        return {"ifconfig: ioctl (SIOCAIFADDR): File exists", base::Error::New("exit status 1")};
      }
      return {};
    }
    if (!present.erase(key)) {
      return {"ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address", base::Error::New("exit status 1")};
    }
    return {};
  }
};

// A jexec with a simulated clock: each run takes `takes` and answers
// `answer`.
struct FakeJexec {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::vector<std::string>* log = nullptr;
  TimePoint now{};
  std::chrono::seconds takes{0};
  RunOutcome answer;
  std::vector<std::vector<std::string>> runs;
  TimePoint deadline_seen{};
  // Runs while the command runs, as the host changing meanwhile.
  std::function<void()> during;

  JexecRunner runner() {
    return [this](TimePoint deadline, const std::string& jail, const std::vector<std::string>& argv) {
      std::vector<std::string> full = {jail};
      full.insert(full.end(), argv.begin(), argv.end());
      runs.push_back(full);
      if (log) log->push_back("jexec " + base::Join(full, " "));
      deadline_seen = deadline;
      if (during) during();
      now += takes;
      return answer;
    };
  }
  base::SteadyClock clock() {
    return [this] { return now; };
  }
};

// The persistent jail web01 under `env`'s roots/web01, with an address on
// em0, a devfs at /dev and a read-only nullfs of srv/data at /mnt/data: a
// mount of each kind the teardown tells apart.
inline model::JailDefinition Web01WithTwoMounts(SimEnv& env) {
  model::JailDefinition d;
  d.name = "web01";
  d.root = env.Dir("roots/web01");
  env.Dir("roots/web01/dev");
  env.Dir("roots/web01/mnt/data");
  d.persist = true;
  d.ip4 = {"em0|192.0.2.10"};
  d.mounts = {{"devfs", "", "/dev", false}, {"nullfs", env.Dir("srv/data"), "/mnt/data", true}};
  return d;
}

}  // namespace tarnwick::host::jail::testutil
