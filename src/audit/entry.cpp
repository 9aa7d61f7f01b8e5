/*
 * Turns audit trail entries into one canonical JSON line, reads such lines back, and chains each
 * entry's hash to the one before it. SerializeParts writes every field in a fixed order, split at
 * the place entryHash takes. ComputeHash hashes the previous hash plus head and tail, and
 * Serialize places entryHash between the two parts. Values inside the before and after tables are
 * written with sorted keys, the last duplicate winning, with non-finite numbers and too-deep
 * nesting rejected. This makes the hash depend only on content, not on how a value was assembled.
 * ParseEntry reverses Serialize.
 */
#include "audit/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace tarnwick::audit {
namespace {

namespace json = base::json;

// An entry's serialisation split around the place of "entryHash", so the
// hash input (head + tail) and the stored line (head + entryHash + tail) are
// made from one pass.
struct Parts {
  std::string head;  // "{" through "prevEntryHash", when present
  std::string tail;  // "signatureKey" through the closing "}"
};

// Every key is written with a leading comma, so all callers rely on a member already written
// before it. The head starts with "id" and the tail is appended after the head or after entryHash.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  json::AppendString(out, value);
}

// An empty string is left out, so an empty field and an absent one produce the same line and both
// parse back as "".
void AppendTextIf(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) AppendText(out, key, value);
}

void AppendInt(std::string& out, std::string_view key, int64_t value) {
  AppendKey(out, key);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Any JSON value inside a table. Every object is written with its members
// sorted by key bytes, the last of repeated keys winning, whether it was
// built as a record or decoded: the trail's form must not depend on how the
// caller assembled the value.
base::Error AppendEntryValue(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      return {};
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return {};
    case json::Kind::Number:
      // Exact integers keep their own number text rather than going through a double. Other
      // numbers are formatted from the double.
      if (v.is_exact_integer()) {
        out += v.number_text();
        return {};
      }
      // NaN and infinities have no JSON form, so the whole serialisation fails.
      if (!std::isfinite(v.as_double())) {
        return base::Errorf("audit: unsupported value: {}", json::FormatNumber(v.as_double()));
      }
      out += json::FormatNumber(v.as_double());
      return {};
    case json::Kind::String:
      json::AppendString(out, v.as_string());
      return {};
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (base::Error err = AppendEntryValue(out, item)) return err;
      }
      out.push_back(']');
      return {};
    }
    case json::Kind::Object: {
      std::vector<const json::Member*> members;
      members.reserve(v.members().size());
      for (const json::Member& m : v.members()) members.push_back(&m);
      // The stable sort keeps repeated keys in input order, so skipping all but the last of each
      // run keeps the last. For example, b:1, a:2, b:3 sorts to a:2, b:1, b:3 and writes
      // {"a":2,"b":3}.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Of repeated keys (adjacent after the stable sort) the last wins.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        if (!first) out.push_back(',');
        first = false;
        json::AppendString(out, members[i]->first);
        out.push_back(':');
        if (base::Error err = AppendEntryValue(out, members[i]->second)) return err;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

base::Error AppendTableIf(std::string& out, std::string_view key, const Table& table) {
  // An empty table is left out entirely, like an empty string.
  if (table.empty()) return {};
  AppendKey(out, key);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : table) {
    // Depth is checked on each top-level value before it is written. On failure the partly built
    // string is discarded by SerializeParts' caller.
    if (json::Depth(value) > kMaxTableValueDepth) {
      return base::Errorf("audit: {} {} nests deeper than {} levels", key, json::QuoteString(name),
                          kMaxTableValueDepth);
    }
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name);
    out.push_back(':');
    if (base::Error err = AppendEntryValue(out, value)) return err;
  }
  out.push_back('}');
  return {};
}

void AppendActor(std::string& out, const Actor& a) {
  AppendKey(out, "actor");
  const size_t brace = out.size();
  out.push_back('{');
  AppendTextIf(out, "userId", a.user_id);
  AppendTextIf(out, "apiKeyId", a.api_key_id);
  AppendTextIf(out, "serviceName", a.service_name);
  AppendTextIf(out, "sourceIp", a.source_ip);
  AppendTextIf(out, "userAgent", a.user_agent);
  // Each member brought its own leading comma, so the first one after the brace is removed. If
  // only sourceIp is set, {,"sourceIp":…} becomes {"sourceIp":…}; with no members set the result
  // is {}.
  if (out.size() > brace + 1) out.erase(brace + 1, 1);  // the first member's comma
  out.push_back('}');
}

base::Result<Parts> SerializeParts(const Entry& e) {
  Parts p;
  std::string& h = p.head;
  h.reserve(512);
  // The key order written here is part of every hash input, so any change alters the hash of every
  // entry.
  h += "{\"id\":";
  json::AppendString(h, e.id);
  AppendInt(h, "tsEpochMs", e.ts);
  AppendInt(h, "recordedEpochMs", e.recorded);
  AppendActor(h, e.actor);
  AppendText(h, "action", e.action);
  AppendKey(h, "target");
  h += "{\"kind\":";
  json::AppendString(h, e.target.kind);
  AppendText(h, "id", e.target.id);
  h.push_back('}');
  AppendText(h, "result", e.result);
  if (base::Error err = AppendTableIf(h, "before", e.before)) return err;
  if (base::Error err = AppendTableIf(h, "after", e.after)) return err;
  // prevEntryHash sits in the head, so it is hashed both as the prefix and inside the
  // serialisation.
  AppendTextIf(h, "prevEntryHash", e.prev_entry_hash);

  std::string& t = p.tail;
  AppendTextIf(t, "signatureKey", e.signature_key);
  // A zero retention is left out, while legalHold is always written. This guarantees the tail is
  // never just "}" and always starts with a comma.
  if (e.retention_until != 0) AppendInt(t, "retentionUntil", e.retention_until);
  AppendKey(t, "legalHold");
  t += e.legal_hold ? "true" : "false";
  AppendTextIf(t, "why", e.why);
  AppendTextIf(t, "where", e.where);
  t.push_back('}');
  return p;
}

base::Error DecodeTable(const json::ObjectReader& r, std::string_view key, Table& out) {
  const json::Value* v = r.Find(key);
  // An absent or null value leaves `out` untouched rather than clearing it.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return base::Errorf("cannot decode {} into the table field {}", v->kind_name(), json::QuoteString(key));
  }
  Table table;
  // A repeated key keeps its last value, as AppendEntryValue does when writing.
  for (const json::Member& m : v->members()) table[m.first] = m.second;  // last repeat wins
  out = std::move(table);
  return {};
}

}  // namespace

base::Error Entry::ComputeHash(std::string_view prev_view) {
  // `prev_view` may be this entry's own prev_entry_hash: copy it first.
  std::string prev(prev_view);
  prev_entry_hash = prev;
  // SerializeParts never reads entry_hash, so clearing it only ensures that a failed computation
  // leaves no stale hash. The result is the hex SHA-256 of prev + head + tail.
  entry_hash.clear();
  auto parts = SerializeParts(*this);
  if (!parts) return parts.error();
  std::string input;
  input.reserve(prev.size() + parts->head.size() + parts->tail.size());
  input.append(prev).append(parts->head).append(parts->tail);
  entry_hash = base::HexEncode(base::Sha256(input));
  return {};
}

Entry New(model::EpochMs now, const base::RandomSource& random, std::string action, model::ResourceRef target,
          Result result) {
  Entry e;
  e.id = model::NewULIDLike(now, random);
  e.ts = now;
  // A new entry's recorded time equals its event time.
  e.recorded = e.ts;
  e.action = std::move(action);
  e.target = std::move(target);
  e.result = std::move(result);
  return e;
}

base::Result<std::string> Serialize(const Entry& entry) {
  auto parts = SerializeParts(entry);
  if (!parts) return parts.error();
  std::string line = std::move(parts->head);
  // entryHash is omitted when empty, so an entry that has not been hashed serialises as head
  // followed by tail.
  AppendTextIf(line, "entryHash", entry.entry_hash);
  line += parts->tail;
  return line;
}

base::Result<Entry> ParseEntry(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return parsed.error();
  Entry e;
  json::ObjectReader r(*parsed);
  r.Text("id", e.id);
  r.Int("tsEpochMs", e.ts);
  r.Int("recordedEpochMs", e.recorded);
  r.Record("actor", e.actor, [](const json::Value& v, Actor& a) {
    json::ObjectReader ar(v);
    ar.Text("userId", a.user_id);
    ar.Text("apiKeyId", a.api_key_id);
    ar.Text("serviceName", a.service_name);
    ar.Text("sourceIp", a.source_ip);
    ar.Text("userAgent", a.user_agent);
    return ar.error();
  });
  r.Text("action", e.action);
  r.Record("target", e.target, [](const json::Value& v, model::ResourceRef& ref) {
    json::ObjectReader tr(v);
    tr.Text("kind", ref.kind);
    tr.Text("id", ref.id);
    return tr.error();
  });
  r.Text("result", e.result);
  // The tables are decoded only while no earlier field has failed, and a table error is recorded
  // through Fail.
  if (r.error().ok()) r.Fail(DecodeTable(r, "before", e.before));
  if (r.error().ok()) r.Fail(DecodeTable(r, "after", e.after));
  r.Text("prevEntryHash", e.prev_entry_hash);
  r.Text("entryHash", e.entry_hash);
  r.Text("signatureKey", e.signature_key);
  r.Int("retentionUntil", e.retention_until);
  r.Bool("legalHold", e.legal_hold);
  r.Text("why", e.why);
  r.Text("where", e.where);
  // The first recorded error wins, and no partial Entry is returned.
  if (base::Error err = r.error()) return err;
  return e;
}

}  // namespace tarnwick::audit
