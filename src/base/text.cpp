// Text helpers. Printability and case folding come from tables generated from
// the Unicode character database (unicode_tables.inc); everything else is
// plain code over bytes.
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarnwick::base {
namespace {

// An inclusive range of code points, first through last. IsPrint needs kNotPrintable ordered by
// `first`, because it searches it with upper_bound.
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Maps a code point to its fold representative. FoldOf needs kFoldTo sorted by `from`, because it
// searches it with lower_bound.
struct FoldPair {
  std::uint32_t from;
  std::uint32_t to;
};

#include "base/unicode_tables.inc"

// A UTF-8 continuation byte has the top bits 10, so it lies in 0x80-0xBF. For example, 0xA9 & 0xC0
// gives 0x80.
bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The smallest member of the simple case-fold class of `r`.
char32_t FoldOf(char32_t r) {
  // The table's representative is the smallest member, the upper-case letter
  // for ASCII.
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // A binary search for an exact `from`. A code point that the table does not list folds to
  // itself.
  auto it = std::lower_bound(std::begin(kFoldTo), std::end(kFoldTo), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFoldTo) && it->from == r) return it->to;
  return r;
}

// Writes a backslash, the prefix, then exactly `digits` lower-case hex digits, most significant
// first. For 0x7F with 2 digits the shifts are 4 and 0, giving "\x7f". Bits above those digits are
// not written, so each caller picks the width by range.
void AppendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// `r` as it stands inside quotes made of `quote`: that quote and the
// backslash escaped, a printable character as it is, any other by its
// escape.
void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  // The quote and the backslash are tested before IsPrint, so they are escaped even though they
  // are printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (IsPrint(r)) {
    AppendRune(out, r);
  } else {
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          AppendHex(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, 'u', r, 4);
        } else {
          AppendHex(out, 'U', r, 8);
        }
    }
  }
}

}  // namespace

// An empty view gives size 0; every other result consumes at least one byte, so callers that step
// by `size` always advance.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  // Bytes 0x80-0xC1 are continuation bytes or would start overlong two-byte forms. Bytes above
  // 0xF4 would start values above kMaxRune.
  if (c0 < 0xC2 || c0 > 0xF4) return bad;
  if (c0 < 0xE0) {
    if (s.size() < 2 || !IsCont(p[1])) return bad;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 needs A0 or more (below that is an overlong form under U+0800). ED needs 9F or less (above
  // that are the surrogates). F0 needs 90 or more, and F4 needs 8F or less.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  // A truncated sequence is also reported as one bad byte, so the caller moves on by a single
  // byte.
  if (s.size() < 2 || p[1] < lo || p[1] > hi) return bad;
  if (c0 < 0xF0) {
    if (s.size() < 3 || !IsCont(p[2])) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (s.size() < 4 || !IsCont(p[2]) || !IsCont(p[3])) return bad;
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // Any valid non-ASCII character decodes to two bytes or more, so size 1 here always means an
    // invalid byte. An encoded U+FFFD takes three bytes and passes.
    if (d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // The value is replaced before encoding, so 0xD800 is written as EF BF BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range that starts after `r`. Only the range before it can hold
  // `r`, so `r` is printable if it lies past that range's end, or if it comes before every range.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const CodeRange& range) { return v < range.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->last;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The raw byte is escaped, not U+FFFD. A real U+FFFD in the input decodes with size 3 and is
    // written as it is.
    if (d.size == 1 && d.rune == kRuneError) {
      AppendHex(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendQuotedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendQuotedRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    DecodedRune d = DecodeRune(s.substr(begin));
    // An invalid byte counts as non-space and stops the leading trim.
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && IsCont(static_cast<unsigned char>(s[start]))) --start;
    // Trimming stops unless the bytes from `start` to `end` form exactly one valid character. For
    // example, a trailing U+3000 (E3 80 80) steps back over two continuation bytes to E3 and
    // decodes with size 3, so it is trimmed.
    DecodedRune d = DecodeRune(s.substr(start, end - start));
    if (d.size != end - start || !IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, field_start = 0;
  bool in_field = false;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // An invalid byte is non-space, so it joins or starts a field, one byte at a time.
    const bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpace(d.rune);
    if (space && in_field) {
      out.emplace_back(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!space && !in_field) {
      field_start = i;
      in_field = true;
    }
    i += d.size;
  }
  if (in_field) out.emplace_back(s.substr(field_start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    while (!s.empty()) {
      // Each piece is one character, or one invalid byte.
      std::size_t n = DecodeRune(s).size;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    // A trailing separator leaves a trailing empty piece. For example, "a,,b," split on "," gives
    // "a", "", "b", "".
    std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `dotdot` marks how much of `out` a ".." may not remove: the root, or the
  // leading ".." elements of a relative path.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Walks back to the last slash, but not below `dotdot`. "/a/b" becomes "/a", "/a" becomes
        // "/", and a relative "a" becomes "".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each new element, except right after the root or at the start of a
      // relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  // The path is not cleaned first, so "a/b/" gives "a/b".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    const bool bad_a = da.size == 1 && da.rune == kRuneError;
    const bool bad_b = db.size == 1 && db.rune == kRuneError;
    if (bad_a || bad_b) {
      // An invalid byte equals only the same invalid byte on the other side.
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (da.rune != db.rune && FoldOf(da.rune) != FoldOf(db.rune)) {
      return false;
    }
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  // Both must run out together; "k" against "kk" is false.
  return a.empty() && b.empty();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal folding in ASCII never changes length, so different sizes settle the answer at once.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ContainsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// With no NUL, find gives npos and substr keeps the whole field.
std::string UntilNUL(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

}  // namespace tarnwick::base
