// What only tests look at inside the watch library: how many subscriptions
// wait on a signal, and so how many waits the ring's next append would end.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "watch/ring.h"
#include "watch/signal.h"

namespace tarnwick::watch {

class SignalPeer {
 public:
  static size_t Subscribers(const Signal& s) {
    std::lock_guard lock(s.mu_);
    return s.subscribers_.size();
  }
};

class RingPeer {
 public:
  // Each wait still in place: none that its time limit or context ended.
  static size_t Waiting(const Ring& ring) {
    std::shared_ptr<Signal> current;
    {
      std::lock_guard lock(ring.mu_);
      current = ring.notify_;
    }
    return SignalPeer::Subscribers(*current);
  }
};

}  // namespace tarnwick::watch
