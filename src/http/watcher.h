// The disconnect watcher: while an HTTP/1.1 handler runs (a long-poll, an
// event stream), nobody reads its connection, so a client that goes away
// would go unnoticed until the next write. Connections whose request body
// has been consumed are handed here; one thread per server waits on all of
// them with epoll and, when a peer closes, runs the connection's callback
// (which fires the request's context). Bytes that are not an end of stream
// (a pipelined request) end the watch without being consumed.
//
// Threading: Watch and Unwatch may be called from any thread. After Unwatch
// returns, the watcher no longer touches that stream and will not run its
// callback. Callbacks run on the watcher's thread with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

class DisconnectWatcher {
 public:
  // Starts the watcher's thread; fails when the process is out of
  // descriptors.
  static base::Result<std::unique_ptr<DisconnectWatcher>> Start();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Starts watching `stream` under `id` (unique per connection);
  // `on_closed` runs once if the peer closes before Unwatch.
  void Watch(uint64_t id, Stream* stream, std::function<void()> on_closed);
  void Unwatch(uint64_t id);

 private:
  DisconnectWatcher() = default;
  struct Entry {
    Stream* stream;
    std::function<void()> on_closed;
  };
  void Run();
  void RemoveLocked(uint64_t id, int fd);

  int epfd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace tarnwick::http::detail
