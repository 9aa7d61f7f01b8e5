// The per-thread error text of the jail calls; written by whichever
// implementation of Jails serves the call (the simulated host, a double).
#include "platform/jail.h"

namespace tarnwick::platform {

thread_local char jail_errmsg[JAIL_ERRMSGLEN];

}  // namespace tarnwick::platform
