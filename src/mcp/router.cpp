/*
 * Sends an admitted request to the first route whose method and path segments match. Handle turns
 * each "METHOD /path" pattern into a method and a segment list. Serve first percent-decodes the
 * whole raw path, and if cleaning changes it, answers with a 301 to the escaped clean form,
 * keeping the query. Otherwise it decodes each raw segment on its own and scans the routes in the
 * order they were added, collecting other methods on the same path for a 405.
 */
#include "mcp/router.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace tarnwick::mcp {

namespace {

// Each '%' must be followed by two hex digits, else the whole decode fails: "a%2Fb" gives "a/b",
// while "a%2" and "a%zz" fail. A '+' stays a '+'.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return base::Error::New("invalid URL escape");
    }
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Error::New("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// One leading slash is dropped and every other '/' splits, so empty segments are kept: "/a//b/"
// gives "a", "", "b", "", and both "" and "/" give one empty segment.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    segs.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

// These bytes are written as they are in a Location; '%', '?', '#' and space are not among them,
// so a decoded "%" goes back out as "%25" and cannot start a query.
bool IsPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void Redirect(http::ResponseWriter& w, const http::Request& r, const std::string& location) {
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (r.method == "GET") {
      // The location is already percent-encoded, so it holds no markup.
      (void)w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
    }
    return;
  }
  w.WriteHeader(301);
}

// The clean form of an already decoded path.
std::string CleanDecodedPath(const std::string& decoded) {
  if (decoded.empty()) return "/";
  std::string p = decoded.front() == '/' ? decoded : "/" + decoded;
  std::string np = base::Clean(p);
  // A trailing slash the input had is put back after cleaning, except when the result is the root.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace

namespace detail {

base::Result<std::string> CleanRequestPath(std::string_view raw) {
  auto decoded = PercentDecode(raw);
  if (!decoded.ok()) return decoded.error();
  return CleanDecodedPath(decoded.value());
}

// Any other byte becomes '%' and two hex digits, one for its high and one for its low four bits: a
// space (0x20) becomes "%20".
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (IsPathByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(base::kHexDigitsUpper[c >> 4]);
      out.push_back(base::kHexDigitsUpper[c & 15]);
    }
  }
  return out;
}

}  // namespace detail

void Router::Handle(std::string_view pattern, Handler h) {
  size_t sp = pattern.find(' ');
  Route rt;
  rt.method = std::string(pattern.substr(0, sp));
  rt.segments = SplitSegments(pattern.substr(sp + 1));
  rt.handler = std::move(h);
  routes_.push_back(std::move(rt));
}

void Router::Serve(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) const {
  auto decoded = PercentDecode(r.path);
  if (!decoded.ok()) {
    http::Error(w, "400 Bad Request: invalid URL escape", 400);
    return;
  }
  const std::string cleaned = CleanDecodedPath(decoded.value());
  // Cleaning is judged on the fully decoded path, so "/a/%2E%2E/b" is redirected just as "/a/../b"
  // is; CONNECT is never redirected.
  if (r.method != "CONNECT" && cleaned != decoded.value()) {
    std::string location = detail::EscapePath(cleaned);
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    Redirect(w, r, location);
    return;
  }

  // Segments decoded one by one: "%2F" stays inside its segment.
  std::vector<std::string> segs;
  // The whole path decoded without error, so every escape had two hex digits and none straddles a
  // '/'; each segment therefore decodes too, and value() never meets an error.
  for (const std::string& raw : SplitSegments(r.path)) segs.push_back(PercentDecode(raw).value());

  std::set<std::string> allowed;
  const Route* get_route = nullptr;
  for (const Route& rt : routes_) {
    if (rt.segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      const std::string& want = rt.segments[i];
      bool wildcard = want.size() >= 2 && want.front() == '{' && want.back() == '}';
      match = wildcard ? !segs[i].empty() : want == segs[i];
    }
    if (!match) continue;
    if (rt.method == r.method) {
      rt.handler(r, w, rc);
      return;
    }
    // The path matched under another method. It is kept for the Allow header, and the last
    // matching GET route is kept to answer HEAD below.
    if (rt.method == "GET") {
      get_route = &rt;
      allowed.insert("HEAD");
    }
    allowed.insert(rt.method);
  }
  // The engine sends a HEAD answer without its body.
  if (r.method == "HEAD" && get_route) {
    get_route->handler(r, w, rc);
    return;
  }
  if (!allowed.empty()) {
    // The set is sorted and holds no duplicates, so Allow reads like "DELETE, GET, HEAD, POST".
    w.header().Set("Allow", base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
    http::Error(w, "Method Not Allowed", 405);
    return;
  }
  http::Error(w, "404 page not found", 404);
}

}  // namespace tarnwick::mcp
