// JSON parsing (the contract is in json.h). The parser reads the text once,
// left to right, keeping the containers still open on an explicit stack, so
// a text nested 10000 deep costs heap, not call stack. Its error texts
// follow the scanner most JSON users know: the offending byte, then where it
// was met ("looking for beginning of value", "after object key"), or
// "unexpected end of JSON input". Pure functions, safe from any thread.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <version>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace tarnwick::base::json {

using detail::IsJsonDigit;
using detail::IsJsonSpace;
using detail::kReplacement;
using detail::Utf8Len;

namespace {

// The double nearest the numeric literal `text`, and whether it lies beyond
// a double's range either way (result_out_of_range; `d` is then replaced by
// the caller). A standard library without floating-point from_chars (libc++)
// reads it with strtod in the C locale, whose ERANGE with an infinity or a
// zero means the same.
std::errc ReadDouble(const std::string& text, double& d) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(text.data(), text.data() + text.size(), d).ec;
#else
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  d = ::strtod_l(text.c_str(), nullptr, c_locale);
  return errno == ERANGE && (std::isinf(d) || d == 0) ? std::errc::result_out_of_range : std::errc{};
#endif
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text)
      : s_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Result<Value> Run();

 private:
  struct Frame {
    Value v;          // the container being filled
    std::string key;  // in an object, the key of the member being read
  };

  // The error for the byte at `at`; at the end of the text the byte is taken
  // to be a space, so "1e" reads "invalid character ' ' in exponent of
  // numeric literal", as the usual scanner reports it.
  Error CharError(size_t at, std::string_view context) const {
    // The byte stands for the character of its value, U+0000-U+00FF.
    const unsigned char c = at < n_ ? p_[at] : ' ';
    return Error::New(fmt::format("invalid character {} {}", QuoteRune(c), context));
  }
  static Error EndError() { return Error::New("unexpected end of JSON input"); }

  void SkipSpace() {
    while (pos_ < n_ && IsJsonSpace(p_[pos_])) ++pos_;
  }
  Error ReadKey(Frame& f);
  Error ReadString(std::string& out);
  Error ReadNumber(Value& v);
  Error ReadLiteral(Value& v);
  int ReadHex4(size_t at) const;  // -1 unless four hex digits are at `at`

  std::string_view s_;
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

int Parser::ReadHex4(size_t at) const {
  if (at + 4 > n_) return -1;
  int r = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int d = HexDigitValue(static_cast<char>(p_[k]));
    if (d < 0) return -1;
    r = r * 16 + d;
  }
  return r;
}

Error Parser::ReadString(std::string& out) {
  size_t i = pos_ + 1;
  const size_t start = i;
  // Most strings hold nothing to decode: copy them in one piece.
  while (i < n_) {
    const unsigned char c = p_[i];
    if (c == '"') {
      out.assign(s_.data() + start, i - start);
      pos_ = i + 1;
      return {};
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  out.clear();
  out.reserve(i - start + 16);
  size_t run = start;  // start of the bytes not yet copied
  for (;;) {
    if (i >= n_) return EndError();
    const unsigned char c = p_[i];
    if (c == '"') {
      out.append(s_.data() + run, i - run);
      pos_ = i + 1;
      return {};
    }
    if (c < 0x20) return CharError(i, "in string literal");
    if (c >= 0x80) {
      if (const size_t len = Utf8Len(p_ + i, p_ + n_)) {
        i += len;
      } else {
        out.append(s_.data() + run, i - run);
        out += kReplacement;
        run = ++i;
      }
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    out.append(s_.data() + run, i - run);
    ++i;
    const unsigned char e = i < n_ ? p_[i] : ' ';
    switch (e) {
      case '"': case '\\': case '/': out += static_cast<char>(e); ++i; break;
      case 'b': out += '\b'; ++i; break;
      case 'f': out += '\f'; ++i; break;
      case 'n': out += '\n'; ++i; break;
      case 'r': out += '\r'; ++i; break;
      case 't': out += '\t'; ++i; break;
      case 'u': {
        ++i;
        int r = ReadHex4(i);
        if (r < 0) {
          size_t bad = i;
          while (bad < n_ && bad < i + 4 && HexDigitValue(static_cast<char>(p_[bad])) >= 0) ++bad;
          return CharError(bad, "in \\u hexadecimal character escape");
        }
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one
          // character; any other surrogate stands alone and is replaced.
          int low = -1;
          if (r < 0xDC00 && i + 6 <= n_ && p_[i] == '\\' && p_[i + 1] == 'u') low = ReadHex4(i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        }
        AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      default: return CharError(i, "in string escape code");
    }
    run = i;
  }
}

Error Parser::ReadNumber(Value& v) {
  size_t i = pos_;
  if (p_[i] == '-') {
    ++i;
    if (i >= n_ || !IsJsonDigit(p_[i])) return CharError(i, "in numeric literal");
  }
  if (p_[i] == '0') {
    ++i;
  } else {
    while (i < n_ && IsJsonDigit(p_[i])) ++i;
  }
  if (i < n_ && p_[i] == '.') {
    ++i;
    if (i >= n_ || !IsJsonDigit(p_[i])) return CharError(i, "after decimal point in numeric literal");
    while (i < n_ && IsJsonDigit(p_[i])) ++i;
  }
  if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    if (i >= n_ || !IsJsonDigit(p_[i])) return CharError(i, "in exponent of numeric literal");
    while (i < n_ && IsJsonDigit(p_[i])) ++i;
  }
  const char* first = s_.data() + pos_;
  const char* last = s_.data() + i;
  v.kind_ = Kind::Number;
  v.str_.assign(first, last);
  double d = 0;
  if (ReadDouble(v.str_, d) == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, both with the sign.
    // Which one it is follows from the place of the first significant
    // digit: before the decimal point or at an exponent above zero means
    // too large (nothing in between can be out of range).
    const bool negative = *first == '-';
    const char* q = first + (negative ? 1 : 0);
    long place = 0;  // decimal exponent of the first significant digit, +1
    const char* mant_end = std::find_if(q, last, [](char c) { return c == 'e' || c == 'E'; });
    const char* dot = std::find(q, mant_end, '.');
    const char* sig = std::find_if(q, mant_end, [](char c) { return c >= '1' && c <= '9'; });
    place = sig < dot ? dot - sig : -static_cast<long>(std::count(dot, sig, '0'));
    long exp = 0;
    const char* e = mant_end;
    if (e < last) {
      ++e;
      const bool eneg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      for (; e < last; ++e) exp = std::min(exp * 10 + (*e - '0'), 1'000'000'000L);
      if (eneg) exp = -exp;
    }
    d = place + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  v.num_ = d;
  pos_ = i;
  return {};
}

Error Parser::ReadLiteral(Value& v) {
  std::string_view word;
  switch (p_[pos_]) {
    case 't': word = "true"; v.kind_ = Kind::Bool; v.bool_ = true; break;
    case 'f': word = "false"; v.kind_ = Kind::Bool; v.bool_ = false; break;
    default: word = "null"; v.kind_ = Kind::Null; break;
  }
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t at = pos_ + k;
    if (at >= n_ || p_[at] != static_cast<unsigned char>(word[k])) {
      return CharError(at, fmt::format("in literal {} (expecting {})", word,
                                       QuoteRune(static_cast<unsigned char>(word[k]))));
    }
  }
  pos_ += word.size();
  return {};
}

// Reads `"key" :` into the frame, at the position where a key must start.
Error Parser::ReadKey(Frame& f) {
  SkipSpace();
  if (pos_ >= n_) return EndError();
  if (p_[pos_] != '"') return CharError(pos_, "looking for beginning of object key string");
  if (Error e = ReadString(f.key)) return e;
  SkipSpace();
  if (pos_ >= n_) return EndError();
  if (p_[pos_] != ':') return CharError(pos_, "after object key");
  ++pos_;
  return {};
}

Result<Value> Parser::Run() {
  std::vector<Frame> stack;
  stack.reserve(16);
  for (;;) {
    // Read a value, or open a container and go round for its first element.
    SkipSpace();
    if (pos_ >= n_) return EndError();
    const size_t begin = pos_;
    const unsigned char c = p_[pos_];
    Value v;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) return CharError(pos_, "exceeded max depth");
        ++pos_;
        SkipSpace();
        if (pos_ >= n_) return EndError();
        const bool object = c == '{';
        v.kind_ = object ? Kind::Object : Kind::Array;
        v.table_ = object;
        v.src_begin_ = begin;
        if (p_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          break;
        }
        stack.push_back(Frame{std::move(v), {}});
        if (object) {
          if (Error e = ReadKey(stack.back())) return e;
        }
        continue;
      }
      case '"':
        v.kind_ = Kind::String;
        if (Error e = ReadString(v.str_)) return e;
        break;
      case 't':
      case 'f':
      case 'n':
        if (Error e = ReadLiteral(v)) return e;
        break;
      default:
        if (c != '-' && !IsJsonDigit(c)) return CharError(pos_, "looking for beginning of value");
        if (Error e = ReadNumber(v)) return e;
    }
    v.src_begin_ = begin;
    v.src_end_ = pos_;

    // Hand the finished value to its container; close containers that end
    // here, until one continues with another element or the text ends.
    for (;;) {
      if (stack.empty()) {
        SkipSpace();
        if (pos_ < n_) return CharError(pos_, "after top-level value");
        return v;
      }
      Frame& f = stack.back();
      const bool object = f.v.kind_ == Kind::Object;
      if (object) {
        f.v.members_.emplace_back(std::move(f.key), std::move(v));
      } else {
        f.v.items_.push_back(std::move(v));
      }
      SkipSpace();
      if (pos_ >= n_) return EndError();
      const unsigned char d = p_[pos_];
      if (d == ',') {
        ++pos_;
        if (object) {
          if (Error e = ReadKey(f)) return e;
        }
        break;
      }
      if (d != (object ? '}' : ']')) {
        return CharError(pos_, object ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      v = std::move(f.v);
      v.src_end_ = pos_;
      stack.pop_back();
    }
  }
}

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

bool Valid(std::string_view text) { return Parse(text).ok(); }

size_t Depth(const Value& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [value, above] = todo.back();
    todo.pop_back();
    if (!value->is_array() && !value->is_object()) continue;
    const size_t level = above + 1;
    deepest = std::max(deepest, level);
    for (const Value& item : value->items()) todo.emplace_back(&item, level);
    for (const Member& m : value->members()) todo.emplace_back(&m.second, level);
  }
  return deepest;
}

}  // namespace tarnwick::base::json
