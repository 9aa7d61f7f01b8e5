// Fuzzes the per-jail configuration reader: the input is both the jail.conf
// that is checked and jail(8)'s export of it, so the include and line
// continuation refusal, the export parser, every carry rule and the
// confinement of the planned definition see arbitrary text.
#include <cstdint>
#include <string>

#include "import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto b = import_fuzz::Source(in, in, "");
  import_fuzz::CheckPlan(b.Plan("web"));
  // The export alone, behind a configuration that is accepted.
  auto clean = import_fuzz::Source("web {}", in, "");
  import_fuzz::CheckPlan(clean.Plan("web"));
  auto params = tarnwick::importer::OneJail(in, "web");
  if (params) {
    bool named = false;
    for (const auto& p : *params) named = named || (p.key == "name" && p.value == "web");
    import_fuzz::Check(named);
  }
  return 0;
}
