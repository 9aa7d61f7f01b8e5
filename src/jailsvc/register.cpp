#include "jailsvc/register.h"

#include <sys/stat.h>

#include <cerrno>

#include "agentsvc/schema.h"
#include "base/log.h"
#include "base/text.h"
#include "jailsvc/console_tool.h"
#include "jailsvc/import_tools.h"
#include "jailsvc/lifecycle_tools.h"
#include "jailsvc/preflight.h"
#include "jailsvc/read_tools.h"
#include "jailsvc/schema.h"
#include "jailsvc/state_tool.h"
#include "jailsvc/update_tool.h"
#include "jailsvc/watch_tool.h"

namespace tarnwick::jailsvc {

std::string JailDataDir(std::string_view setting) {
  return setting.empty() ? std::string(kDefaultJailDataDir) : std::string(setting);
}

base::Result<std::string> JudgeJailDataDir(std::string_view setting, std::string_view cwd, platform::Files& files) {
  std::string dir = JailDataDir(setting);
  if (dir.find('\0') != std::string::npos) {
    return base::Errorf("TARNWICK_JAIL_DATA {} holds a NUL byte", base::Quote(dir));
  }
  if (!dir.starts_with("/") && !cwd.empty()) {
    // Relative to where the agent was started, which nothing later
    // remembers: said once, in the words of the path it stands for.
    std::string absolute = base::Clean(std::string(cwd) + "/" + dir);
    base::Logf("jail: TARNWICK_JAIL_DATA {} means {}", base::Quote(dir), absolute);
    dir = std::move(absolute);
  }
  struct stat st{};
  if (files.fstatat(platform::FB_AT_FDCWD, dir.c_str(), &st, 0) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("TARNWICK_JAIL_DATA {} is not a directory", base::Quote(dir));
    return dir;
  }
  int err = errno;
  if (err == ENOENT) return dir;
  return base::Wrapf(base::Error::PathErrno("stat", dir, err), "TARNWICK_JAIL_DATA");
}

std::string HostBookFile(std::string_view data_dir) { return std::string(data_dir) + "/host-changes"; }

std::string AliasBookFile(std::string_view data_dir) { return std::string(data_dir) + "/interface-aliases"; }

namespace {

// The tools registered straight from their handlers, in their order.
void RegisterCoreTools(const Shared& s, mcp::Registry& registry) {
  registry.Register("jail.list", kListHelp, agentsvc::EmptyObjectSchema(), JailListHandler(s.kernel, s.rt));
  registry.Register("jail.state", kStateHelp, agentsvc::EmptyObjectSchema(),
                    JailStateHandler(s.kernel, s.store, s.rt, s.platform, s.datasets));
  registry.Register("jail.get", kGetHelp, s.id_schema, JailGetHandler(s.kernel, s.rt));
  registry.Register("jail.definition", kDefinitionHelp, DefinitionSchema(), JailDefinitionHandler(s.store, s.rt));
  registry.Register("jail.create", kCreateHelp, JailDefinitionSchema(), JailCreateHandler(s.kernel, s.store, s.rt));
  registry.Register("jail.start", kStartHelp, s.id_schema, JailStartHandler(s.kernel, s.store, s.rt));
  registry.Register("jail.stop", kStopHelp, s.id_schema, JailStopHandler(s.kernel, s.store, s.rt));
  registry.Register("jail.delete", kDeleteHelp, s.id_schema, JailDeleteHandler(s.kernel, s.store, s.rt));
  registry.Register("jail.console.attach", kConsoleHelp, s.id_schema,
                    JailConsoleHandler(s.console, s.kernel, s.console_shell, s.platform.time.wall));
  registry.Register("jail.preflight", kPreflightHelp, PreflightSchema(), JailPreflightHandler(s.kernel, s.store, s.rt));
}

}  // namespace

base::Error RegisterTools(agentsvc::Runtime& rt, mcp::Registry& registry, RegisterOptions opts) {
  // One store for every tool: it serialises its own operations, which holds
  // only while all writes go through the same one. A write cut short by a
  // crash of the last run leaves its temporary file, removed here; a store
  // that cannot be read now fails its tools' calls, which say why.
  auto store = std::make_shared<HostDefinitionStore>(opts.data_dir, *opts.platform.files);
  if (auto cleared = store->ClearLeftovers(); !cleared) {
    base::Logf("jailsvc: definition store: clearing leftover files: {}", cleared.error().message());
  } else {
    for (const std::string& name : *cleared) base::Logf("jailsvc: definition store: removed leftover {}", name);
  }
  Shared s{rt,
           opts.platform,
           opts.kernel,
           store,
           std::make_shared<host::zfs::Lister>(*opts.platform.zfs),
           IDSchema(),
           opts.console,
           opts.console_shell ? opts.console_shell : console::Login(*opts.platform.terminals)};

  // The watcher first, so it starts while the service is still starting.
  RegisterWatch(s.rt, registry, s.kernel, s.platform.kqueue, s.platform.time.wall);
  RegisterImport(s.rt, registry, s.kernel, s.store, s.platform);
  RegisterCoreTools(s, registry);
  RegisterUpdate(s.rt, registry, s.kernel, s.store);
  return {};
}

}  // namespace tarnwick::jailsvc
