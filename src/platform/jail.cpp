// The per-thread error text of the jail calls, written by whichever
// implementation of Jails serves the call (the simulated host, a double),
// and the text form of the kernel's address values.
#include "platform/jail.h"

namespace tarnwick::platform {

thread_local char jail_errmsg[FB_JAIL_ERRMSGLEN];

std::vector<std::string> IP4Addrs(std::span<const uint8_t> raw) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    out.push_back(std::to_string(raw[i]) + "." + std::to_string(raw[i + 1]) + "." + std::to_string(raw[i + 2]) +
                  "." + std::to_string(raw[i + 3]));
  }
  return out;
}

}  // namespace tarnwick::platform
