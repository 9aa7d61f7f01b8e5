// tarnwick-jail: reads the command line and hands the jail service's
// description to the service runtime, which runs until a signal or a failure.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agentsvc/runtime.h"
#include "base/flags.h"
#include "base/log.h"
#include "jailsvc/console_tool.h"
#include "jailsvc/kernel.h"
#include "jailsvc/register.h"
#include "jailsvc/resources.h"

namespace {

constexpr char kVersion[] = TARNWICK_VERSION;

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
  base::FlagParseResult parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != base::FlagParseResult::Outcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  if (version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  agentsvc::Options opts;
  opts.service = "jail";
  opts.version = kVersion;
  opts.config_path = config_path;
  opts.allow_missing_config = true;
  const char* dev_token = std::getenv("TARNWICK_DEV_TOKEN");
  opts.dev_token = dev_token ? dev_token : "";
  // One kernel adapter serves the tools and the resource report alike.
  auto kernel = std::make_shared<jailsvc::HostKernel>();
  opts.resource_reporter = [kernel](agentsvc::Runtime&) { return jailsvc::ResourcesFrom(*kernel); };
  // The one console broker: its sockets under the run directory, its
  // one-time links served on GET /console/{ticket}.
  std::shared_ptr<console::Broker> consoles = jailsvc::NewConsoleBroker(kernel);
  opts.console = consoles->Handler();
  opts.register_tools = [kernel, consoles](agentsvc::Runtime& rt, mcp::Registry& registry) {
    jailsvc::RegisterOptions ropts;
    ropts.kernel = kernel;
    ropts.console = consoles;
    return jailsvc::RegisterTools(rt, registry, std::move(ropts));
  };

  if (base::Error err = agentsvc::Main(opts)) {
    base::Log(err.message());
    return 1;
  }
  return 0;
}
