// A jail.conf parser of our own, for the simulated `jail -f FILE -e SEP`:
// it reads the configuration and prints every configured jail on one line,
// as jail(8) does, without creating anything.
//
// Accepted syntax: jail blocks `NAME { ... }`; a `*` block and statements
// outside any block as defaults for every jail (outside ones first, then
// `*`, then the jail's own, a later `=` replacing an earlier value in its
// place); `key = value;`, `key = v1, v2;`, `key += value;` (appends to a
// list) and bare flags `key;`; the boolean "no" forms (`nopersist;`,
// `allow.nomount;`) overriding the plain ones; double-quoted strings with
// backslash escapes, single-quoted strings taken literally, bare words, and
// adjacent pieces without blanks between them joined into one value;
// comments `#`, `//` to the end of the line and `/* ... */`; variables
// `$name` and `${name}` in bare words and double-quoted strings, naming a
// parameter of the same jail (`name` is the jail's name), and `$var = ...;`
// statements that define a variable without making it a parameter.
//
// Output, per jail in the order the file first names it: "name=NAME", then
// each parameter in order, separated by SEP: `key=value` (list elements
// joined with ","), a bare `key` for a flag or a true boolean and `nokey`
// (the "no" before the last name component) for a false one. An element
// that is empty or holds blanks, quotes, a backslash, "," ";" "=" "{" "}"
// "#" or "$" is written in double quotes with `"` and `\` escaped.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform::sim {

struct JailConfExport {
  bool ok = false;
  std::string out;  // the lines, each ended by "\n"
  std::string err;  // jail(8)'s message on failure, "jail: ..." and "\n"
};

// Exports the jails of configuration `text`, read from `file` (named in
// messages). A syntax error gives "jail: FILE line N: syntax error"; an
// unknown variable "jail: FILE line N: NAME: unknown variable \"VAR\"".
JailConfExport ExportJailConf(std::string_view text, std::string_view file, std::string_view sep);

}  // namespace tarnwick::platform::sim
