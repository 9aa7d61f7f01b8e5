// The host's side of the agent's identity probes: the platform's sysctl
// program and interface list, the stub resolver, the host name, the
// process's clock and the logger.
#include <unistd.h>

#include "agent/documents.h"
#include "agent/identity.h"
#include "agent/resolver.h"
#include "base/file.h"
#include "base/log.h"
#include "base/net.h"
#include "base/process.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/programs.h"
#include "model/types.h"

namespace tarnwick::agent {

namespace {

// `/sbin/sysctl -n NAME`, with no time limit; a run that fails gives no value.
base::Result<std::string> SysctlValue(platform::Programs& programs, const std::string& name) {
  std::vector<std::string> argv = programs.Argv(platform::kSysctlPath, {"-n", name});
  base::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  base::ProcessResult r = base::RunProcess(cmd);
  if (r.error) return r.error;
  return r.output;
}

base::Result<std::vector<std::string>> InterfaceAddrs(platform::Interfaces& interfaces) {
  platform::IfAddrs* list = nullptr;
  if (interfaces.getifaddrs(&list) != 0) return base::Error::FromErrno(errno);
  std::vector<std::string> out;
  for (platform::IfAddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (auto ip = base::IPFromSockaddr(ifa->ifa_addr)) out.push_back(ip->String());
  }
  interfaces.freeifaddrs(list);
  return out;
}

}  // namespace

DocumentClock DocumentClockOver(base::Clock wall) {
  auto ms = [wall] { return model::EpochMsOf(wall()); };
  return {ms, [wall] { return base::FormatRFC3339Nano(wall(), true); }};
}

Hooks HostHooks(platform::Programs& programs, platform::Interfaces& interfaces,
                const base::TimeSource& time, base::RandomSource random) {
  Hooks h;
  h.sysctl_host_uuid = [&programs] { return SysctlValue(programs, "kern.hostuuid"); };
  h.sysctl_jailed = [&programs] { return SysctlValue(programs, "security.jail.jailed"); };
  h.system_hostname = config::SystemHostname;
  h.lookup_host = [steady = time.steady](Deadline deadline, const std::string& name) {
    return LookupHost(steady, deadline, name);
  };
  h.interface_addrs = [&interfaces] { return InterfaceAddrs(interfaces); };
  // /etc/hostid and resolv.conf are small; a larger file is not one of them.
  h.read_file = [](const std::string& path) { return base::ReadFile(path, 64 * 1024); };
  h.now_ms = DocumentClockOver(time.wall).now_ms;
  h.steady = time.steady;
  h.new_instance_id = [wall = time.wall, random = std::move(random)] {
    return model::NewULIDLike(model::EpochMsOf(wall()), random);
  };
  h.getpid = [] { return static_cast<int64_t>(::getpid()); };
  h.log = [](const std::string& line) { base::Log(line); };
  return h;
}

}  // namespace tarnwick::agent
