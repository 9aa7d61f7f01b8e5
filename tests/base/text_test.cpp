#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::string_literals;

TEST(Text, Quote) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\x04 \x7f"s + '\0', R"("\x04 \x7f\x00")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc3", R"("\xc3")"},                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u263a caf\u00e9 \U0001F600 \ufffd", "\"\u263a caf\u00e9 \U0001F600 \ufffd\""},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u0085\u00ad\u200b\u2028\u202e\u2060\ufeff\ufff9", R"("\u0085\u00ad\u200b\u2028\u202e\u2060\ufeff\ufff9")"},
      {"\ue000\U0010ffff\U000e0001", R"("\ue000\U0010ffff\U000e0001")"},
      {"\u0301", "\"\u0301\""},  // a combining mark prints
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The parser's errors show an offending byte as the character of its value.
TEST(Text, QuoteRune) {
  const struct {
    char32_t in;
    std::string want;
  } cases[] = {
      {'a', "'a'"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
      {'\\', R"('\\')"},
      {'\n', R"('\n')"},
      {'\v', R"('\v')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0x80, R"('\u0080')"},
      {0xA0, R"('\u00a0')"},
      {0xAD, R"('\u00ad')"},
      {0xE9, "'\u00e9'"},
      {0xFF, "'\u00ff'"},
      {0x263A, "'\u263a'"},
      {0x1F600, "'\U0001F600'"},
      {0xE0001, R"('\U000e0001')"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.want;
}

TEST(Text, DecodeRuneAndValidity) {
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeRune("").rune, kRuneError);
  const struct {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", 'a', 1},         {"\u00e9x", 0xE9, 2},  {"\u20ac", 0x20AC, 3}, {"\U0010FFFF", 0x10FFFF, 4},
      {"\xe0\x80\x80", kRuneError, 1}, {"\xed\xbf\xbf", kRuneError, 1}, {"\xf8", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},     {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  EXPECT_TRUE(ValidUTF8("plain \u00e9\U0001F600"));
  EXPECT_FALSE(ValidUTF8("ok\xff"));
  std::string encoded;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}}) AppendRune(encoded, r);
  EXPECT_EQ(encoded, "a\u00e9\u20ac\U0001F600\ufffd");
}

TEST(Text, WhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 "),
            "x y");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not white space
  EXPECT_EQ(TrimSpace("\xff \xa0"), "\xff \xa0");  // a stray byte is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  std::string_view padded = "\u00a0 token\t";
  EXPECT_EQ(TrimSpaceView(padded), "token");
  EXPECT_EQ(TrimSpaceView(padded).data(), padded.data() + 3);  // a view of the text itself
  EXPECT_EQ(Fields("  a b\u00a0\u00a0c\t\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \u3000 "), std::vector<std::string>{});
  EXPECT_EQ(Fields("\xff\xfe x"), (std::vector<std::string>{"\xff\xfe", "x"}));
}

TEST(Text, SplitJoinList) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("a\u00e9\xff", ""), (std::vector<std::string>{"a", "\u00e9", "\xff"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(Text, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {".", "."}, {"/", "/"}, {"..", ".."}, {"../..", "../.."}, {"abc/", "abc"},
      {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"}, {"abc/.", "abc"}, {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"}, {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"}, {"/a/.../b", "/a/.../b"}, {"/a/..b/", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Text, UntilNUL) {
  using namespace std::string_literals;
  EXPECT_EQ(UntilNUL("zroot/jails\0\0\0"s), "zroot/jails");
  EXPECT_EQ(UntilNUL("full"), "full");
  EXPECT_EQ(UntilNUL("\0tail"s), "");
  EXPECT_EQ(UntilNUL(""), "");
}

TEST(Text, DirNameBaseName) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"web.json", ".", "web.json"}, {"/audit.jsonl", "/", "audit.jsonl"}, {"/var/log/a", "/var/log", "a"},
      {"rel/a", "rel", "a"},         {"/var/log/", "/var/log", ""},          {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
}

TEST(Text, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("TokenFile \u00c9"), "tokenfile \u00c9");
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"tokenFile", "TOKENFILE", true}, {"a", "b", false},         {"abc", "ab", false},
      {"\u00c9t\u00c9", "\u00e9T\u00e9", true},                    // Latin-1
      {"k", "\u212a", true},            {"S", "\u017f", true},     // Kelvin sign, long s
      {"\u00b5", "\u039c", true},       {"\u03a3", "\u03c2", true},  // micro/mu, sigma forms
      {"I", "\u0131", false},           {"\xff", "\xff", true},    {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // Only A-Z and a-z fold: no Unicode, and no neighbours of the letters.
  const struct {
    std::string a, b;
    bool want;
  } ascii[] = {
      {"Content-Type", "content-TYPE", true}, {"chunked", "CHUNKED", true}, {"", "", true},
      {"k", "\u212a", false},                 {"\u00c9", "\u00e9", false}, {"@", "`", false},
      {"[", "{", false},                       {"a\0"s, "A\0"s, true},      {"ab", "abc", false},
      {"\xc0", "\xe0", false},
  };
  for (const auto& c : ascii) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " vs " << c.b;

  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const size_t at = kHexDigits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    EXPECT_EQ(HexDigitValue(ch), at == std::string_view::npos ? -1 : static_cast<int>(at)) << c;
  }
  EXPECT_EQ(kHexDigitsUpper[11], 'B');
  EXPECT_TRUE(ContainsNUL("a\0b"s));
  EXPECT_FALSE(ContainsNUL("ab"));
}

}  // namespace
}  // namespace tarnwick::base
