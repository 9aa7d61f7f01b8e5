/*
 * Checks the wire helpers on their own: splitting a request target into path and query,
 * header-name casing and token checks, header-value sanitizing, status text, the HTTP date format,
 * the Headers container's case-insensitive lookups, and query-parameter decoding on a Request.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace tarnwick::http {
namespace {

TEST(Wire, SplitTarget) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  // Paths are kept as sent, with no dot-segment removal or percent-decoding. An absolute URL loses
  // its scheme and authority and gets "/" when its path is empty, "*" passes as it is, and a
  // target with neither a leading slash nor a scheme fails.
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
  // The first character and each one after a hyphen are upper-cased and the rest lowered; a name
  // that is not a token, or the empty name, comes back unchanged.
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
  // CR and LF each become a space, so "\r\n" turns into two spaces and the value cannot start a
  // new header line.
  EXPECT_EQ(detail::SanitizeHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
  EXPECT_EQ(detail::StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(detail::FormatHttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1784000000))),
            "Tue, 14 Jul 2026 03:33:20 GMT");

  Headers h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  // With duplicates, Get and Peek give the first value. Peek returns a view into the stored entry
  // rather than a copy, as the data() comparison shows.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Peek("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Peek("content-type").data(), h.entries()[0].second.data());  // no copy
  EXPECT_EQ(h.Peek("Content-Length"), "");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"a", "b"}));
  // Set collapses every value under the name into a single entry stored under the canonical key.
  h.Set("content-TYPE", "c");
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].first, "Content-Type");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(Wire, QueryValue) {
  // Req stubs out ReadBody and context so that a bare Request can be made with only raw_query set.
  struct Req : Request {
    base::Result<std::string> ReadBody(size_t) override { return std::string(); }
    std::shared_ptr<base::Context> context() const override { return nullptr; }
  } r;
  // QueryValue gives the first of repeated values and decodes %XX and '+'. A malformed escape, a
  // value holding ';', or a missing key all come back as empty.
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
