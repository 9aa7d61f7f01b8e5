/*
 * Tests the JSON module. The parser is run against a directory of conformance files and checked
 * for exact error texts. Strings, numbers and key order are checked on the way out, along with raw
 * source spans, the nesting limit, Compact and the ObjectReader helpers that fill C++ structs. A
 * parsed object is a table and is written with sorted keys, while Object builds a record that
 * keeps insertion order.
 */
#include "base/json.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::base::json {
namespace {

// Reads the whole file in binary mode, so the parser sees the corpus bytes untranslated.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every accepted value must survive a write and a re-read unchanged.
void ExpectStableRewrite(const Value& v, const std::string& what) {
  // The second write is compared with the first, not with the input, because inputs differ in
  // spacing and number spelling.
  const std::string once = Write(v);
  auto again = Parse(once);
  ASSERT_TRUE(again.ok()) << what << ": " << again.error().message() << " in " << once;
  EXPECT_EQ(Write(*again), once) << what;
}

TEST(JsonConformance, Corpus) {
  const std::filesystem::path dir = std::filesystem::path(TARNWICK_TESTDATA) / "json";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Only names of the form letter-underscore count. The letter says the parser must accept (y),
    // must reject (n), or may do either.
    if (name.size() < 2 || name[1] != '_') continue;
    const std::string text = ReadFile(entry.path());
    auto v = Parse(text);
    // Valid must agree with Parse on every file.
    EXPECT_EQ(Valid(text), v.ok()) << name;
    switch (name[0]) {
      case 'y': EXPECT_TRUE(v.ok()) << name << ": " << v.error().message(); break;
      case 'n': EXPECT_FALSE(v.ok()) << name; break;
      default: break;  // i_: either answer, but no crash
    }
    if (v.ok()) ExpectStableRewrite(*v, name);
    ++seen;
  }
  // Keeps an empty or misplaced corpus from passing with no files checked.
  EXPECT_GT(seen, 300);
}

TEST(JsonParse, ErrorTexts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[-x]", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e1", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(JsonParse, DecodesStrings) {
  // Escapes decode to UTF-8, and a surrogate pair joins into one character. A lone surrogate or an
  // invalid raw byte is substituted rather than rejected. There is one substitute per offending
  // escape or byte: the encoded surrogate gives three, and the truncated sequence gives two.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.want) << c.in;
  }
}

TEST(JsonWrite, StringEscaping) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"\\", R"("\"\\")"},
      {"/ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F", "\"/ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
}

TEST(JsonWrite, Numbers) {
  // Plain decimal is used from 1e-6 up to below 1e21, and exponent form outside that range. A
  // positive exponent gets a '+' and a negative one has no leading zero. Infinity, which JSON
  // cannot express, becomes null, and negative zero keeps its sign.
  const struct {
    double in;
    std::string want;
  } doubles[] = {
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {0, "0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {1.23e-18, "1.23e-18"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
    EXPECT_EQ(Write(Value(c.in)), c.want);
  }
  // Integer values keep the full signed and unsigned 64-bit range. Only a value built from an
  // integer counts as an exact integer.
  EXPECT_EQ(Write(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Write(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Write(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_TRUE(Value(int64_t{5}).is_exact_integer());
  EXPECT_FALSE(Value(5.0).is_exact_integer());

  // Parsed numbers are written as the double they stand for; their source
  // text stays available.
  const struct {
    std::string in;
    std::string want;
  } parsed[] = {
      {"12345678901234567890", "12345678901234567000"},
      {"-0", "-0"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"0.10", "0.1"},
      {"123456789012345", "123456789012345"},
      {"1E400", "null"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
  };
  // The 20-digit integer loses precision through double. 1E400 overflows and is written as null,
  // and 1e-400 underflows to a zero that keeps its sign. number_text still returns the source
  // spelling.
  for (const auto& c : parsed) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(Write(*v), c.want) << c.in;
    EXPECT_EQ(v->number_text(), c.in);
  }
}

// Table keys are sorted by byte value, so "B" precedes "a" and the multi-byte key comes last.
TEST(JsonWrite, RecordsInOrderTablesSorted) {
  Value record = Value::Object().Set("b", 1).Set("a", Value::Table().Set("y", 1).Set("x", 2));
  EXPECT_EQ(Write(record), R"({"b":1,"a":{"x":2,"y":1}})");

  auto parsed = Parse(R"({"b":1,"a":2,"b":3,"\u00e9":0,"B":4})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->is_table());
  EXPECT_EQ(parsed->members().size(), 5u);  // source order, repeats kept
  // On writing, only the last value of a repeated key survives, so "b" is written as 3.
  EXPECT_EQ(Write(*parsed), "{\"B\":4,\"a\":2,\"b\":3,\"\xC3\xA9\":0}");

  auto nested = Parse(R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})");
  ASSERT_TRUE(nested.ok());
  // Each level is indented by two spaces and each colon is followed by one space. Empty containers
  // stay on one line, no newline is added at the end, and a scalar is written compactly.
  EXPECT_EQ(WriteIndent(*nested),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(WriteIndent(Value("x")), "\"x\"");
}

TEST(JsonWrite, TableOfTexts) {
  // TableOf gives a table from text pairs, sorted and escaped as usual. An empty list writes as
  // {}.
  Value t = Value::TableOf({{"zone", "a<b"}, {"Zone", ""}, {"\xC3\xA9", "x"}});
  EXPECT_TRUE(t.is_table());
  EXPECT_EQ(Write(t), "{\"Zone\":\"\",\"zone\":\"a\\u003cb\",\"\xC3\xA9\":\"x\"}");
  EXPECT_EQ(Write(Value::TableOf({})), "{}");
}

TEST(JsonParse, RawSpans) {
  // Each parsed value records its byte span, and RawIn cuts that span from the same text. The span
  // excludes surrounding whitespace and keeps a number's spelling, such as 2.50. A value built in
  // code has no span, so src_end is 0.
  const std::string text =
      R"( {"jsonrpc":"2.0", "id" : 7 ,"params":{"arguments": {"b": [1, 2.50], "a":"x"} }} )";
  auto v = Parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->RawIn(text), text.substr(1, text.size() - 2));
  EXPECT_EQ(v->Find("id")->RawIn(text), "7");
  EXPECT_EQ(v->Find("jsonrpc")->RawIn(text), "\"2.0\"");
  const Value* args = v->Find("params")->Find("arguments");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->RawIn(text), R"({"b": [1, 2.50], "a":"x"})");
  EXPECT_EQ(args->Find("b")->items()[1].RawIn(text), "2.50");
  EXPECT_EQ(Value(1).src_end(), 0u);
}

TEST(JsonParse, NestingLimit) {
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 10000 nested arrays reach kMaxDepth and are accepted, and one more level fails. The deep value
  // is also written, compared and copied.
  const std::string deepest = nest(10000);
  auto ok = Parse(deepest);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(Write(*ok), deepest);
  EXPECT_TRUE(*ok == *ok);
  Value copy = *ok;
  EXPECT_EQ(Write(copy), deepest);

  auto too_deep = Parse(nest(10001));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "invalid character '[' exceeded max depth");

  // Objects count toward the same limit.
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10000, '}');
  EXPECT_TRUE(Valid(objects));
  EXPECT_FALSE(Valid("{\"a\":" + objects + "}"));

  EXPECT_EQ(Depth(*ok), kMaxDepth);
  EXPECT_EQ(Depth(*Parse(objects)), kMaxDepth);
  // A scalar has depth 0, each container level adds one, and an empty container counts.
  const struct {
    const char* text;
    size_t depth;
  } cases[] = {{"1", 0}, {"[]", 1}, {R"({"a":1})", 1}, {"[[],[[1]],2]", 3}, {R"({"a":[{}],"b":[]})", 3}};
  for (const auto& c : cases) EXPECT_EQ(Depth(*Parse(c.text)), c.depth) << c.text;
}

TEST(JsonCompact, KeepsTextsEscapesHtml) {
  // Compact only drops whitespace between tokens. Number spellings, duplicate keys, existing
  // escapes and invalid bytes stay as written, but the same characters as in Write are escaped.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 , \"<x> & \\u003c \xE2\x80\xA8 \xE2\x80\xA9\" ] ,\n\t\"b\" : 1E2 } ",
       R"({"a":[1,2.50,"\u003cx\u003e \u0026 \u003c \u2028 \u2029"],"b":1E2})"},
      {R"({"b":1, "a":2, "b":3})", R"({"b":1,"a":2,"b":3})"},
      {"\"a b\\\" c\xFF\"", "\"a b\\\" c\xFF\""},
      {"  7 ", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(JsonValue, BuildFindCompare) {
  // An object-kind value is reported as "object".
  EXPECT_EQ(Value().kind_name(), "null");
  EXPECT_EQ(Value(true).kind_name(), "boolean");
  EXPECT_EQ(Value(1.5).kind_name(), "number");
  EXPECT_EQ(Value("s").kind_name(), "string");
  EXPECT_EQ(Value::Array().kind_name(), "array");
  EXPECT_EQ(Value::Table().kind_name(), "object");

  // Set on an existing key replaces the value in place, keeping its position. SetIf adds the
  // member only when its condition holds.
  Value v = Value::Object()
                .Set("name", "web")
                .Set("list", Value::StringArray({"a", "b"}))
                .SetIf(false, "skipped", 1)
                .SetIf(true, "kept", Value::Array({Value(1), Value(nullptr), Value(true)}));
  v.Set("name", "db");
  EXPECT_EQ(Write(v), R"({"name":"db","list":["a","b"],"kept":[1,null,true]})");
  // Pushing onto a default null Value makes it an array.
  Value list;
  list.Push(1).Push("x");
  EXPECT_EQ(Write(list), R"([1,"x"])");

  auto parsed = Parse(R"({"NAME":"a","name":"b","Name":"c","K":1,"list":["a","b"],"kept":[1.0,null,true]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Find("name")->as_string(), "b");       // exact key first
  EXPECT_EQ(parsed->Find("nAmE")->as_string(), "c");       // else the last folded match
  EXPECT_NE(parsed->Find("\xE2\x84\xAA"), nullptr);        // Kelvin sign folds to k
  EXPECT_EQ(parsed->Find("missing"), nullptr);
  // Find on a non-object value returns nullptr.
  EXPECT_EQ(Value(1).Find("a"), nullptr);

  // Numbers compare by value whatever their spelling or type. int64 extremes compare exactly, not
  // through double.
  EXPECT_TRUE(*parsed->Find("kept") == *v.Find("kept"));  // 1.0 equals 1
  EXPECT_FALSE(*parsed->Find("list") == Value::StringArray({"a"}));
  EXPECT_TRUE(Value(std::numeric_limits<int64_t>::max()) == Value(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(Value(std::numeric_limits<int64_t>::max()) == Value(std::numeric_limits<int64_t>::max() - 1));
  EXPECT_FALSE(Value(1) == Value("1"));
}

// ---- Binding helpers ----------------------------------------------------

struct Sub {
  std::string name;
};

// Every decoder follows this pattern: one reader call per field, then error() returns the first
// failure or an empty error.
Error DecodeSub(const Value& v, Sub& out) {
  ObjectReader r(v);
  r.Text("name", out.name);
  return r.error();
}

// Each field starts with a non-empty value, so a test can tell an untouched field from one that
// was changed.
struct Rec {
  std::string name = "keep";
  bool flag = true;
  int64_t count = 7;
  int small = 3;
  double ratio = 0.5;
  std::optional<int64_t> limit = 1;
  std::optional<std::string> note = "n";
  std::vector<std::string> tags = {"t"};
  std::vector<std::pair<std::string, std::string>> labels = {{"l", "1"}};
  std::optional<Value> any = Value(1);
  Sub sub = {"s"};
  std::vector<Sub> subs = {Sub{"s"}};
};

Error DecodeRec(const Value& v, Rec& out) {
  ObjectReader r(v);
  r.Text("name", out.name);
  r.Bool("flag", out.flag);
  r.Int("count", out.count);
  r.Int("small", out.small);
  r.Double("ratio", out.ratio);
  r.OptInt("limit", out.limit);
  r.OptText("note", out.note);
  r.TextList("tags", out.tags);
  r.TextTable("labels", out.labels);
  r.Any("any", out.any);
  r.Record("sub", out.sub, DecodeSub);
  r.RecordList("subs", out.subs, DecodeSub);
  return r.error();
}

// A parse error and a decode error both become the Result's error. An empty error means success.
Result<Rec> DecodeText(std::string_view text) {
  auto v = Parse(text);
  if (!v) return v.error();
  Rec rec;
  if (Error e = DecodeRec(*v, rec)) return e;
  return rec;
}

TEST(JsonBind, ReadsFields) {
  // Keys match case-insensitively and unknown keys are ignored. A null element gives an empty
  // entry in a list. A text table is sorted, with the last repeated key winning. The integer
  // fields accept their type's minimum.
  auto r = DecodeText(R"({"NAME":"x","Flag":false,"count":-9223372036854775808,"small":-2147483648,
      "ratio":1e2,"limit":5,"note":"hi","tags":["a",null],"labels":{"b":"2","a":"1","b":"3"},
      "any":{"k":[1]},"sub":{"name":"n"},"subs":[{"name":"p"},null],"unknown":[1]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "x");
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->small, std::numeric_limits<int>::min());
  EXPECT_EQ(r->ratio, 100);
  EXPECT_EQ(r->limit, 5);
  EXPECT_EQ(r->note, "hi");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r->labels, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "3"}}));
  ASSERT_TRUE(r->any.has_value());
  EXPECT_EQ(Write(*r->any), R"({"k":[1]})");
  EXPECT_EQ(r->sub.name, "n");
  ASSERT_EQ(r->subs.size(), 2u);
  EXPECT_EQ(r->subs[0].name, "p");
  EXPECT_EQ(r->subs[1].name, "");

  auto dup = DecodeText(R"({"name":"a","name":"b","count":1,"Count":2})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->name, "b");
  EXPECT_EQ(dup->count, 1);  // the exact key wins over a folded one
}

TEST(JsonBind, NullAndAbsent) {
  // An absent key, or a whole null document, leaves every field at its starting value.
  const Rec before;
  for (const char* text : {"{}", "null"}) {
    auto r = DecodeText(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->name, before.name);
    EXPECT_EQ(r->limit, before.limit);
    EXPECT_EQ(r->tags, before.tags);
    EXPECT_TRUE(r->any.has_value());
  }
  // An explicit null empties the optionals, lists, tables and Any, but leaves plain scalars and
  // the record as they were.
  auto r = DecodeText(R"({"name":null,"flag":null,"count":null,"small":null,"ratio":null,
      "limit":null,"note":null,"tags":null,"labels":null,"any":null,"sub":null,"subs":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "keep");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->small, 3);
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->sub.name, "s");
  EXPECT_FALSE(r->limit.has_value());
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->labels.empty());
  EXPECT_FALSE(r->any.has_value());
  EXPECT_TRUE(r->subs.empty());
}

TEST(JsonBind, Errors) {
  // An error names the JSON kind and the field kind. A number is quoted as it was written, and an
  // integer field rejects any fraction or exponent even when the value is whole. A nested record's
  // error names only the inner field.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"[]", "cannot decode array into an object"},
      {"\"x\"", "cannot decode string into an object"},
      {R"({"name":5})", R"(cannot decode number into the text field "name")"},
      {R"({"flag":"yes"})", R"(cannot decode string into the boolean field "flag")"},
      {R"({"count":1.5})", R"(cannot decode number 1.5 into the integer field "count")"},
      {R"({"count":1e3})", R"(cannot decode number 1e3 into the integer field "count")"},
      {R"({"count":"1"})", R"(cannot decode string into the integer field "count")"},
      {R"({"count":9223372036854775808})",
       R"(cannot decode number 9223372036854775808 into the integer field "count": out of range)"},
      {R"({"small":2147483648})",
       R"(cannot decode number 2147483648 into the integer field "small": out of range)"},
      {R"({"limit":1.0})", R"(cannot decode number 1.0 into the integer field "limit")"},
      {R"({"ratio":true})", R"(cannot decode boolean into the number field "ratio")"},
      {R"({"ratio":-1e400})", R"(cannot decode number -1e400 into the number field "ratio": out of range)"},
      {R"({"note":[]})", R"(cannot decode array into the text field "note")"},
      {R"({"tags":"a"})", R"(cannot decode string into the text list field "tags")"},
      {R"({"tags":["a",1]})", R"(cannot decode number into the text list field "tags")"},
      {R"({"labels":[]})", R"(cannot decode array into the text table field "labels")"},
      {R"({"labels":{"a":{}}})", R"(cannot decode object into the text table field "labels")"},
      {R"({"sub":[]})", R"(cannot decode array into the record field "sub")"},
      {R"({"sub":{"name":1}})", R"(cannot decode number into the text field "name")"},
      {R"({"subs":{}})", R"(cannot decode object into the record list field "subs")"},
      {R"({"subs":[1]})", R"(cannot decode number into the record list field "subs")"},
      // The first error is kept.
      {R"({"name":1,"flag":1})", R"(cannot decode number into the text field "name")"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

// The same integer rules apply outside a record: only a plain integer literal within int64 range
// succeeds, and -0 gives 0.
TEST(JsonBind, ToInt64) {
  const struct {
    std::string in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"12", 12, ""},
      {"-0", 0, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"\"12\"", 0, "cannot decode string into an integer"},
      {"1.0", 0, "cannot decode number 1.0 into an integer"},
      {"1E2", 0, "cannot decode number 1E2 into an integer"},
      {"-9223372036854775809", 0, "cannot decode number -9223372036854775809 into an integer: out of range"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    auto n = ToInt64(*v);
    if (c.err.empty()) {
      ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().message();
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n.ok()) << c.in;
      EXPECT_EQ(n.error().message(), c.err);
    }
  }
  EXPECT_EQ(*ToInt64(Value(std::numeric_limits<int64_t>::max())), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tarnwick::base::json
