// JSON writing (the contract is in json.h): compact and indented forms, the
// string escapes, the shortest round-trip number form and the compaction of
// raw JSON text. The writer walks a value with an explicit stack, so depth
// costs heap, not call stack. Pure functions, safe from any thread.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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

// Integer texts of up to 15 digits are exact doubles whose shortest form is
// the text itself, so the writer copies them as they are.
bool IsShortIntegerText(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t digits = t.size() - i;
  if (digits == 0 || digits > 15) return false;
  for (; i < t.size(); ++i) {
    if (!IsJsonDigit(t[i])) return false;
  }
  return true;
}

void AppendNumber(std::string& out, const Value& v) {
  if (v.is_exact_integer() || IsShortIntegerText(v.number_text())) {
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
      kind[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ? 1
                : c >= 0x80                                                          ? 2
                                                                                     : 0;
    }
  }
};
constexpr EscapeTable kEscape;

void AppendEscapedByte(std::string& out, unsigned char c) {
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
std::vector<const Member*> TableOrder(const Value& v) {
  std::vector<const Member*> order;
  order.reserve(v.members().size());
  for (const Member& m : v.members()) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  size_t w = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    order[w++] = order[i];
  }
  order.resize(w);
  return order;
}

void AppendNewline(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Writes v without recursion: each open container is a frame holding the
// position of the next element to write.
void WriteValue(std::string& out, const Value& root, bool indent) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<const Member*> order;  // tables only
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  while (cur) {
    const Value& v = *cur;
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
      case Kind::Number: AppendNumber(out, v); break;
      case Kind::String: AppendString(out, v.as_string()); break;
      case Kind::Array:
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
          stack.push_back(Frame{&v, 0, v.is_table() ? TableOrder(v) : std::vector<const Member*>{}});
        }
        break;
    }
    cur = nullptr;
    while (!stack.empty() && !cur) {
      Frame& f = stack.back();
      const bool object = f.v->is_object();
      const size_t count = !object ? f.v->items().size()
                           : f.v->is_table() ? f.order.size()
                                             : f.v->members().size();
      if (f.next < count) {
        if (f.next > 0) out += ',';
        if (indent) AppendNewline(out, stack.size());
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
        if (indent) AppendNewline(out, stack.size() - 1);
        out += object ? '}' : ']';
        stack.pop_back();
      }
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  std::string out;
  WriteValue(out, v, false);
  return out;
}

std::string WriteIndent(const Value& v) {
  std::string out;
  WriteValue(out, v, true);
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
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
      const size_t len = Utf8Len(p, end);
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
    AppendEscapedByte(out, *p);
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
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back to d, from the scientific form
  // "[-]D[.DDD]e±XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, epos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const std::string_view etext = sci.substr(epos + 1);
  std::from_chars(etext.data() + (etext[0] == '+' ? 1 : 0), etext.data() + etext.size(), exp);

  std::string out;
  if (negative) out += '-';
  const double a = std::fabs(d);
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
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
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
        if (i + 1 < n) out += static_cast<char>(p[++i]);
        break;
      case '<':
      case '>':
      case '&':
        AppendEscapedByte(out, c);
        break;
      default:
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

}  // namespace tarnwick::base::json
