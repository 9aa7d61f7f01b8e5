// The HTTP/1.1 session: reads requests from one connection with Beast's
// parser (headers only; bodies have our own reader with its limit), runs
// the handler for each on the connection's thread, and writes the answers.
// Keep-alive by default, "Connection: close" honoured, HTTP/1.0 served too.
//
// Timing: reading a request's headers, and the idle wait before them, each
// have the server's header timeout; bodies have no time limit; each write
// of an answer has the write timeout. Bad input gets a plain answer (400,
// 431, 501, 505) and the connection closes.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/server_state.h"
#include "http/stream.h"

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

// Serves requests on `stream` until the connection ends. Returns true when
// a handler took the connection over (then `stream` is empty: the taken
// connection owns it, and the server no longer tracks it).
bool ServeH1(const std::shared_ptr<ServerState>& state, std::unique_ptr<Stream>& stream, uint64_t id);

}  // namespace tarnwick::http::detail
