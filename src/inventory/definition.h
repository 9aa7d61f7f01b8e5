// One definition of a jail by one source (the agent's definition store or a
// jail(8) configuration file), and the reader of jail(8)'s export format
// that turns `jail -f FILE -e SEP` output into such definitions.
//
// The inventory never parses jail.conf itself: jail(8) resolves the file
// (defaults, variables, includes) and prints one line per jail; this parser
// only picks the name, root path and host name out of those lines. It reads
// no file and runs nothing; pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::inventory {

// Where a definition comes from.
using Origin = std::string;
inline constexpr std::string_view kOriginAgent = "agent";
inline constexpr std::string_view kOriginJailConf = "jailconf";

// The byte jail(8) is asked to put between the parameters of one jail.
inline constexpr char kExportSeparator = '\x1f';

struct Definition {
  std::string name;      // never empty in a record the parser returns
  Origin origin;
  std::string path;      // the root path as the source states it; may be empty
  std::string hostname;  // may be empty
  std::string source;    // the store's name, or the configuration file's path

  friend bool operator==(const Definition&, const Definition&) = default;
};

// The definitions of jail(8)'s export `output`, one per non-blank line, in
// line order, each with `origin` and `source`. Fields are split at the
// separator byte and cut at their first "="; only "name", "path" and
// "host.hostname" are kept (a later repeat wins), after dropping one pair of
// surrounding double or single quotes. A line without a name fails the
// whole output with "SOURCE defines a jail with no name" and no records.
base::Result<std::vector<Definition>> ParseJailConfExport(std::string_view output, const Origin& origin,
                                                          const std::string& source);

}  // namespace tarnwick::inventory
