// Text helpers shared by every component: quoting for messages, Unicode white
// space, UTF-8 decoding, lexical path cleaning and small list helpers. All are
// pure functions of their arguments, safe on any input (invalid UTF-8
// included) and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// The replacement character that stands for an undecodable byte.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

// Decodes the first UTF-8 character of `s`. An empty `s` gives {kRuneError, 0};
// a byte that does not start a valid, shortest-form encoding of a scalar value
// (surrogates and values above kMaxRune are refused) gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of `r`; a surrogate or a value above kMaxRune is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Whether `r` is printable: a letter, mark, number, punctuation or symbol, or
// the ASCII space. Other spaces, controls, format characters, surrogates,
// private-use and unassigned code points are not.
bool IsPrint(char32_t r);

// Whether `r` is white space: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// `s` in double quotes, as messages show outside text: \a \b \f \n \r \t \v
// \\ \" escaped; other control bytes, DEL and every byte that is not part of
// valid UTF-8 as \xNN; non-printable characters above ASCII as \uNNNN or
// \UNNNNNNNN; printable characters as they are.
std::string Quote(std::string_view s);

// `r` in single quotes, escaped by the same rules as Quote with \' in place
// of \" ('a', '\'', '"', '\n', '\x00', '\u00a0').
std::string QuoteRune(char32_t r);

// `s` without leading and trailing white space (IsSpace); the view is of
// `s` itself, for callers that only look.
std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);

// The runs of non-white-space in `s`; empty fields are dropped.
std::vector<std::string> Fields(std::string_view s);

// The pieces of `s` between occurrences of `sep`. An empty `s` gives one
// empty piece; an empty `sep` splits after each UTF-8 character (an invalid
// byte is a piece of its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The items joined with `sep` between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// A list as messages show it: the items separated by single blanks inside
// square brackets, "[a b]"; an empty list is "[]".
std::string FormatList(const std::vector<std::string>& items);

// The shortest path equivalent to `path` by lexical processing alone:
// repeated slashes collapse, "." elements go, ".." removes the element before
// it (never above the root), no trailing slash. An empty result is ".".
std::string Clean(std::string_view path);

// The directory part of `path`, lexically: what comes before its last
// slash; "." when it has none and "/" for a name right under the root.
std::string DirName(std::string_view path);

// What follows the last slash of `path`: all of it when it has none, empty
// when it ends in a slash.
std::string BaseName(std::string_view path);

// `s` with the ASCII letters A-Z made lower-case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Whether `a` and `b` are equal under Unicode simple case folding ("K" and
// "k" and the Kelvin sign are equal). Invalid bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `a` and `b` are equal when only the ASCII letters A-Z and a-z are
// taken without regard to case; every other byte compares exactly. For
// protocol names and tokens (header names, "chunked"), which are ASCII by
// definition: the Kelvin sign is not "k" here.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The digits of hexadecimal numbers, lower- and upper-case.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

// The value of the hexadecimal digit `c` (either case), or -1.
int HexDigitValue(char c);

// Whether `s` holds a NUL byte (such a text must never reach a system call).
bool ContainsNUL(std::string_view s);

// The text of a fixed-size, NUL-padded field: the bytes of `field` before
// its first NUL, or all of them when it holds none.
std::string UntilNUL(std::string_view field);

}  // namespace tarnwick::base
