// tarnwick-jail: reads the command line and the environment, makes the
// platform (FreeBSD's own calls on FreeBSD, the simulated host and the
// host's files elsewhere; the clock) and hands it
// with the jail service's description to the service runtime, which runs
// until a signal or a failure. Nothing below reads the environment or makes
// a platform of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "audit/verify.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "jailsvc/console_tool.h"
#include "jailsvc/kernel.h"
#include "jailsvc/register.h"
#include "jailsvc/resources.h"
#include "platform/platform.h"
#include "watch/timers.h"
#include "watch/workers.h"
#ifdef __FreeBSD__
#include "freebsd/host/host.h"
#else
#include "linux/files.h"
#include "sim/host.h"
#endif

namespace {

constexpr char kVersion[] = TARNWICK_VERSION;

// Every environment setting the process reads; unset reads as empty.
struct Environment {
  std::string dev_token;
  std::string jail_data;
#ifndef __FreeBSD__
  std::string jailsim_dir;
  std::string jailsim_bin;
#endif
  tarnwick::agentsvc::Settings service;
};

// The one table of them, read once at start-up.
Environment ReadEnvironment() {
  Environment env;
  const struct {
    const char* name;
    std::string* value;
  } settings[] = {
      // The development token, used when the configuration names none.
      {"TARNWICK_DEV_TOKEN", &env.dev_token},
      // The token when neither the configuration nor a development token
      // gives one.
      {"TARNWICK_AGENT_TOKEN", &env.service.agent_token},
      // A certificate and key pair, together, over the configuration's.
      {"TARNWICK_TLS_CERT", &env.service.tls_cert},
      {"TARNWICK_TLS_KEY", &env.service.tls_key},
      // How long shutdown waits for tool calls, in milliseconds (30000).
      {"TARNWICK_SHUTDOWN_DRAIN_MS", &env.service.shutdown_drain_ms},
      // The definition store's directory (/var/db/tarnwick/jail).
      {"TARNWICK_JAIL_DATA", &env.jail_data},
#ifndef __FreeBSD__
      // The simulated host's state directory (/var/lib/jailsim).
      {"JAILSIM_DIR", &env.jailsim_dir},
      // The jailsim program that serves the host's programs (the one built
      // with the agent).
      {"JAILSIM_BIN", &env.jailsim_bin},
#endif
  };
  for (const auto& s : settings) {
    const char* v = std::getenv(s.name);
    *s.value = v ? v : "";
  }
  return env;
}

// The directory the process was started in; empty when it cannot be told
// (a relative setting then stays relative to it all the same).
std::string WorkingDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}

// -verify-trail: the whole chain of the trail at `path` checked; one line
// on standard output says what holds, or where it breaks.
int VerifyTrail(const std::string& path) {
  tarnwick::base::Result<tarnwick::base::UniqueFd> fd = tarnwick::base::OpenRegular(path, O_RDONLY);
  if (!fd) {
    std::printf("%s\n", fd.error().message().c_str());
    return 1;
  }
  tarnwick::base::FdReadBuffer buffer(fd->get());
  std::istream in(&buffer);
  tarnwick::audit::TrailCheck check = tarnwick::audit::VerifyTrail(in);
  if (!check.problem.empty()) {
    std::string where = check.line > 0 ? "line " + std::to_string(check.line) + ": " : "";
    std::printf("%s: %s%s; the entries before it (%zu) hold\n", path.c_str(), where.c_str(), check.problem.c_str(),
                check.entries);
    return 1;
  }
  std::printf("%s: %zu entries, chain intact; last entryHash %s\n", path.c_str(), check.entries,
              check.last_hash.empty() ? "(none)" : check.last_hash.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;

  // Everything the agent creates (definitions, the trail and its key,
  // sockets, pid files) is its own alone unless a mode says otherwise.
  umask(077);

  std::string config_path;
  bool version = false;
  base::FlagSet flags("tarnwick-jail");
  flags.StringVar(&config_path, "config", "", "path to JSON config");
  flags.BoolVar(&version, "version", false, "print the version and exit");
  std::string verify_trail;
  flags.StringVar(&verify_trail, "verify-trail", "",
                  "check every line and link of the audit trail FILE and exit (0: the chain holds)");
  base::FlagParseResult parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != base::FlagParseResult::Outcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  if (version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (!verify_trail.empty()) return VerifyTrail(verify_trail);

  const Environment env = ReadEnvironment();

  // The platform of the whole process: FreeBSD's own calls on FreeBSD; else
  // the simulated host over its state directory with the host's own files;
  // the system's clock. Static, because the change watcher's thread uses it
  // until the process ends.
#ifdef __FreeBSD__
  static freebsd::FreeBsdHost host;
  static const platform::Platform platform = host.Bundle(base::SystemTime());
#else
  static const std::unique_ptr<platform::Files> files = linux::NewFiles();
  static sim::SimHost host(sim::Store::DirFor(env.jailsim_dir), sim::SimPrograms::JailsimFor(env.jailsim_bin));
  static const platform::Platform platform = host.Bundle(*files, base::SystemTime());
#endif
  // The process's one random source, handed down with the clocks.
  const base::RandomSource random = base::RandomBytes;

  // Judged before anything is built over it: a store that cannot be would
  // otherwise fail every jail.create of a running agent.
  auto data_dir = jailsvc::JudgeJailDataDir(env.jail_data, WorkingDirectory(), *platform.files);
  if (!data_dir) {
    base::Log(data_dir.error().message());
    return 1;
  }

  agentsvc::Options opts;
  opts.service = "jail";
  opts.version = kVersion;
  opts.config_path = config_path;
  opts.allow_missing_config = true;
  opts.dev_token = env.dev_token;
  // One kernel adapter serves the tools and the resource report alike.
  jailsvc::HostKernelDeps kernel_deps = jailsvc::HostKernelDeps::Over(platform);
  kernel_deps.host.book = jailsvc::HostBookFile(*data_dir);
  kernel_deps.host.earlier_alias_book = jailsvc::AliasBookFile(*data_dir);
  auto kernel = std::make_shared<jailsvc::HostKernel>(std::move(kernel_deps));
  opts.resource_reporter = [kernel](agentsvc::Runtime&) { return jailsvc::ResourcesFrom(*kernel); };
  // The one console broker: its sockets under the run directory, its
  // one-time links served on GET /console/{ticket}.
  std::shared_ptr<console::Broker> consoles = jailsvc::NewConsoleBroker(kernel, platform.time.wall, random,
                                                                         *platform.files);
  opts.console = consoles->Handler();
  opts.register_tools = [dir = *data_dir, kernel, consoles](agentsvc::Runtime& rt, mcp::Registry& registry) {
    // The threads that hand on the jail.watch waits end last, once nothing
    // can start a wait (stops run latest first); open consoles end with the
    // agent too, their threads joined before it returns.
    rt.AtStop([] {
      watch::Workers::StopProcess();
      watch::Timers::StopProcess();
    });
    rt.AtStop([consoles] { consoles->Shutdown(); });
    jailsvc::RegisterOptions ropts;
    ropts.platform = platform;
    ropts.kernel = kernel;
    ropts.data_dir = dir;
    ropts.console = consoles;
    return jailsvc::RegisterTools(rt, registry, std::move(ropts));
  };

  agentsvc::MainHooks hooks;
  hooks.env = env.service;
  hooks.time = platform.time;
  hooks.random = random;
  hooks.files = platform.files;
  hooks.identity = agent::HostHooks(*platform.programs, *platform.interfaces, platform.time, hooks.random);
  if (base::Error err = agentsvc::Main(opts, hooks)) {
    base::Log(err.message());
    return 1;
  }
  return 0;
}
