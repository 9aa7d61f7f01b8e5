// The HTTP engine's wire layer: the pieces of HTTP/1.1 that need no socket,
// so they are tested with literal strings. Status texts, the Date format,
// header-name and value checks, and the split of a request target. Nothing
// here does I/O; everything is safe for concurrent use. The head parser and
// serializer and the chunked body decoder of HTTP/1.1 alone are in
// h1_wire.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http::detail {

// Answers smaller than this, written without Flush before the handler
// returns, go out in one piece with a Content-Length; anything longer
// begins streaming (chunked on HTTP/1.1) once this much is buffered.
inline constexpr size_t kBufferBeforeStreaming = 4096;

// "OK" for 200, "Not Found" for 404; empty for a code without a name.
std::string_view StatusText(int status);

// "Sat, 12 Dec 2026 19:05:00 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

// The characters of an RFC 9110 token (the grammar of header names and
// methods): digits, letters and !#$%&'*+-.^_`|~.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
inline bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }
// Whether `s` is a non-empty token.
bool IsToken(std::string_view s);

// A response header value made safe to write: CR, LF and NUL become blanks
// so a value can never start a header of its own.
std::string SanitizeHeaderValue(std::string_view value);

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
bool StatusAllowsBody(int status);

// Splits a request target into its raw path and query, without decoding.
// Origin form ("/a?b") and absolute form ("http://h/a?b") are accepted, and
// "*" (OPTIONS *); anything else is false.
bool SplitTarget(std::string_view target, std::string* path, std::string* query);

}  // namespace tarnwick::http::detail
