// The bridge between one web console's WebSocket and its shell's socket,
// for the broker's upgrade handler and its tests.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/result.h"
#include "http/server.h"

namespace tarnwick::console::detail {

// Starts the thread that pumps the shell's output to the client.
using ThreadStarter = std::function<base::Result<std::thread>(std::function<void()>)>;

// Bridges `client` and the shell's socket `shell` until either ends, then
// closes both once. The first side to end decides the last frame (a close
// frame, or none when the client is gone); no frame follows it. `path`
// names the console in log lines.
void ProxyConsole(http::HijackedConn& client, int shell, const std::string& path, const ThreadStarter& start);

}  // namespace tarnwick::console::detail
