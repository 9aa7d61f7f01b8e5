// Fuzzes the fstab reader: the input is a jail's fstab, behind a
// configuration that names it, so every line rule, the mount targets and the
// line limit see arbitrary text.
#include <cstdint>
#include <string>

#include "import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string exported =
      "name=web\x1fpath=/b/jails/web/root\x1fmount.fstab=/b/jails/web/fstab\x1fmount.devfs\n";
  auto b = import_fuzz::Source("web {}", exported, in);
  auto plan = b.Plan("web");
  import_fuzz::CheckPlan(plan);
  if (plan) {
    for (const auto& m : plan->definition.mounts) {
      // A carried nullfs mount lies inside the jail's root.
      if (m.type == "nullfs") import_fuzz::Check(m.target.find("/..") == std::string::npos);
    }
  }
  return 0;
}
