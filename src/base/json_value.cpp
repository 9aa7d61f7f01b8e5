// JSON values: construction, copies and destruction without recursion, look-
// up and comparison (the contract is in json.h).
#include <charconv>
#include <map>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::base::json {

// The integer constructors keep the exact decimal text beside the double. An int64 above 2^53
// loses digits in num_ but not in str_, and operator== compares two such values by that text. The
// longest int64, "-9223372036854775808", is 20 bytes, so 24 is enough.
Value::Value(int64_t v) : kind_(Kind::Number), exact_int_(true), num_(static_cast<double>(v)) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str_.assign(buf, r.ptr);
}

// The largest uint64, 18446744073709551615, is 20 digits and also fits the 24-byte buffer.
Value::Value(uint64_t v) : kind_(Kind::Number), exact_int_(true), num_(static_cast<double>(v)) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str_.assign(buf, r.ptr);
}

// A double leaves exact_int_ unset, so equality with it goes by num_ rather than by text.
Value::Value(double v) : kind_(Kind::Number), num_(v), str_(FormatNumber(v)) {}

// Copies every scalar field but leaves items_ and members_ empty; the copy constructor fills the
// children afterwards.
Value Value::ShallowCopy() const {
  Value v;
  v.kind_ = kind_;
  v.bool_ = bool_;
  v.table_ = table_;
  v.exact_int_ = exact_int_;
  v.num_ = num_;
  v.str_ = str_;
  v.src_begin_ = src_begin_;
  v.src_end_ = src_end_;
  return v;
}

Value::Value(const Value& other) : Value(other.ShallowCopy()) {
  if (!other.HasChildren()) return;
  // Copy level by level: each pair is a copied container still to be
  // filled from its original. A vector's elements do not move once it is
  // filled, so the pointers stay valid.
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    to->items_.reserve(from->items_.size());
    for (const Value& item : from->items_) to->items_.push_back(item.ShallowCopy());
    to->members_.reserve(from->members_.size());
    for (const Member& m : from->members_) to->members_.emplace_back(m.first, m.second.ShallowCopy());
    // Nested containers are queued only after both vectors are fully filled, so the addresses
    // taken here are not moved by later growth.
    for (size_t i = 0; i < from->items_.size(); ++i) {
      if (from->items_[i].HasChildren()) work.emplace_back(&to->items_[i], &from->items_[i]);
    }
    for (size_t i = 0; i < from->members_.size(); ++i) {
      if (from->members_[i].second.HasChildren()) {
        work.emplace_back(&to->members_[i].second, &from->members_[i].second);
      }
    }
  }
}

// Builds the complete copy first, so the move assignment below still works when `other` lies
// inside this value.
Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value: keep the old contents alive until
  // `other` has been taken.
  Value old(std::move(*this));
  kind_ = other.kind_;
  bool_ = other.bool_;
  table_ = other.table_;
  exact_int_ = other.exact_int_;
  num_ = other.num_;
  str_ = std::move(other.str_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  src_begin_ = other.src_begin_;
  src_end_ = other.src_end_;
  // `old` is destroyed on return, releasing the previous contents only after `other` has been
  // emptied into this value.
  return *this;
}

// Only children that have their own children are moved to `out`. Leaf children are dropped when
// the vectors are cleared, which needs no further nesting.
void Value::TakeChildren(std::vector<Value>& out) {
  for (Value& item : items_) {
    if (item.HasChildren()) out.push_back(std::move(item));
  }
  items_.clear();
  for (Member& m : members_) {
    if (m.second.HasChildren()) out.push_back(std::move(m.second));
  }
  members_.clear();
}

Value::~Value() {
  if (!HasChildren()) return;
  // Detach nested containers onto a list instead of letting each destructor
  // call the next one level down.
  std::vector<Value> pending;
  TakeChildren(pending);
  // Each popped value gives up its nested children before it leaves scope, so the call depth stays
  // the same at any nesting. A chain 10000 levels deep keeps just one entry in `pending` at a
  // time.
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.TakeChildren(pending);
  }
}

Value Value::Array(std::vector<Value> items) {
  Value v = Array();
  v.items_ = std::move(items);
  return v;
}

Value Value::StringArray(const std::vector<std::string>& items) {
  Value v = Array();
  v.items_.reserve(items.size());
  for (const std::string& s : items) v.items_.emplace_back(s);
  return v;
}

Value Value::TableOf(const std::map<std::string, std::string>& m) {
  Value v = Table();
  v.members_.reserve(m.size());
  for (const auto& [key, text] : m) v.members_.emplace_back(key, Value(text));
  return v;
}

std::string_view Value::kind_name() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a kind_ outside the listed enumerators.
  return "null";
}

Value& Value::Push(Value v) {
  // A null becomes an array on its first push.
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(v));
  return *this;
}

// Exact matches are searched before case-folded ones, newest first. With members
// {"Name":1,"name":2}, Find("Name") gives 1 and Find("NAME") gives 2.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  // Replaces only the last member with exactly this key, so earlier duplicates stay; there is no
  // case folding here, unlike Find.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(v);
      return *this;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::SetIf(bool keep, std::string key, Value v) {
  if (keep) Set(std::move(key), std::move(v));
  return *this;
}

// Compares with an explicit work list instead of recursion. Object members must match in both key
// and position, so the same members in a different order compare unequal.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Kind::Number:
        // int64 9007199254740993 and 9007199254740992 share one double but differ in text, so they
        // are unequal. Parsed numbers and doubles compare by num_, where NaN never equals NaN.
        if (x->exact_int_ && y->exact_int_ ? x->str_ != y->str_ : x->num_ != y->num_) return false;
        break;
      case Kind::String:
        if (x->str_ != y->str_) return false;
        break;
      case Kind::Array:
        if (x->items_.size() != y->items_.size()) return false;
        for (size_t i = 0; i < x->items_.size(); ++i) work.emplace_back(&x->items_[i], &y->items_[i]);
        break;
      case Kind::Object:
        if (x->members_.size() != y->members_.size()) return false;
        for (size_t i = 0; i < x->members_.size(); ++i) {
          if (x->members_[i].first != y->members_[i].first) return false;
          work.emplace_back(&x->members_[i].second, &y->members_[i].second);
        }
        break;
    }
  }
  return true;
}

}  // namespace tarnwick::base::json
