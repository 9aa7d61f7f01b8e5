// HTTP/1.1 framing without a socket: the parser of a request head, the
// decoder of a chunked request body and the serializer of a response head,
// so all are tested with literal bytes. The connection (h1_conn.h) owns the
// I/O, the phases and the deadlines, and only feeds these bytes and takes
// bytes from them. A parser is one object per head and a decoder one per
// body; the serializers are plain functions, safe from any thread.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.h"

namespace tarnwick::http::detail {

// Reads one request head (request line and header fields) from bytes as
// they arrive. Whatever the bytes, it answers with a status and never
// throws: Beast's field store throws on a single field of 64 KiB or more,
// which is reported as an oversized head like any other.
class HeadParser {
 public:
  enum class Status { kNeedMore, kDone, kBadRequest, kTooLarge, kBadVersion };
  using Parser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  // `max_header_bytes` bounds the whole head.
  explicit HeadParser(size_t max_header_bytes);
  // Consumes bytes of `in` (sets *used); kDone once the head is complete,
  // leaving the bytes after it unconsumed.
  Status Put(std::string_view in, size_t* used);
  // The parsed head, after kDone.
  Parser& parser() { return parser_; }

 private:
  Parser parser_;
};

// A response head: the status line ("HTTP/1.1 404 Not Found", or "status
// code 599" for a code without a name), then `headers` in order (a name
// that is no token is left out, a value is sanitized), then
// "Transfer-Encoding: chunked" when `chunked`, then the blank line.
std::string SerializeHead(int status, const Headers& headers, bool chunked);

// The whole plain-text answer to input the connection refuses (400, 431,
// 501, 505): "<status> <text>" as the body, ": <detail>" after it when
// `detail` is not empty; the connection closes after it.
std::string SerializeRefusal(int status, std::string_view detail);

// Decodes a chunked body as it arrives. Chunk extensions and trailers are
// read and dropped; a size line or trailer line longer than kMaxLine, or any
// syntax error, is a failure.
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxLine = 4096;
  // Trailer fields together may not exceed this.
  static constexpr size_t kMaxTrailers = 64 * 1024;

  enum class Status { kNeedMore, kDone, kError };

  // Consumes bytes of `in` (sets *consumed), appends decoded data to *out,
  // and stops after at most `max_out` data bytes so a caller can enforce a
  // limit without decoding an unbounded body. kDone once the last chunk and
  // trailers are consumed; bytes after that are left unconsumed.
  Status Feed(std::string_view in, std::string* out, size_t max_out, size_t* consumed);

 private:
  enum class State { kSize, kData, kDataCrlf, kTrailer, kDone, kError };
  State state_ = State::kSize;
  std::string line_;
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace tarnwick::http::detail
