// Binding JSON objects to records (the contract is in json.h): integers in
// range, and the field readers of ObjectReader with their error texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::base::json {

namespace {

// Reads v as an integer in [lo, hi]; `target` names what it was for, as
// "an integer" or `the integer field "id"`.
Result<int64_t> ToInteger(const Value& v, int64_t lo, int64_t hi, std::string_view target) {
  // Only numbers are read; a string value, for instance, fails as `cannot decode string into an
  // integer`.
  if (!v.is_number()) return Errorf("cannot decode {} into {}", v.kind_name(), target);
  const std::string& t = v.number_text();
  // Any text with a fraction point or exponent is refused, even when the value is whole: both 2.0
  // and 1e3 fail here, without the out-of-range suffix.
  if (t.find_first_of(".eE") != std::string::npos || !std::isfinite(v.as_double())) {
    return Errorf("cannot decode number {} into {}", t, target);
  }
  int64_t out = 0;
  // The number's source text is parsed, not the double, so an integer such as 9007199254740993
  // keeps its exact digits that a double would round.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // Two cases both get the range suffix: from_chars overflowing int64 (9223372036854775808), or a
  // value that parses but lies outside [lo, hi] (3000000000 for an int field).
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && (out < lo || out > hi))) {
    return Errorf("cannot decode number {} into {}: out of range", t, target);
  }
  // Any other parse failure, or text left over after the digits, gets the plain message without
  // the suffix.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return Errorf("cannot decode number {} into {}", t, target);
  }
  return out;
}

// FieldName("integer", "id") gives `the integer field "id"`, the target phrase used in every field
// error.
std::string FieldName(std::string_view kind, std::string_view key) {
  return fmt::format("the {} field \"{}\"", kind, key);
}

}  // namespace

// The target is "an integer" rather than a field name, since no key is involved.
Result<int64_t> ToInt64(const Value& v) {
  return ToInteger(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   "an integer");
}

// A null value is accepted; Find on a null value finds nothing, so every field reads as absent.
ObjectReader::ObjectReader(const Value& v) : v_(&v) {
  if (!v.is_object() && !v.is_null()) {
    err_ = Errorf("cannot decode {} into an object", v.kind_name());
  }
}

// Returning nullptr once an error is held makes every later reader a no-op, which is how only the
// first error is kept.
const Value* ObjectReader::Field(std::string_view key) {
  if (err_) return nullptr;
  return v_->Find(key);
}

// Unlike Field, Find and Has ignore the error state.
const Value* ObjectReader::Find(std::string_view key) const { return v_->Find(key); }

bool ObjectReader::Has(std::string_view key) const { return v_->Find(key) != nullptr; }

void ObjectReader::TypeError(std::string_view key, const Value& got, std::string_view want) {
  Fail(Errorf("cannot decode {} into {}", got.kind_name(), FieldName(want, key)));
}

void ObjectReader::Text(std::string_view key, std::string& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  if (!f->is_string()) return TypeError(key, *f, "text");
  out = f->as_string();
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  if (!f->is_bool()) return TypeError(key, *f, "boolean");
  out = f->as_bool();
}

// Absent and null both leave `out` untouched; only OptInt resets on null.
void ObjectReader::Int(std::string_view key, int64_t& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  auto r = ToInteger(*f, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     FieldName("integer", key));
  if (!r) return Fail(r.error());
  out = *r;
}

void ObjectReader::Int(std::string_view key, int& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  auto r = ToInteger(*f, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                     FieldName("integer", key));
  if (!r) return Fail(r.error());
  // ToInteger has already held the value to int's range, so the cast does not change it.
  out = static_cast<int>(*r);
}

void ObjectReader::Double(std::string_view key, double& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  if (!f->is_number()) return TypeError(key, *f, "number");
  // A parsed number beyond double range, such as 1e400, is a number with an infinite value; it is
  // refused here as out of range.
  if (!std::isfinite(f->as_double())) {
    return Fail(Errorf("cannot decode number {} into {}: out of range", f->number_text(),
                       FieldName("number", key)));
  }
  out = f->as_double();
}

void ObjectReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) {
    out.reset();
    return;
  }
  auto r = ToInteger(*f, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     FieldName("integer", key));
  if (!r) return Fail(r.error());
  out = *r;
}

void ObjectReader::OptText(std::string_view key, std::optional<std::string>& out) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) {
    out.reset();
    return;
  }
  if (!f->is_string()) return TypeError(key, *f, "text");
  out = f->as_string();
}

void ObjectReader::TextList(std::string_view key, std::vector<std::string>& out) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) {
    out.clear();
    return;
  }
  if (!f->is_array()) return TypeError(key, *f, "text list");
  std::vector<std::string> result;
  result.reserve(f->items().size());
  for (const Value& item : f->items()) {
    if (!item.is_string() && !item.is_null()) return TypeError(key, item, "text list");
    // A null item holds an empty string, so it reads as "".
    result.push_back(item.as_string());
  }
  out = std::move(result);
}

void ObjectReader::TextTable(std::string_view key,
                             std::vector<std::pair<std::string, std::string>>& out) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) {
    out.clear();
    return;
  }
  if (!f->is_object()) return TypeError(key, *f, "text table");
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(f->members().size());
  for (const Member& m : f->members()) {
    if (!m.second.is_string() && !m.second.is_null()) return TypeError(key, m.second, "text table");
    result.emplace_back(m.first, m.second.as_string());
  }
  // As a map: sorted by key, the last of repeated keys kept.
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t w = 0;
  for (size_t i = 0; i < result.size(); ++i) {
    // An entry followed by one with the same key is skipped, so only the last of each run is kept;
    // the example above becomes a:"x", b:"2".
    if (i + 1 < result.size() && result[i + 1].first == result[i].first) continue;
    if (w != i) result[w] = std::move(result[i]);
    ++w;
  }
  result.resize(w);
  out = std::move(result);
}

void ObjectReader::Any(std::string_view key, std::optional<Value>& out) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) {
    out.reset();
    return;
  }
  // The member is copied whole, of any kind; only null is turned into nullopt.
  out = *f;
}

}  // namespace tarnwick::base::json
