// State one server shares with its connections and their threads. They
// hold it by shared_ptr, so a thread that outlives the Server object (one
// whose connection was taken over) never touches freed memory.
//
// Tracking: every connection is counted in `live` from its accept until it
// is gone, or until it is taken over (Release); the Server's destructor
// waits for `live` to reach zero. Every connection not taken over has a
// kill function in `conns`, which Close runs under `mu`: it shuts the
// socket down and returns the context of the request in progress (if any),
// which Close fires after releasing `mu`, and a drain function, which
// Drain runs instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "http/server.h"
#include "http/disconnect_watcher.h"

namespace tarnwick::http::detail {

using KillFn = std::function<std::shared_ptr<base::Context>()>;
// Asks a connection to end once the request in progress is answered, or at
// once when it has none (Server::Drain). Runs under `mu`, so it only posts
// the request to the connection's loop.
using DrainFn = std::function<void()>;

struct ServerState {
  explicit ServerState(ServerOptions o) : opts(std::move(o)) {}

  std::chrono::system_clock::time_point Now() const {
    return opts.now();
  }
  // The steady time, the base of every deadline.
  Deadline SteadyNow() const { return opts.steady(); }
  Deadline After(std::chrono::milliseconds d) const { return DeadlineAfter(opts.steady, d); }

  // Sets (or replaces) the kill and drain functions of connection `id`;
  // false when the server is closed (or draining), and the connection must
  // end.
  bool Register(uint64_t id, KillFn kill, DrainFn drain) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns[id] = std::move(kill);
    drains[id] = std::move(drain);
    return true;
  }

  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    drains.erase(id);
  }

  // Hands connection `id` over to its handler: Close no longer touches it
  // and the destructor no longer waits for it. False when the server
  // closed first.
  bool Release(uint64_t id) {
    std::lock_guard lock(mu);
    if (closed || conns.erase(id) == 0) return false;
    drains.erase(id);
    EndOne();
    return true;
  }

  // The end of a connection that was not released.
  void ConnDone() {
    std::lock_guard lock(mu);
    EndOne();
  }

  // One connection fewer; the last one of a draining server stops it.
  // Needs mu.
  void EndOne() {
    --live;
    if (live == 0 && drained) drained();
    cv.notify_all();
  }

  const ServerOptions opts;
  // Set once before the first connection is accepted.
  std::unique_ptr<DisconnectWatcher> watcher;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t live = 0;
  std::map<uint64_t, KillFn> conns;
  std::map<uint64_t, DrainFn> drains;
  // Set by Server::Drain: stops serving once no connection is left; runs
  // under mu.
  std::function<void()> drained;
};

}  // namespace tarnwick::http::detail
