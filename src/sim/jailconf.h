// The simulated `jail -f FILE -e SEP`: reads a jail.conf and prints every
// configured jail on one line, as FreeBSD 14's jail(8) does, without
// creating anything. README.md states the rules (lexical forms, how the
// top-level parameters, wildcard blocks and a jail's own block combine,
// variables, quoting of the output) and where FreeBSD 13 differs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::sim {

struct JailConfExport {
  bool ok = false;  // false: a syntax or file error, exit status 1
  std::string out;  // the lines, each ended by "\n"; empty when !ok
  std::string err;  // jail(8)'s messages, "jail: ..." lines, warnings included
};

// One file an `.include` names.
struct IncludedFile {
  std::string path;
  std::string text;
};

// Resolves an `.include` argument (already made absolute against the
// including file's directory): a glob pattern gives its matches (none is
// fine), a plain path the file itself. An error carries the errno of the
// failed read.
using IncludeLoader = std::function<base::Result<std::vector<IncludedFile>>(const std::string&)>;

// The loader over the real file system (glob(3) and a bounded read).
IncludeLoader FileIncludeLoader();

// Exports the jails of configuration `text`, read from `file` (named in
// messages; "STDIN" for standard input). `includes` resolves `.include`
// statements; by default the real file system.
JailConfExport ExportJailConf(std::string_view text, std::string_view file, std::string_view sep,
                              const IncludeLoader& includes = FileIncludeLoader());

}  // namespace tarnwick::sim
