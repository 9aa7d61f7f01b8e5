// Fuzzes the JSON parser and writer: any input must be parsed or refused
// without a crash; whatever parses must write out as JSON that parses again
// to the same written form, through every writer (compact, indented, and
// raw compaction of the input), and the raw span of each member must parse
// on its own. The binding helpers are run over the result too.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace json = tarnwick::base::json;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Parses `text` and checks it writes exactly as `want`.
void CheckWritesAs(std::string_view text, const std::string& want) {
  auto v = json::Parse(text);
  Check(v.ok());
  Check(json::Write(*v) == want);
}

void Bind(const json::Value& v) {
  json::ObjectReader r(v);
  std::string text;
  bool flag = false;
  int64_t n = 0;
  int small = 0;
  double d = 0;
  std::optional<int64_t> opt;
  std::vector<std::string> list;
  std::vector<std::pair<std::string, std::string>> table;
  std::optional<json::Value> any;
  r.Text("a", text);
  r.Bool("b", flag);
  r.Int("c", n);
  r.Int("d", small);
  r.Double("e", d);
  r.OptInt("f", opt);
  r.TextList("g", list);
  r.TextTable("h", table);
  r.Any("i", any);
  (void)r.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::Compact(text);  // any text, valid or not
  auto v = json::Parse(text);
  Check(v.ok() == json::Valid(text));
  if (!v.ok()) return 0;

  const std::string once = json::Write(*v);
  CheckWritesAs(once, once);
  CheckWritesAs(json::Compact(text), once);
  if (size <= 1024) CheckWritesAs(json::WriteIndent(*v), once);  // indentation grows with depth squared

  Check(v->src_end() <= size && v->src_begin() < v->src_end());
  // Each level takes at least its opening byte.
  Check(json::Depth(*v) <= json::kMaxDepth && json::Depth(*v) <= size);
  for (const json::Value& item : v->items()) {
    CheckWritesAs(item.RawIn(text), json::Write(item));
  }
  for (const json::Member& m : v->members()) {
    CheckWritesAs(m.second.RawIn(text), json::Write(m.second));
    (void)json::ToInt64(m.second);
  }

  json::Value copy = *v;
  Check(copy == *v);
  Bind(*v);
  return 0;
}
