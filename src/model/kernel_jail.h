// One prison as the kernel holds it, dying ones included: what the kernel
// reader reports and the inventory merges with the stored definitions and
// jail.conf. A plain value owned by its holder.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::model {

struct KernelJail {
  int jid = 0;
  std::string name;
  std::string path;      // the jail root as the kernel holds it
  std::string hostname;
  std::vector<std::string> ip4;  // dotted quads in kernel order
  bool dying = false;    // removed but still held by processes or sockets

  friend bool operator==(const KernelJail&, const KernelJail&) = default;
};

}  // namespace tarnwick::model
