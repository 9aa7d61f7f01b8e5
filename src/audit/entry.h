// One recorded action of the audit trail, its exact serialisation and its
// place in the hash chain.
//
// The serialisation is the contract of the trail: compact JSON, fields in
// the order declared below, tables (and every object inside them) with their
// members sorted by the bytes of their keys, strings escaped as the JSON
// writer does (<, >, & and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD),
// integers in decimal and other numbers in their shortest round-trip form.
// An entry's hash is the lower-case hex SHA-256 of the previous entry's hash
// text (nothing for the first entry) immediately followed by the entry's
// serialisation with "prevEntryHash" set and without "entryHash". Another
// writer following these rules produces the same bytes and hashes, so a
// trail can be verified by anyone holding it.
//
// Entries are plain values; nothing here is shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "model/resource.h"
#include "model/types.h"

namespace tarnwick::audit {

// The outcome of a recorded action. The system writes the three texts below.
using Result = std::string;
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kDenied = "denied";

// Who acted. Written as an object with each key left out when empty, so an
// actor with no members is written {}.
struct Actor {
  std::string user_id;       // "userId"; never set by this system
  std::string api_key_id;    // "apiKeyId"
  std::string service_name;  // "serviceName"
  std::string source_ip;     // "sourceIp"
  std::string user_agent;    // "userAgent"; never set by this system

  friend bool operator==(const Actor&, const Actor&) = default;
};

// A table of text to any JSON value, written sorted by key bytes (the
// ordering of std::map over std::string is that byte order).
using Table = std::map<std::string, base::json::Value>;

// The deepest value a table may hold. The entry's object and the table take
// two of the levels the JSON reader accepts, so a deeper value would make a
// line that ParseEntry, and with it the next audit::Open, refuses.
inline constexpr size_t kMaxTableValueDepth = base::json::kMaxDepth - 2;

struct Entry {
  model::ID id;                         // "id"
  model::EpochMs ts = 0;                // "tsEpochMs"
  model::EpochMs recorded = 0;          // "recordedEpochMs"
  Actor actor;                          // "actor", always written
  std::string action;                   // "action", always written
  model::ResourceRef target;            // "target", always written
  Result result;                        // "result", always written
  Table before;                         // "before", omitted when empty
  Table after;                          // "after", omitted when empty
  std::string prev_entry_hash;          // "prevEntryHash", omitted when empty
  std::string entry_hash;               // "entryHash", omitted when empty
  std::string signature_key;            // "signatureKey", omitted when empty
  model::EpochMs retention_until = 0;   // "retentionUntil", omitted when 0
  bool legal_hold = false;              // "legalHold", always written
  std::string why;                      // "why", omitted when empty
  std::string where;                    // "where", omitted when empty

  // Sets prev_entry_hash to `prev`, clears entry_hash and sets it by the
  // chain rule. Fails only when the entry cannot be serialised (a value
  // that is not finite, or nested deeper than kMaxTableValueDepth, inside a
  // table); entry_hash is then left empty.
  base::Error ComputeHash(std::string_view prev);
};

// A fresh entry made at `now`: a new identifier of `now` and `random`
// (model::NewULIDLike), ts and recorded both `now`, and the three given
// fields.
Entry New(model::EpochMs now, const base::RandomSource& random, std::string action, model::ResourceRef target,
          Result result);

// The entry's serialisation as stored, without the line feed: "entryHash"
// and "prevEntryHash" are written when set. Fails on a number that is not
// finite, or a value nested deeper than kMaxTableValueDepth, inside "before"
// or "after".
base::Result<std::string> Serialize(const Entry& entry);

// Decodes one line of a trail (without its line feed) into an entry: keys
// are matched to fields exactly or without regard to letter case, unknown
// keys are ignored, the last of repeated keys wins.
base::Result<Entry> ParseEntry(std::string_view line);

}  // namespace tarnwick::audit
