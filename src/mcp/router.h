// The protocol server's route table: exact method and path.
//
// A route for GET also answers HEAD (headers only). A known path asked with
// another method gets 405 with an Allow header; an unknown path gets 404
// "404 page not found". A path that is not clean ("//", "/./", "/../", a
// trailing "/.", or the same made with percent-encoded dots and slashes) is
// never served under another name: it gets a 301 to its cleaned form, so the
// client asks again under that name and passes admission again. Matching is
// by path segments with each segment percent-decoded on its own, so an
// encoded slash stays inside its segment and matches no route.
//
// The table is built once before serving and only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "mcp/request_context.h"

namespace tarnwick::mcp {

class Router {
 public:
  using Handler = std::function<void(http::Request&, http::ResponseWriter&, const RequestContext&)>;

  // `pattern` is "METHOD /path"; a segment written "{name}" matches any one
  // non-empty segment.
  void Handle(std::string_view pattern, Handler h);

  void Serve(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{...}" is a wildcard
    Handler handler;
  };
  std::vector<Route> routes_;
};

// ---- for tests ----
namespace detail {

// The path the route table serves a raw path under: percent-decoded, with a
// leading "/", cleaned lexically, a trailing slash kept. Fails on a broken
// percent escape.
base::Result<std::string> CleanRequestPath(std::string_view raw);

// A path written for a Location header: bytes outside the unreserved and
// path characters percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace detail

}  // namespace tarnwick::mcp
