/*
 * Reads a trail line by line and stops at the first line that fails a check: it must parse,
 * serialise back to exactly its own bytes, name the previous entry's hash and match its own hash.
 * The result counts the accepted entries and keeps the last hash; `each` sees each accepted entry
 * in order.
 */
#include "audit/verify.h"

#include "audit/sink.h"

namespace tarnwick::audit {

TrailCheck VerifyTrail(std::istream& in, const std::function<void(const Entry&)>& each) {
  TrailCheck out;
  std::string prev;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    auto fail = [&](std::string why) {
      out.line = n;
      out.problem = std::move(why);
      return out;
    };
    // getline sets eof only when the stream ended before a line feed.
    const bool cut = in.eof();  // the last line, and no line feed after it
    if (line.empty()) continue;
    if (line.size() >= kMaxLineBytes) return fail("longer than any entry the agent writes");
    auto entry = ParseEntry(line);
    if (!entry) {
      return fail(cut ? "cut short (an entry without its line feed): " + entry.error().message()
                      : "unreadable: " + entry.error().message());
    }
    auto again = Serialize(*entry);
    // Byte equality also rejects keys or spacing that ParseEntry tolerates.
    if (!again || *again != line) return fail("not written as the agent writes entries");
    if (entry->prev_entry_hash != prev) {
      return fail(prev.empty() ? "names a previous entry, but none stands before it"
                               : "does not name the entry before it (" + prev + ")");
    }
    const std::string stored = entry->entry_hash;
    if (entry->ComputeHash(prev) || entry->entry_hash != stored) return fail("entryHash does not match the entry");
    if (cut) return fail("cut short (an entry without its line feed)");
    prev = stored;
    ++out.entries;
    out.last_hash = stored;
    if (each) each(*entry);
  }
  if (in.bad()) {
    out.problem = "could not be read to its end";
    out.line = 0;
  }
  return out;
}

}  // namespace tarnwick::audit
