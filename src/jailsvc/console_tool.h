// "jail.console.attach": a one-time link to a root shell inside a running
// jail. The tool makes sure the jail's console socket exists (the console
// broker) and answers {"path": "/console/" + ticket}; a GET of that path on
// the agent's listener within 60 seconds becomes the WebSocket. Every
// failure is the one text "jail.console.attach: no console", so a caller
// learns nothing about the host from a refusal. It takes no lock of the
// jail service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "console/broker.h"
#include "console/shell.h"
#include "jailsvc/kernel.h"
#include "mcp/registry.h"

namespace tarnwick::jailsvc {

extern const char kConsoleHelp[];

// The tool's only failure: "jail.console.attach: no console".
const base::Error& ErrConsoleTool();

// The running jail that `id` (a name or a jail id) names, by the kernel
// adapter's Get: found only when Get succeeds with a positive jail id and a
// running status.
std::optional<console::JailRef> RunningJail(Kernel& kernel, const std::string& id);

// The broker's check at every connection: a running jail still has that id
// and that name (by the kernel's list, so a jail named like another's id
// cannot stand in for it).
console::JailCheck SameJail(std::shared_ptr<Kernel> kernel);

// The process's console broker over `dir`, checking connections against
// `kernel`, its tickets timed by `now` and drawn from `random`.
std::shared_ptr<console::Broker> NewConsoleBroker(std::shared_ptr<Kernel> kernel, base::Clock now,
                                                  base::RandomSource random, platform::Files& files,
                                                  std::string_view dir = console::kRunDir);

// The handler; `now` is the clock tickets are issued by.
mcp::ToolHandler JailConsoleHandler(std::shared_ptr<console::Broker> broker, std::shared_ptr<Kernel> kernel,
                                    console::Shell shell, base::Clock now);

}  // namespace tarnwick::jailsvc
