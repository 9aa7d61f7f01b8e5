#include "http/wire.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace tarnwick::http {
namespace {

using detail::ChunkedDecoder;

struct ChunkCase {
  std::string name;
  std::string input;
  ChunkedDecoder::Status want;
  std::string body;
};

TEST(ChunkedDecoder, Cases) {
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
        status = d.Feed(c.input, &out, 1 << 20, &used);
      } else {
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
    if (total - line < 10 && total - line > 0) line = total - 10;  // no line too short for "X: "
    out += "X-T: " + std::string(line - 7, 'v') + "\r\n";
    total -= line;
  }
  return out;
}

TEST(ChunkedDecoder, TrailerSectionIsBounded) {
  const std::string at_bound = Trailers(ChunkedDecoder::kMaxTrailers);
  const std::string over_bound = Trailers(ChunkedDecoder::kMaxTrailers + 1);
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
  EXPECT_EQ(d.Feed(in, &out, 4, &used), ChunkedDecoder::Status::kNeedMore);
  EXPECT_EQ(out, "0123");
  size_t more = 0;
  EXPECT_EQ(d.Feed(std::string_view(in).substr(used), &out, 100, &more), ChunkedDecoder::Status::kDone);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(in.substr(used + more), "GET / HTTP/1.1\r\n");
}

TEST(Wire, SplitTarget) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/mcp", true, "/mcp", ""},
      {"//a/../b?x=1&y", true, "//a/../b", "x=1&y"},
      {"/%2e%2e/x", true, "/%2e%2e/x", ""},
      {"http://h:1/p?q", true, "/p", "q"},
      {"https://h", true, "/", ""},
      {"http://h?q=1", true, "/", "q=1"},
      {"*", true, "*", ""},
      {"mcp", false, "", ""},
      {"://x", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    EXPECT_EQ(detail::SplitTarget(c.target, &path, &query), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(Wire, HeaderNamesAndValues) {
  EXPECT_EQ(CanonicalHeaderKey("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-b3-traceid"), "X-B3-Traceid");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey("x-tag~v1.2_a!"), "X-Tag~v1.2_a!");
  EXPECT_EQ(CanonicalHeaderKey("host\x7f"), "host\x7f");
  EXPECT_EQ(CanonicalHeaderKey("content-type\xc3\xa9"), "content-type\xc3\xa9");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
  EXPECT_TRUE(detail::IsToken("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view no : {"", "a b", "a:b", "a\"b", "(a)", "a/b", "a@b", "a\x80"}) {
    EXPECT_FALSE(detail::IsToken(no)) << no;
  }
  EXPECT_EQ(detail::SanitizeHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
  EXPECT_EQ(detail::StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(detail::FormatHttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1784000000))),
            "Tue, 14 Jul 2026 03:33:20 GMT");

  Headers h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Peek("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Peek("content-type").data(), h.entries()[0].second.data());  // no copy
  EXPECT_EQ(h.Peek("Content-Length"), "");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"a", "b"}));
  h.Set("content-TYPE", "c");
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].first, "Content-Type");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(Wire, QueryValue) {
  struct Req : Request {
    base::Result<std::string> ReadBody(size_t) override { return std::string(); }
    std::shared_ptr<base::Context> context() const override { return nullptr; }
  } r;
  r.raw_query = "sessionId=a%2Fb&x=1&x=2&sp=a+b&bad=%zz&semi=1;2&empty=";
  EXPECT_EQ(r.QueryValue("sessionId"), "a/b");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("sp"), "a b");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.QueryValue("semi"), "");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

}  // namespace
}  // namespace tarnwick::http
