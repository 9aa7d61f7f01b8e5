/*
 * Implements the "jail.console.attach" tool. The handler resolves the id to a running jail through
 * the kernel adapter, has the broker ensure a console socket, confirms that the path is a socket,
 * and trades it for a one-time link from the broker's Web. SameJail is the check the broker runs
 * later, when a connection arrives. Every failure returns the one shared error.
 */
#include "jailsvc/console_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "agentsvc/args.h"
#include "model/jail.h"

namespace tarnwick::jailsvc {

const char kConsoleHelp[] =
    "Open one jail console.\n\nid = name from jail.list. A running jail that does not already have a console gets "
    "one under this agent's run directory. The answer is one path under that directory. The session service opens "
    "it once. The answer has no host, port, url, or password.";

// Built once and returned by reference, so every refusal is the same object with the same text.
const base::Error& ErrConsoleTool() {
  static const base::Error err = base::Error::New("jail.console.attach: no console");
  return err;
}

std::optional<console::JailRef> RunningJail(Kernel& kernel, const std::string& id) {
  base::Result<model::Jail> jail = kernel.Get(id);
  // A failed Get, a jail id of zero or less, or a status that is not running each give nullopt.
  if (!jail.ok() || jail->jail_id <= 0 || !model::IsRunning(jail->status)) return std::nullopt;
  return console::JailRef{jail->jail_id, jail->meta.name};
}

console::JailCheck SameJail(std::shared_ptr<Kernel> kernel) {
  // The lambda holds the kernel pointer, which keeps the adapter alive as long as the check. A
  // failed list or an absent jail id gives false; otherwise the first entry with that id decides,
  // by its name and its status.
  return [kernel](const console::JailRef& want) {
    base::Result<std::vector<model::Jail>> jails = kernel->List();
    if (!jails.ok()) return false;
    for (const model::Jail& j : *jails) {
      if (j.jail_id == want.jid) return j.meta.name == want.name && model::IsRunning(j.status);
    }
    return false;
  };
}

std::shared_ptr<console::Broker> NewConsoleBroker(std::shared_ptr<Kernel> kernel, base::Clock now,
                                                  base::RandomSource random, platform::Files& files,
                                                  std::string_view dir) {
  return std::make_shared<console::Broker>(dir, SameJail(std::move(kernel)), std::move(now), std::move(random),
                                           files);
}

mcp::ToolHandler JailConsoleHandler(std::shared_ptr<console::Broker> broker, std::shared_ptr<Kernel> kernel,
                                    console::Shell shell, base::Clock now) {
  return [broker, kernel, shell = std::move(shell),
          now](const base::json::Value& args) -> base::Result<base::json::Value> {
    if (!broker || !kernel) return ErrConsoleTool();
    base::Result<std::string> id = agentsvc::RequireID(args);
    if (!id.ok()) return ErrConsoleTool();
    // An id that names no running jail passes a default JailRef instead of being refused here, so
    // Ensure's answer decides.
    console::JailRef jail = RunningJail(*kernel, *id).value_or(console::JailRef{});
    base::Result<std::string> path = broker->Ensure(*id, jail, shell);
    if (!path.ok()) return ErrConsoleTool();
    struct stat st {};
    // lstat rather than stat, so a link that points at a socket does not pass.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return ErrConsoleTool();
    base::Result<std::string> link = broker->Web(*path, now());
    if (!link.ok()) return ErrConsoleTool();
    base::json::Value answer = base::json::Value::Table();
    answer.Set("path", *link);
    return answer;
  };
}

}  // namespace tarnwick::jailsvc
