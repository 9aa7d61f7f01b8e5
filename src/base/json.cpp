// JSON parsing, writing and record binding (the contract is in json.h).
//
// The parser reads the text once, left to right, keeping the containers still
// open on an explicit stack, so a text nested 10000 deep costs heap, not call
// stack; the writer walks a value the same way. Its error texts follow the
// scanner most JSON users know: the offending byte, then where it was met
// ("looking for beginning of value", "after object key"), or "unexpected end
// of JSON input". Everything here is a pure function of its arguments and
// safe to call from any thread.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::base::json {
namespace {

// Deeper nesting is refused: it is never legitimate here and only costs
// memory and time.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Only these four bytes count as JSON white space; form feed and vertical tab are not skipped.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the valid, shortest-form UTF-8 sequence of a scalar value
// starting at p (with *p >= 0x80), or 0 when the byte at p starts none.
size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // Bytes 0x80 to 0xBF are continuation bytes. C0 and C1 could only start overlong two-byte forms,
  // as C0 80 for NUL, so all of these start no character.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // After E0 the second byte must be at least A0, which refuses overlong three-byte forms. After
    // ED it must be at most 9F, which keeps out the surrogate range D800 to DFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // F0 needs a second byte of at least 90 to refuse overlong four-byte forms, and F4 at most 8F.
    // Lead bytes F5 and above return 0 below.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// A byte as the parser's errors show it: in single quotes, escaped as a
// quoted Go string shows it, a byte above ASCII standing for U+0080-U+00FF.
std::string quoteChar(unsigned char c) {
  // Both quote characters are settled before the switch: the single quote is escaped because it
  // delimits the result, and the double quote is shown bare.
  if (c == '\'') return R"('\'')";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0x80) {
        s += "\\x";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      } else if (!IsPrint(c)) {
        s += "\\u00";
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xF];
      } else {
        AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// Integer texts of up to 15 digits are exact doubles whose shortest form is
// the text itself, so the writer copies them as they are.
bool isShortIntegerText(std::string_view t) {
  // An empty text or a lone "-" has zero digits and is refused. Fifteen digits reach at most
  // 999999999999999, which is below 2^53, so every such integer is exact as a double.
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t digits = t.size() - i;
  if (digits == 0 || digits > 15) return false;
  for (; i < t.size(); ++i) {
    if (!isDigit(t[i])) return false;
  }
  return true;
}

void appendNumber(std::string& out, const Value& v) {
  // Exact integers keep their text at any length. Other numbers are rewritten from their double,
  // so a parsed "1.50" is written "1.5" and "1E2" is written "100".
  if (v.is_exact_integer() || isShortIntegerText(v.number_text())) {
    out += v.number_text();
  } else {
    out += FormatNumber(v.as_double());
  }
}

// How each byte is written inside a string: 0 as it is, 1 escaped, 2 the
// start of a multi-byte character (checked for validity and U+2028/9).
struct EscapeTable {
  unsigned char kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 256; ++c) {
      // Besides controls, the quote and the backslash, the bytes <, > and & are also escaped.
      // Every byte from 0x80 up is checked as the start of a UTF-8 sequence.
      kind[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ? 1
                : c >= 0x80                                                          ? 2
                                                                                     : 0;
    }
  }
};
// The table is filled at compile time by the constexpr constructor, so lookups need no set-up at
// run time.
constexpr EscapeTable kEscape;

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Members of an object in the order they are written: a record's as they
// are; a table's sorted by key bytes, the last of repeated keys kept.
std::vector<const Member*> tableOrder(const Value& v) {
  std::vector<const Member*> order;
  order.reserve(v.members().size());
  for (const Member& m : v.members()) order.push_back(&m);
  // stable_sort keeps members with equal keys in their input order, so the last one given is last
  // in its run.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  size_t w = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // An entry is skipped when the next one has the same key, which keeps the last of each run.
    // Keys b, a, b sort to a, b, b, and only a and the second b are written.
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    order[w++] = order[i];
  }
  order.resize(w);
  return order;
}

void appendNewline(std::string& out, size_t depth) {
  out += '\n';
  // Two spaces per level of depth.
  out.append(depth * 2, ' ');
}

// Writes v without recursion: each open container is a frame holding the
// position of the next element to write.
void writeValue(std::string& out, const Value& root, bool indent) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<const Member*> order;  // tables only
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  // Each pass writes cur. A non-empty container only writes its opening bracket and pushes a
  // frame; the inner loop then picks the next element or closes finished containers.
  while (cur) {
    const Value& v = *cur;
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
      case Kind::Number: appendNumber(out, v); break;
      case Kind::String: AppendString(out, v.as_string()); break;
      case Kind::Array:
        // Empty containers are written whole and never pushed, so every frame has at least one
        // element. The first visit to a frame therefore never closes it.
        if (v.items().empty()) {
          out += "[]";
        } else {
          out += '[';
          stack.push_back(Frame{&v, 0, {}});
        }
        break;
      case Kind::Object:
        if (v.members().empty()) {
          out += "{}";
        } else {
          out += '{';
          // A table's sorted and deduplicated order is computed once, when the object is opened,
          // and is reused for each of its members.
          stack.push_back(Frame{&v, 0, v.is_table() ? tableOrder(v) : std::vector<const Member*>{}});
        }
        break;
    }
    cur = nullptr;
    // The inner loop runs until it finds the next value or empties the stack; an empty stack with
    // no next value ends the outer loop.
    while (!stack.empty() && !cur) {
      Frame& f = stack.back();
      const bool object = f.v->is_object();
      const size_t count = !object ? f.v->items().size()
                           : f.v->is_table() ? f.order.size()
                                             : f.v->members().size();
      if (f.next < count) {
        if (f.next > 0) out += ',';
        // The depth is the number of open containers, so an element of the top-level container is
        // indented two spaces.
        if (indent) appendNewline(out, stack.size());
        if (object) {
          const Member& m = f.v->is_table() ? *f.order[f.next] : f.v->members()[f.next];
          AppendString(out, m.first);
          out += indent ? ": " : ":";
          cur = &m.second;
        } else {
          cur = &f.v->items()[f.next];
        }
        ++f.next;
      } else {
        // The closing bracket sits one level shallower than the elements it closes.
        if (indent) appendNewline(out, stack.size() - 1);
        out += object ? '}' : ']';
        stack.pop_back();
      }
    }
  }
}

}  // namespace

// ---- Parser ----------------------------------------------------------------

class Parser {
 public:
  // p_ gives unsigned bytes for comparisons, and s_ gives chars for copying substrings into
  // strings.
  explicit Parser(std::string_view text)
      : s_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Result<Value> Run();

 private:
  struct Frame {
    // For an object, key holds the key that readKey read until the member's value is finished and
    // appended.
    Value v;          // the container being filled
    std::string key;  // in an object, the key of the member being read
  };

  // The error for the byte at `at`; at the end of the text the byte is taken
  // to be a space, so "1e" reads "invalid character ' ' in exponent of
  // numeric literal", as the usual scanner reports it.
  Error charError(size_t at, std::string_view context) const {
    const unsigned char c = at < n_ ? p_[at] : ' ';
    return Error::New(fmt::format("invalid character {} {}", quoteChar(c), context));
  }
  static Error endError() { return Error::New("unexpected end of JSON input"); }

  void skipSpace() {
    while (pos_ < n_ && isSpace(p_[pos_])) ++pos_;
  }
  Error readKey(Frame& f);
  Error readString(std::string& out);
  Error readNumber(Value& v);
  Error readLiteral(Value& v);
  int readHex4(size_t at) const;  // -1 unless four hex digits are at `at`

  std::string_view s_;
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

int Parser::readHex4(size_t at) const {
  // A result of -1 also covers fewer than four bytes left.
  if (at + 4 > n_) return -1;
  int r = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const unsigned char c = p_[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + d;
  }
  return r;
}

Error Parser::readString(std::string& out) {
  // pos_ is at the opening quote when this is called.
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
    // The fast scan stops at the first byte that needs work. The slow loop resumes from the same i
    // with run still at start, so the bytes already scanned are copied in one piece later.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  // The slow path appends, so out must start empty.
  out.clear();
  out.reserve(i - start + 16);
  size_t run = start;  // start of the bytes not yet copied
  for (;;) {
    // Text that ends before the closing quote is an end-of-input error.
    if (i >= n_) return endError();
    const unsigned char c = p_[i];
    if (c == '"') {
      out.append(s_.data() + run, i - run);
      pos_ = i + 1;
      return {};
    }
    // Raw control bytes, tab and line feed included, are refused inside a string.
    if (c < 0x20) return charError(i, "in string literal");
    if (c >= 0x80) {
      // A valid multi-byte sequence is skipped and later copied with its run. Each byte that
      // starts none is replaced by one U+FFFD, so two bad bytes give two replacement characters.
      if (const size_t len = utf8Len(p_ + i, p_ + n_)) {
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
    // The pending run is flushed before the decoded escape, so output stays in source order.
    out.append(s_.data() + run, i - run);
    ++i;
    // At the end of the text the escape byte is taken to be a space, which makes the error report
    // ' ' in string escape code.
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
        int r = readHex4(i);
        if (r < 0) {
          size_t bad = i;
          while (bad < n_ && bad < i + 4 && isHexDigit(p_[bad])) ++bad;
          return charError(bad, "in \\u hexadecimal character escape");
        }
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one
          // character; any other surrogate stands alone and is replaced.
          int low = -1;
          if (r < 0xDC00 && i + 6 <= n_ && p_[i] == '\\' && p_[i + 1] == 'u') low = readHex4(i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            // A lone low surrogate, or a high one without a valid low escape after it, becomes
            // U+FFFD. An escape that follows and is not a low surrogate is then decoded on its own
            // in the next round.
            r = 0xFFFD;
          }
        }
        AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      default: return charError(i, "in string escape code");
    }
    // The next run starts just after the escape that was decoded.
    run = i;
  }
}

Error Parser::readNumber(Value& v) {
  size_t i = pos_;
  // A minus must be followed by a digit, so "-" or "-x" fails here.
  if (p_[i] == '-') {
    ++i;
    if (i >= n_ || !isDigit(p_[i])) return charError(i, "in numeric literal");
  }
  // A leading 0 stands alone. In "[012]" the number ends after the 0, and the caller then fails on
  // '1' with "after array element".
  if (p_[i] == '0') {
    ++i;
  } else {
    while (i < n_ && isDigit(p_[i])) ++i;
  }
  if (i < n_ && p_[i] == '.') {
    ++i;
    if (i >= n_ || !isDigit(p_[i])) return charError(i, "after decimal point in numeric literal");
    while (i < n_ && isDigit(p_[i])) ++i;
  }
  if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    if (i >= n_ || !isDigit(p_[i])) return charError(i, "in exponent of numeric literal");
    while (i < n_ && isDigit(p_[i])) ++i;
  }
  const char* first = s_.data() + pos_;
  const char* last = s_.data() + i;
  v.kind_ = Kind::Number;
  // The number keeps its exact source text in str_ next to the double. That text is what
  // appendNumber and toInteger read.
  v.str_.assign(first, last);
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, both with the sign.
    // Which one it is follows from the place of the first significant
    // digit: before the decimal point or at an exponent above zero means
    // too large (nothing in between can be out of range).
    const bool negative = *first == '-';
    const char* q = first + (negative ? 1 : 0);
    // Worked numbers for the variable below: in "123.4e400" the first significant digit is 1 at
    // 10^2, so place is 3. In "0.001e-400" it is at 10^-3, so place is -2.
    long place = 0;  // decimal exponent of the first significant digit, +1
    const char* mant_end = std::find_if(q, last, [](char c) { return c == 'e' || c == 'E'; });
    const char* dot = std::find(q, mant_end, '.');
    const char* sig = std::find_if(q, mant_end, [](char c) { return c >= '1' && c <= '9'; });
    // When there is no dot, dot equals mant_end, so any significant digit comes before it.
    // Counting from the dot to sig tallies only the zeros between them, because the dot itself is
    // not '0'.
    place = sig < dot ? dot - sig : -static_cast<long>(std::count(dot, sig, '0'));
    long exp = 0;
    const char* e = mant_end;
    if (e < last) {
      ++e;
      const bool eneg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      // Exponent digits saturate at one billion, so even a huge exponent cannot overflow exp.
      for (; e < last; ++e) exp = std::min(exp * 10 + (*e - '0'), 1'000'000'000L);
      if (eneg) exp = -exp;
    }
    // "1e400" has place 1 and exp 400, which gives +infinity. "1e-400" has place 1 and exp -400,
    // which gives 0, and a leading minus makes that -0.
    d = place + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  v.num_ = d;
  pos_ = i;
  return {};
}

Error Parser::readLiteral(Value& v) {
  std::string_view word;
  // Run calls this only on 't', 'f' or 'n', so the default case is null.
  switch (p_[pos_]) {
    case 't': word = "true"; v.kind_ = Kind::Bool; v.bool_ = true; break;
    case 'f': word = "false"; v.kind_ = Kind::Bool; v.bool_ = false; break;
    default: word = "null"; v.kind_ = Kind::Null; break;
  }
  // The first letter was already matched by the dispatch in Run. For "nul" at the end of the text
  // the error is "invalid character ' ' in literal null (expecting 'l')".
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t at = pos_ + k;
    if (at >= n_ || p_[at] != static_cast<unsigned char>(word[k])) {
      return charError(at, fmt::format("in literal {} (expecting {})", word,
                                       quoteChar(static_cast<unsigned char>(word[k]))));
    }
  }
  pos_ += word.size();
  return {};
}

// Reads `"key" :` into the frame, at the position where a key must start.
Error Parser::readKey(Frame& f) {
  // This is called after '{' and after each comma in an object. "{"a":1,}" therefore fails with
  // "looking for beginning of object key string".
  skipSpace();
  if (pos_ >= n_) return endError();
  if (p_[pos_] != '"') return charError(pos_, "looking for beginning of object key string");
  if (Error e = readString(f.key)) return e;
  skipSpace();
  if (pos_ >= n_) return endError();
  if (p_[pos_] != ':') return charError(pos_, "after object key");
  ++pos_;
  return {};
}

Result<Value> Parser::Run() {
  std::vector<Frame> stack;
  stack.reserve(16);
  for (;;) {
    // Read a value, or open a container and go round for its first element.
    skipSpace();
    if (pos_ >= n_) return endError();
    const size_t begin = pos_;
    const unsigned char c = p_[pos_];
    Value v;
    switch (c) {
      case '{':
      case '[': {
        // Open containers are counted before another is pushed; the error names the '{' or '['
        // that would go too deep.
        if (stack.size() >= kMaxDepth) return charError(pos_, "exceeded max depth");
        ++pos_;
        skipSpace();
        if (pos_ >= n_) return endError();
        const bool object = c == '{';
        v.kind_ = object ? Kind::Object : Kind::Array;
        // Parsed objects are marked as tables, so writeValue sorts their members by key and keeps
        // the last of repeated keys.
        v.table_ = object;
        v.src_begin_ = begin;
        // An empty container is complete at once and goes straight to the hand-off below, with
        // src_end_ just past its closing bracket.
        if (p_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          break;
        }
        // The frame takes over v, and continue goes on to read the first element.
        stack.push_back(Frame{std::move(v), {}});
        if (object) {
          if (Error e = readKey(stack.back())) return e;
        }
        continue;
      }
      case '"':
        v.kind_ = Kind::String;
        if (Error e = readString(v.str_)) return e;
        break;
      case 't':
      case 'f':
      case 'n':
        if (Error e = readLiteral(v)) return e;
        break;
      default:
        if (c != '-' && !isDigit(c)) return charError(pos_, "looking for beginning of value");
        if (Error e = readNumber(v)) return e;
    }
    // The value's byte range in the text is recorded. A container's range is set at its open and
    // at its close in the hand-off loop.
    v.src_begin_ = begin;
    v.src_end_ = pos_;

    // Hand the finished value to its container; close containers that end
    // here, until one continues with another element or the text ends.
    for (;;) {
      // Only a value with no open container ends the parse. "1 2" fails on '2' with "after
      // top-level value".
      if (stack.empty()) {
        skipSpace();
        if (pos_ < n_) return charError(pos_, "after top-level value");
        return v;
      }
      Frame& f = stack.back();
      const bool object = f.v.kind_ == Kind::Object;
      if (object) {
        // The key is moved out, and readKey refills it for the next member. Repeated keys are all
        // kept, in text order.
        f.v.members_.emplace_back(std::move(f.key), std::move(v));
      } else {
        f.v.items_.push_back(std::move(v));
      }
      skipSpace();
      if (pos_ >= n_) return endError();
      const unsigned char d = p_[pos_];
      if (d == ',') {
        ++pos_;
        if (object) {
          if (Error e = readKey(f)) return e;
        }
        // Breaking out goes back to the outer loop to read the next element. "[1,]" therefore
        // fails on ']' with "looking for beginning of value".
        break;
      }
      if (d != (object ? '}' : ']')) {
        return charError(pos_, object ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      // The closed container becomes the finished value, and the next round hands it to its parent
      // or ends the parse.
      v = std::move(f.v);
      v.src_end_ = pos_;
      stack.pop_back();
    }
  }
}

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

// The whole value is built and then thrown away; only success counts.
bool Valid(std::string_view text) { return Parse(text).ok(); }

size_t Depth(const Value& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Value*, size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [value, above] = todo.back();
    todo.pop_back();
    // A scalar adds no level, so a number has depth 0, [] has 1 and [[1]] has 2.
    if (!value->is_array() && !value->is_object()) continue;
    const size_t level = above + 1;
    deepest = std::max(deepest, level);
    for (const Value& item : value->items()) todo.emplace_back(&item, level);
    for (const Member& m : value->members()) todo.emplace_back(&m.second, level);
  }
  return deepest;
}

// ---- Value -----------------------------------------------------------------

Value::Value(int64_t v) : kind_(Kind::Number), exact_int_(true), num_(static_cast<double>(v)) {
  // Twenty characters hold the longest int64 text, "-9223372036854775808", and the longest uint64
  // text, so 24 bytes are enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str_.assign(buf, r.ptr);
}

// Above 2^53 the double may round, but str_ keeps the exact digits. Equality between two exact
// integers and the writer both use those digits.
Value::Value(uint64_t v) : kind_(Kind::Number), exact_int_(true), num_(static_cast<double>(v)) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str_.assign(buf, r.ptr);
}

// FormatNumber(3.0) is "3", which isShortIntegerText accepts, so the writer copies it unchanged.
Value::Value(double v) : kind_(Kind::Number), num_(v), str_(FormatNumber(v)) {}

// Every field except the children is copied. The copy constructor uses this to build the tree one
// level at a time.
Value Value::shallowCopy() const {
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

Value::Value(const Value& other) : Value(other.shallowCopy()) {
  if (!other.hasChildren()) return;
  // Copy level by level: each pair is a copied container still to be
  // filled from its original. A vector's elements do not move once it is
  // filled, so the pointers stay valid.
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    // Each vector is filled completely before any pointer into it is queued, so the queued
    // addresses stay valid.
    to->items_.reserve(from->items_.size());
    for (const Value& item : from->items_) to->items_.push_back(item.shallowCopy());
    to->members_.reserve(from->members_.size());
    for (const Member& m : from->members_) to->members_.emplace_back(m.first, m.second.shallowCopy());
    for (size_t i = 0; i < from->items_.size(); ++i) {
      if (from->items_[i].hasChildren()) work.emplace_back(&to->items_[i], &from->items_[i]);
    }
    for (size_t i = 0; i < from->members_.size(); ++i) {
      if (from->members_[i].second.hasChildren()) {
        work.emplace_back(&to->members_[i].second, &from->members_[i].second);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  // A full copy is made first and then move-assigned. other may therefore lie inside this value:
  // it is copied before anything here is released.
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
  return *this;
}

// Only children that have children of their own are moved out. Leaf values are destroyed directly
// when the vectors are cleared.
void Value::takeChildren(std::vector<Value>& out) {
  for (Value& item : items_) {
    if (item.hasChildren()) out.push_back(std::move(item));
  }
  items_.clear();
  for (Member& m : members_) {
    if (m.second.hasChildren()) out.push_back(std::move(m.second));
  }
  members_.clear();
}

// A deeply nested value is torn down through the pending list. Each popped value has its children
// taken before it is destroyed, so its own destructor finds nothing nested and returns at once.
Value::~Value() {
  if (!hasChildren()) return;
  // Detach nested containers onto a list instead of letting each destructor
  // call the next one level down.
  std::vector<Value> pending;
  takeChildren(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.takeChildren(pending);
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
  return "null";
}

Value& Value::Push(Value v) {
  // A null value becomes an array on its first Push.
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(v));
  return *this;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // An exact match is searched from the back, so the last of repeated keys wins. With
  // {"name":1,"Name":2}, Find("name") gives 1, and Find("NAME") gives 2 through the case-folded
  // search below.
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
  // The last exact, case-sensitive match is replaced in place, so the member keeps its position.
  // Only a new key is appended.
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

// Comparison uses a work list rather than recursion. Object members are compared in order with
// case-sensitive keys, so the same members in a different order compare unequal. The table flag is
// not compared.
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
        // Two exact integers compare by text: int64 2^53+1 and uint64 2^53 differ even though both
        // doubles are 2^53. Otherwise the doubles decide, so parsed 1 and 1.0 compare equal.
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

// ---- Writer ----------------------------------------------------------------

std::string Write(const Value& v) {
  std::string out;
  writeValue(out, v, false);
  return out;
}

std::string WriteIndent(const Value& v) {
  std::string out;
  writeValue(out, v, true);
  return out;
}

void AppendValue(std::string& out, const Value& v) { writeValue(out, v, false); }

void AppendString(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  // The output is reserved for the bytes plus the two quotes. Unescaped bytes are copied in runs,
  // as the parser copies them.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const unsigned char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    const unsigned char kind = kEscape.kind[*p];
    if (kind == 0) {
      ++p;
      continue;
    }
    if (kind == 2) {
      const size_t len = utf8Len(p, end);
      // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029, which are written as escapes; every other
      // valid sequence is copied as it is.
      if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
        run = p;
      } else if (len) {
        p += len;
      } else {
        out.append(reinterpret_cast<const char*>(run), p - run);
        out += kReplacement;
        run = ++p;
      }
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    appendEscapedByte(out, *p);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out += '"';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string FormatNumber(double d) {
  // NaN and the infinities have no JSON form and are written as null. Negative zero keeps its sign
  // as "-0".
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back to d, from the scientific form
  // "[-]D[.DDD]e±XX".
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back to d.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  // The digits are gathered without the dot: "1.2345e+02" gives "12345" with exp 2.
  for (char c : sci.substr(negative ? 1 : 0, epos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const std::string_view etext = sci.substr(epos + 1);
  std::from_chars(etext.data() + (etext[0] == '+' ? 1 : 0), etext.data() + etext.size(), exp);

  std::string out;
  if (negative) out += '-';
  const double a = std::fabs(d);
  // Outside [1e-6, 1e21) the exponent form is used, without padding: 1.5e-7 gives "1.5e-7" and
  // 1e21 gives "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // Worked numbers: "15" with exp 3 gives "1500". "12345" with exp 2 gives "123.45". "125" with
  // exp -3 gives "0." plus two zeros plus "125", that is "0.00125".
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  bool in_string = false;
  // White space is dropped outside strings only. The text is not checked as JSON, and the string
  // state follows only quotes and backslashes.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!in_string) {
      if (isSpace(c)) continue;
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out += '"';
        break;
      case '\\':
        out += '\\';
        // The byte after a backslash is copied without being examined, so \" does not end the
        // string.
        if (i + 1 < n) out += static_cast<char>(p[++i]);
        break;
      case '<':
      case '>':
      case '&':
        appendEscapedByte(out, c);
        break;
      default:
        // i + 2 < n makes sure both following bytes exist before they are read.
        if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
          out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// ---- Binding helpers ---------------------------------------------------------

namespace {

// Reads v as an integer in [lo, hi]; `target` names what it was for, as
// "an integer" or `the integer field "id"`.
Result<int64_t> toInteger(const Value& v, int64_t lo, int64_t hi, std::string_view target) {
  if (!v.is_number()) return Errorf("cannot decode {} into {}", v.kind_name(), target);
  const std::string& t = v.number_text();
  // A fraction or an exponent is refused even when the value is whole, so "1.0" and "1e2" fail. A
  // digit string so long that its double overflowed is refused here too.
  if (t.find_first_of(".eE") != std::string::npos || !std::isfinite(v.as_double())) {
    return Errorf("cannot decode number {} into {}", t, target);
  }
  int64_t out = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars flags values beyond int64, and a narrower [lo, hi] is checked after it. 3000000000
  // read into int fails with "out of range".
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && (out < lo || out > hi))) {
    return Errorf("cannot decode number {} into {}: out of range", t, target);
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return Errorf("cannot decode number {} into {}", t, target);
  }
  return out;
}

std::string fieldName(std::string_view kind, std::string_view key) {
  return fmt::format("the {} field \"{}\"", kind, key);
}

}  // namespace

Result<int64_t> ToInt64(const Value& v) {
  return toInteger(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   "an integer");
}

ObjectReader::ObjectReader(const Value& v) : v_(&v) {
  // A null value reads as an object with no fields, since Find on it returns nullptr. Any other
  // non-object kind records an error at once.
  if (!v.is_object() && !v.is_null()) {
    err_ = Errorf("cannot decode {} into an object", v.kind_name());
  }
}

const Value* ObjectReader::Field(std::string_view key) {
  // Once an error is recorded, every later field reads as absent, so the targets keep their
  // values.
  if (err_) return nullptr;
  return v_->Find(key);
}

// Unlike Field, Find and Has look even after an error.
const Value* ObjectReader::Find(std::string_view key) const { return v_->Find(key); }

bool ObjectReader::Has(std::string_view key) const { return v_->Find(key) != nullptr; }

void ObjectReader::TypeError(std::string_view key, const Value& got, std::string_view want) {
  Fail(Errorf("cannot decode {} into {}", got.kind_name(), fieldName(want, key)));
}

void ObjectReader::Text(std::string_view key, std::string& out) {
  const Value* f = Field(key);
  // An absent or null field leaves out as it was, so a default set beforehand survives.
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

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  auto r = toInteger(*f, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     fieldName("integer", key));
  if (!r) return Fail(r.error());
  out = *r;
}

void ObjectReader::Int(std::string_view key, int& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  auto r = toInteger(*f, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                     fieldName("integer", key));
  if (!r) return Fail(r.error());
  // toInteger has already checked the int range, so the cast keeps the value.
  out = static_cast<int>(*r);
}

void ObjectReader::Double(std::string_view key, double& out) {
  const Value* f = Field(key);
  if (!f || f->is_null()) return;
  if (!f->is_number()) return TypeError(key, *f, "number");
  // A number that overflowed while parsing holds an infinity, so "1e400" is refused here as out of
  // range.
  if (!std::isfinite(f->as_double())) {
    return Fail(Errorf("cannot decode number {} into {}: out of range", f->number_text(),
                       fieldName("number", key)));
  }
  out = f->as_double();
}

void ObjectReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const Value* f = Field(key);
  if (!f) return;
  // For the optional readers, an absent field leaves out unchanged and an explicit null empties
  // it.
  if (f->is_null()) {
    out.reset();
    return;
  }
  auto r = toInteger(*f, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     fieldName("integer", key));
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
  // The list is built aside and assigned only when every item passes, so a type error leaves out
  // unchanged. Null items are accepted next to strings.
  std::vector<std::string> result;
  result.reserve(f->items().size());
  for (const Value& item : f->items()) {
    if (!item.is_string() && !item.is_null()) return TypeError(key, item, "text list");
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
    if (i + 1 < result.size() && result[i + 1].first == result[i].first) continue;
    // An element is moved only when it changes position.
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
  // This copies the whole subtree through the copy constructor.
  out = *f;
}

}  // namespace tarnwick::base::json
