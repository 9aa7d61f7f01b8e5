// JSON: a strict parser into an ordered value, a writer with the system's
// exact escaping and number form, and binding helpers for records.
//
// The audit chain and the definition store hash and store the writer's bytes,
// so the writer is exact:
//   - strings: `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 escaped,
//     \b \f \n \r \t short, other control characters as \u00xx (lower-case
//     hex), `"` and `\` escaped, `/` and other non-ASCII raw, every byte that
//     is not part of valid UTF-8 written as U+FFFD;
//   - numbers: integers built from int64 as decimal; every other number in
//     the shortest form that reads back to the same double, as ECMAScript
//     prints it (1e-7, 100, 1e+21, -0); parsed numbers too (as a decoder
//     into a double would give them), so 12345678901234567890 is written
//     12345678901234567000. A number that is not finite (a built infinity,
//     or a parsed 1e400) has no JSON form and is written `null`;
//   - objects: a record (Value::Object) writes its members in the order they
//     were set; a table (Value::Table, and every object the parser produces,
//     as a decoded map would be) writes them sorted by the bytes of their
//     keys, the last of repeated keys winning.
//
// The parser keeps, for every value, the byte span it was read from, so a
// caller holding the source text can take the raw bytes of any member (the
// dispatcher needs "id", "params" and "arguments" exactly as sent). Numbers
// keep their source text. Nesting deeper than 10000 levels, trailing data,
// a byte-order mark, comments, trailing commas, leading zeros, NaN and raw
// control characters in strings are refused; invalid UTF-8 and lone
// surrogate escapes become U+FFFD. A number too large for a double parses
// (the text is valid JSON) with an infinite value, which the binding helpers
// refuse as out of range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// The deepest nesting the parser accepts: this many arrays and objects
// inside one another; one more is an error.
inline constexpr size_t kMaxDepth = 10000;

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}  // NOLINT
  Value(int v) : Value(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v);  // NOLINT: written as an exact decimal integer
  Value(uint64_t v);  // NOLINT: written as an exact decimal integer
  Value(double v);  // NOLINT: written in the shortest round-trip form
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT

  // Copying, comparing and destroying walk the tree without recursion, so a
  // value nested 10000 deep (the parser's limit) is safe on any stack.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Array() { Value v; v.kind_ = Kind::Array; return v; }
  static Value Array(std::vector<Value> items);
  static Value StringArray(const std::vector<std::string>& items);
  // A record: members written in insertion order.
  static Value Object() { Value v; v.kind_ = Kind::Object; return v; }
  // A table: members written sorted by key bytes.
  static Value Table() { Value v = Object(); v.table_ = true; return v; }
  // A table of texts, one member per entry of `m`.
  static Value TableOf(const std::map<std::string, std::string>& m);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_table() const { return kind_ == Kind::Object && table_; }
  // "null", "boolean", "number", "string", "array", "object".
  std::string_view kind_name() const;

  bool as_bool() const { return bool_; }
  double as_double() const { return num_; }
  const std::string& as_string() const { return str_; }
  // A number's text: its source text when parsed, else the text the writer
  // writes.
  const std::string& number_text() const { return str_; }
  // True for a number built from an integer (written as that integer).
  bool is_exact_integer() const { return exact_int_; }

  // Array access.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Appends `v` (a null value becomes an array first). Returns *this for
  // chaining, like Set.
  Value& Push(Value v);

  // Object access. Members in source or insertion order, repeats included.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // The member for `key`: the last member with exactly this key, else the
  // last whose key matches without regard to letter case (Unicode simple
  // case folding, so the Kelvin sign matches "k"); nullptr if none or when
  // this is not an object.
  const Value* Find(std::string_view key) const;
  // Sets `key`: replaces the value of the last member with exactly this
  // key, else appends (a null value becomes a record first). Returns *this
  // for chaining.
  Value& Set(std::string key, Value v);
  // Sets only when `keep` is true (for keys omitted when empty).
  Value& SetIf(bool keep, std::string key, Value v);

  // The source byte span [begin, end) of a parsed value; 0,0 for built values.
  size_t src_begin() const { return src_begin_; }
  size_t src_end() const { return src_end_; }
  // The raw bytes of this value inside the text it was parsed from.
  std::string_view RawIn(std::string_view source) const {
    return source.substr(src_begin_, src_end_ - src_begin_);
  }

  // Structural equality (numbers by value, objects member by member in order).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  Value ShallowCopy() const;  // this value without its elements or members
  bool HasChildren() const { return !items_.empty() || !members_.empty(); }
  void TakeChildren(std::vector<Value>& out);  // moves out the non-leaf ones
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool table_ = false;
  bool exact_int_ = false;
  double num_ = 0;
  std::string str_;  // string value, or a number's text
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t src_begin_ = 0;
  size_t src_end_ = 0;
};

// Parses one complete JSON text. Errors name the problem and its place, as
// "invalid character 'x' looking for beginning of value" or
// "unexpected end of JSON input".
Result<Value> Parse(std::string_view text);

// Whether `text` is one complete, valid JSON text.
bool Valid(std::string_view text);

// How many arrays and objects are nested in `v` at its deepest: 0 for a
// scalar, 1 for [] or {"a":1}, 2 for [[]]. Walks without recursion.
size_t Depth(const Value& v);

// Compact form.
std::string Write(const Value& v);
// Two-space indented form (members on their own lines, "key": value).
std::string WriteIndent(const Value& v);

// Appends `s` as a JSON string literal, quotes included, with the escaping
// above.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);

// The shortest round-trip ECMAScript form of a finite double; "null" for an
// infinity or NaN.
std::string FormatNumber(double d);

// Re-writes a raw JSON text compactly, keeping member order, number texts
// and strings as they are except that `<` `>` `&` U+2028 U+2029 inside
// strings are escaped (the way a raw message embedded in an answer is
// written; existing escapes and any invalid UTF-8 stay as sent). The text
// should be valid JSON; any other text is copied with its white space
// outside strings removed, never read out of bounds.
std::string Compact(std::string_view raw);

// ---- Binding helpers -----------------------------------------------------
//
// An ObjectReader decodes one JSON object into a record field by field with
// the usual rules: a key matches its field exactly, or failing that without
// regard to letter case; unknown keys are ignored; the last of repeated keys
// wins; null leaves a text, number or flag as it was and makes a list,
// table or optional absent; a value of the wrong type is an error naming
// the field. The first error is kept; later reads after an error do nothing.
//
// Errors read `cannot decode <JSON kind> into the <field kind> field "<key>"`
// where the field kind is one of text, boolean, integer, number, text list,
// text table, record, record list; a number an integer field can't hold
// reads `cannot decode number 1.5 into the integer field "id"`, with
// `: out of range` appended when it is an integer too large for the field.
// A value that is not an object reads `cannot decode array into an object`.
//
//   ObjectReader r(value);
//   r.Text("name", definition.name);
//   r.OptInt("enforceStatfs", definition.enforce_statfs);
//   if (auto err = r.error()) return err;
class ObjectReader {
 public:
  // `v` must outlive the reader. A value that is not an object is an error
  // (null reads as an empty object, leaving every field as it was).
  explicit ObjectReader(const Value& v);

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, int& out);
  void Double(std::string_view key, double& out);
  void OptInt(std::string_view key, std::optional<int64_t>& out);
  void OptText(std::string_view key, std::optional<std::string>& out);
  // A list of texts (a null item reads as ""); null empties `out`.
  void TextList(std::string_view key, std::vector<std::string>& out);
  // text -> text table, sorted by key with the last of repeated keys
  // winning; null empties `out`, absent leaves it as it was.
  void TextTable(std::string_view key, std::vector<std::pair<std::string, std::string>>& out);
  // Any value, kept as it is; absent stays nullopt, null becomes nullopt.
  void Any(std::string_view key, std::optional<Value>& out);
  // A nested record or list of records, decoded by `decode` (which returns
  // an Error). null leaves a nested record as it was and empties a list.
  template <typename T, typename F>
  void Record(std::string_view key, T& out, F decode);
  template <typename T, typename F>
  void RecordList(std::string_view key, std::vector<T>& out, F decode);

  // Whether the key is present (with any value, null included).
  bool Has(std::string_view key) const;
  const Value* Find(std::string_view key) const;

  Error error() const { return err_; }
  void Fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

 private:
  const Value* Field(std::string_view key);  // nullptr when absent or failed
  void TypeError(std::string_view key, const Value& got, std::string_view want);
  const Value* v_;
  Error err_;
};

// Decodes a JSON number into an int64, refusing fractions, exponents and
// values out of range with the errors the binder uses, naming "an integer"
// for the field: `cannot decode number 1e3 into an integer`.
Result<int64_t> ToInt64(const Value& v);

template <typename T, typename F>
void ObjectReader::Record(std::string_view key, T& out, F decode) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  if (!f->is_object()) return TypeError(key, *f, "record");
  if (Error e = decode(*f, out)) Fail(std::move(e));
}

template <typename T, typename F>
void ObjectReader::RecordList(std::string_view key, std::vector<T>& out, F decode) {
  const Value* f = Field(key);
  if (!f) return;
  if (f->is_null()) { out.clear(); return; }
  if (!f->is_array()) return TypeError(key, *f, "record list");
  std::vector<T> result;
  result.reserve(f->items().size());
  for (const Value& item : f->items()) {
    T t{};
    if (!item.is_null()) {
      if (!item.is_object()) return TypeError(key, item, "record list");
      if (Error e = decode(item, t)) return Fail(std::move(e));
    }
    result.push_back(std::move(t));
  }
  out = std::move(result);
}

}  // namespace tarnwick::base::json
