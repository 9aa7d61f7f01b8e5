// The kernel event queues the change watcher falls back to: the simulated
// host's over the state directory chosen by $JAILSIM_DIR (Store::Default()).
#include "platform/sim/host.h"

namespace tarnwick::platform {

Kqueue& DefaultKqueue() {
  static sim::SimKqueue kqueue(sim::Store::Default());
  return kqueue;
}

}  // namespace tarnwick::platform
