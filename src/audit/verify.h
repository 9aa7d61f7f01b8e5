// A whole trail checked, line by line: what an operator runs to know that
// no entry was changed, removed or inserted since the agent wrote it. The
// agent itself only checks the last line when it opens the trail (enough
// to chain on safely); this reads every line and every link.
//
// A line passes when it decodes as an entry, is written exactly as the
// agent writes entries (entry.h: nothing added, reordered or re-spelt),
// names the hash of the line before it as its "prevEntryHash" (none for
// the first line), and carries the hash the chain rule gives. Empty lines
// are passed over, as the agent does at open; a last line without its line
// feed is reported as cut short.
//
// Plain functions over a stream; safe from any thread on streams of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>

#include "audit/entry.h"

namespace tarnwick::audit {

struct TrailCheck {
  std::string problem;    // empty when every line and link holds
  size_t line = 0;        // the line the problem is on (1 for the first)
  size_t entries = 0;     // entries that passed
  std::string last_hash;  // "entryHash" of the last entry that passed
};

// Checks the trail read from `in`; `each` (when given) sees every entry
// that passed, in order.
TrailCheck VerifyTrail(std::istream& in, const std::function<void(const Entry&)>& each = nullptr);

}  // namespace tarnwick::audit
