/*
 * Tests the HTTP/1 wire helpers: parsing a request head, writing a response head or a refusal, and
 * decoding a chunked body. The table tests run each input twice, whole and in one-byte steps, so
 * parsing in pieces must give the same status and the same result as parsing in one pass. Other
 * tests check the size bounds (one field over the field store, the trailer section, the output
 * limit). They also check that bytes after a finished message stay untaken for the next request.
 */
#include "http/h1_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tarnwick::http {
namespace {

using detail::ChunkedDecoder;
using detail::HeadParser;
using Status = HeadParser::Status;

// One row of the head table. The fields after `want` are checked only when both the result and
// `want` are kDone, so rows that expect an error leave them at their defaults.
struct HeadCase {
  std::string name;
  std::string input;
  Status want;
  // For kDone: how the head reads, and how many bytes of `input` it took.
  std::string method{};
  std::string target{};
  unsigned version = 0;
  size_t used = 0;
};

// Feeds `input` to a fresh parser whole, or one byte at a time; returns the
// last status and the bytes taken in all.
Status Feed(HeadParser& p, std::string_view input, bool bytewise, size_t* used) {
  *used = 0;
  // Fed whole, Put reports the bytes it took through `used` itself.
  if (!bytewise) return p.Put(input, used);
  Status status = Status::kNeedMore;
  // Beast takes a head as a whole, so bytes are offered from the start of
  // what it has not taken, growing by one, as the connection does.
  for (size_t end = 1; end <= input.size() && status == Status::kNeedMore; ++end) {
    // Each call offers input[*used, end), so a parser that takes nothing while it returns
    // kNeedMore is offered the same prefix again plus one byte. The loop ends at the first other
    // status, or when the input runs out, which leaves kNeedMore for half a head.
    size_t n = 0;
    status = p.Put(input.substr(*used, end - *used), &n);
    *used += n;
  }
  return status;
}

TEST(HeadParser, Cases) {
  // 23 bytes of request line, 9 of Host and 2 for the blank line make 34. In the pipelined row,
  // `used` must equal get.size() so that the second request line stays untaken.
  const std::string get = "GET /mcp?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const HeadCase cases[] = {
      {"complete", get, Status::kDone, "GET", "/mcp?x=1", 11, get.size()},
      {"pipelined bytes stay", get + "GET / HTTP/1.1\r\n", Status::kDone, "GET", "/mcp?x=1", 11, get.size()},
      {"body stays", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", Status::kDone, "POST", "/", 10, 38},
      {"version the server does not speak", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", Status::kBadVersion},
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\n", Status::kNeedMore},
      {"blank in the target, well-formed version", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", Status::kBadVersion},
      {"malformed version", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", Status::kBadRequest},
      {"bare LF after the request line", "GET / HTTP/2.0\nHost: h\r\n\r\n", Status::kBadRequest},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", Status::kBadRequest},
      {"no method", " / HTTP/1.1\r\nHost: h\r\n\r\n", Status::kBadRequest},
      {"field without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", Status::kBadRequest},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n",
       Status::kTooLarge},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      // A 256-byte head limit. The over-the-limit row carries a 300-byte value, so it exceeds the
      // limit however it is fed.
      HeadParser p(256);
      size_t used = 0;
      Status got = Feed(p, c.input, bytewise, &used);
      std::string trace = c.name + (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(got, c.want) << trace;
      // A status mismatch was already reported above; the message is only read back when both
      // sides agree on kDone.
      if (got != Status::kDone || c.want != Status::kDone) continue;
      EXPECT_EQ(used, c.used) << trace;
      const auto& msg = p.parser().get();
      EXPECT_EQ(msg.method_string(), c.method) << trace;
      EXPECT_EQ(msg.target(), c.target) << trace;
      EXPECT_EQ(msg.version(), c.version) << trace;
    }
  }
}

TEST(HeadParser, OneFieldOverTheFieldStoreIsTooLargeNotAThrow) {
  // Beast's field store throws on a single field of 64 KiB or more, even
  // under a head limit that would take it.
  HeadParser p(1 << 20);
  // 70000 bytes in one value is past 65535 but within the 1 MiB head limit, so kTooLarge here can
  // only come from the per-field bound.
  std::string in = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n";
  size_t used = 0;
  EXPECT_EQ(p.Put(in, &used), Status::kTooLarge);
}

TEST(SerializeHead, Cases) {
  Headers plain;
  plain.Add("Content-Type", "application/json");
  plain.Add("Content-Length", "2");
  // The expected output shows each CR, LF and NUL in a value turned into a blank. The name with a
  // blank in it is dropped together with its value.
  Headers hostile;
  hostile.Add("X-Ok", "a\r\nSet-Cookie: x");
  hostile.Add("Bad Name", "dropped");
  hostile.Add("X-Nul", std::string("a\0b", 3));
  struct Case {
    std::string name;
    int status;
    const Headers* headers;
    bool chunked;
    std::string want;
  };
  const Headers none;
  // A code with no known reason phrase gets "status code N" as its text.
  const Case cases[] = {
      {"fields in order", 200, &plain, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"chunked", 404, &none, true, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"interim", 100, &none, false, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"code without a name", 299, &none, false, "HTTP/1.1 299 status code 299\r\n\r\n"},
      {"no field can start another", 200, &hostile, false,
       "HTTP/1.1 200 OK\r\nX-Ok: a  Set-Cookie: x\r\nX-Nul: a b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SerializeHead(c.status, *c.headers, c.chunked), c.want) << c.name;
  }
}

TEST(SerializeRefusal, Cases) {
  // Content-Length counts the plain body: "400 Bad Request" is 15 bytes. 30 bytes of status text
  // plus ": " plus the 28-byte detail is 60. With no detail, the body is the status text alone.
  const std::pair<std::string, std::string> cases[] = {
      {detail::SerializeRefusal(400, {}),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 15\r\n\r\n400 Bad Request"},
      {detail::SerializeRefusal(505, "unsupported protocol version"),
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 60\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

struct ChunkCase {
  std::string name;
  std::string input;
  ChunkedDecoder::Status want;
  std::string body;
};

TEST(ChunkedDecoder, Cases) {
  // `body` is what was written out before the status was reached, so "ab" appears even though the
  // data is then bad. Seventeen hex digits are too many to fit in 64 bits.
  const ChunkCase cases[] = {
      {"simple", "5\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Status::kDone, "hello"},
      {"two chunks and extension", "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", ChunkedDecoder::Status::kDone,
       "abc0123456789"},
      {"trailers", "1\r\nz\r\n0\r\nX-Sum: 1\r\n\r\n", ChunkedDecoder::Status::kDone, "z"},
      {"incomplete", "5\r\nhel", ChunkedDecoder::Status::kNeedMore, "hel"},
      {"bad hex", "zz\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::Status::kError, ""},
      {"missing CRLF after data", "2\r\nabX\r\n0\r\n\r\n", ChunkedDecoder::Status::kError, "ab"},
      {"bare LF", "2\nab\r\n0\r\n\r\n", ChunkedDecoder::Status::kError, ""},
      {"size overflow", "11111111111111111\r\n", ChunkedDecoder::Status::kError, ""},
      {"empty size", "\r\n", ChunkedDecoder::Status::kError, ""},
      {"trailer without colon", "0\r\nbogus\r\n\r\n", ChunkedDecoder::Status::kError, ""},
  };
  for (const auto& c : cases) {
    // Fed whole and fed one byte at a time, the outcome is the same.
    for (bool bytewise : {false, true}) {
      ChunkedDecoder d;
      std::string out;
      ChunkedDecoder::Status status = ChunkedDecoder::Status::kNeedMore;
      if (!bytewise) {
        size_t used = 0;
        // The 1 MiB output limit is never reached by these inputs.
        status = d.Feed(c.input, &out, 1 << 20, &used);
      } else {
        // `out` collects across calls. The `used` of each call is not checked, and the next call
        // moves on to the next byte regardless.
        for (size_t i = 0; i < c.input.size() && status == ChunkedDecoder::Status::kNeedMore; ++i) {
          size_t used = 0;
          status = d.Feed(std::string_view(c.input).substr(i, 1), &out, 1 << 20, &used);
        }
      }
      EXPECT_EQ(status, c.want) << c.name << (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(out, c.body) << c.name;
    }
  }
}

// Trailer lines (each under the line limit) whose sizes, CRLFs counted,
// add up to `total`.
std::string Trailers(size_t total) {
  std::string out;
  while (total > 0) {
    size_t line = std::min<size_t>(total, 4000);
    // If the rest would be 1 to 9 bytes, this line is shortened so that exactly 10 are left. For
    // example, a total of 4005 gives a 3995-byte line, then "X-T: vvv\r\n". Each line is 5 bytes
    // of "X-T: ", a value and 2 of CRLF, hence line - 7.
    if (total - line < 10 && total - line > 0) line = total - 10;  // no line too short for "X: "
    out += "X-T: " + std::string(line - 7, 'v') + "\r\n";
    total -= line;
  }
  return out;
}

TEST(ChunkedDecoder, TrailerSectionIsBounded) {
  const std::string at_bound = Trailers(ChunkedDecoder::kMaxTrailers);
  const std::string over_bound = Trailers(ChunkedDecoder::kMaxTrailers + 1);
  // The helper must hit the exact sizes, or the bound would not be probed at its edge.
  ASSERT_EQ(at_bound.size(), ChunkedDecoder::kMaxTrailers);
  ASSERT_EQ(over_bound.size(), ChunkedDecoder::kMaxTrailers + 1);
  const std::pair<const std::string*, ChunkedDecoder::Status> cases[] = {
      {&at_bound, ChunkedDecoder::Status::kDone},
      {&over_bound, ChunkedDecoder::Status::kError},
  };
  for (const auto& [trailers, want] : cases) {
    ChunkedDecoder d;
    std::string out;
    size_t used = 0;
    // The trailer lines alone meet the bound: at exactly kMaxTrailers the message completes, and
    // one byte more fails it.
    std::string in = "1\r\nz\r\n0\r\n" + *trailers + "\r\n";
    EXPECT_EQ(d.Feed(in, &out, 1 << 20, &used), want) << trailers->size();
    EXPECT_EQ(out, "z");
  }
}

TEST(ChunkedDecoder, StopsAtOutputLimitAndLeavesNextRequest) {
  ChunkedDecoder d;
  std::string out;
  size_t used = 0;
  std::string in = "a\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  // With room for 4 bytes, the decoder stops after "0123" and `used` marks where it stopped.
  EXPECT_EQ(d.Feed(in, &out, 4, &used), ChunkedDecoder::Status::kNeedMore);
  EXPECT_EQ(out, "0123");
  size_t more = 0;
  // Resuming from `used`, it finishes the chunk and the terminating chunk. used + more then points
  // at the next request, which is left untouched.
  EXPECT_EQ(d.Feed(std::string_view(in).substr(used), &out, 100, &more), ChunkedDecoder::Status::kDone);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(in.substr(used + more), "GET / HTTP/1.1\r\n");
}

}  // namespace
}  // namespace tarnwick::http
