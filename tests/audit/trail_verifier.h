// Test helper: verifies a whole audit trail, line by line. Every non-empty
// line must decode, re-serialise to exactly its own bytes, name the previous
// line's hash as its "prevEntryHash" (none for the first), and carry the
// hash the chain rule gives. The sink itself only checks the last line at
// open; this finds an edit anywhere.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/entry.h"

namespace tarnwick::testutil {}

namespace tarnwick::audit::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

struct TrailCheck {
  std::string problem;  // empty when the whole chain holds
  size_t entries = 0;   // non-empty lines read
  std::vector<Entry> parsed;
};

inline TrailCheck VerifyTrail(const std::string& path) {
  TrailCheck out;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  std::string prev;
  size_t line_no = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) {
      out.problem = "trail ends without a line feed";
      return out;
    }
    std::string line = content.substr(start, nl - start);
    start = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      out.problem = "line " + std::to_string(line_no) + ": " + why;
      return out;
    };
    auto entry = ParseEntry(line);
    if (!entry) return fail("unreadable: " + entry.error().message());
    if (entry->prev_entry_hash != prev) return fail("does not link to the line before");
    auto again = Serialize(*entry);
    if (!again || *again != line) return fail("not in the trail's serialisation");
    std::string stored = entry->entry_hash;
    if (entry->ComputeHash(prev) || entry->entry_hash != stored) return fail("hash does not match");
    prev = stored;
    ++out.entries;
    out.parsed.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tarnwick::audit::testutil
