// A Bastille source over fixed answers, for the import fuzzers: every path
// exists (resolved lexically), jail.conf and the fstab come from the given
// texts and jail(8)'s export is given too, so an input reaches the reader's
// and carry rules' parsing without touching the host.
#pragma once

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "importer/bastille.h"

namespace import_fuzz {

namespace importer = tarnwick::importer;
namespace base = tarnwick::base;

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline importer::Bastille Source(std::string conf, std::string exported, std::string fstab) {
  importer::Bastille b;
  b.dir = "/b/jails";
  b.run = [exported](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
    return exported;
  };
  b.read_file = [conf, fstab](const std::string&, const std::string&, const std::string& rel,
                              std::size_t limit) -> base::Result<std::string> {
    const std::string& text = base::BaseName(rel) == "jail.conf" ? conf : fstab;
    if (text.size() > limit) return base::Errorf("not a regular file of at most {} bytes", limit);
    return text;
  };
  b.stat_file = [](const std::string&) -> base::Result<struct stat> {
    return base::Error::New("unused");
  };
  b.read_dir = [](const std::string&) -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  b.resolve = [](const std::string& path) -> base::Result<std::string> {
    if (path.empty() || path.front() != '/' || base::ContainsNUL(path)) return base::Error::New("no such file");
    return base::Clean(path);
  };
  b.private_copy = [](std::string_view) -> base::Result<importer::PrivateFile> {
    return importer::PrivateFile{"/private/jail.conf", [] {}};
  };
  return b;
}

// Promises every plan keeps, whatever the input.
inline void CheckPlan(const base::Result<importer::Plan>& plan) {
  if (!plan) {
    Check(!plan.error().message().empty());
    return;
  }
  Check(plan->source == "bastille");
  Check(plan->definition.persist);
  Check(plan->definition.name == "web");
  Check(plan->definition.root == "/b/jails/web" || plan->definition.root.starts_with("/b/jails/web/"));
  Check(!plan->warnings.empty() && plan->warnings.size() <= 2);
  for (const auto& m : plan->definition.mounts) {
    Check(m.target.starts_with("/"));
    if (m.type == "nullfs") Check(m.source.starts_with("/b/"));
  }
  (void)base::json::Write(plan->ToJson());
}

}  // namespace import_fuzz
