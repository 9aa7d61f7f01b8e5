// Caller admission: who may speak to the protocol server and from where.
// CORS for allowed browser origins, preflight answers, the bearer-token
// check and the caller record of every admitted request; the same questions
// asked of a request's head alone, once, so the HTTP engine answers a
// refused client before it reads a byte of the body; and the rule that refuses plain
// HTTP on any address but loopback.
//
// Admission decides on the raw path, the same one the route table sees, so a
// path that only looks like the health probe or the console after decoding
// never skips the token: the route table redirects it to its clean name and
// the client comes back through here.
//
// Threading: an Admission never changes after construction; any number of
// threads use it at once. The validator guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "base/error.h"
#include "http/server.h"
#include "mcp/prepared.h"
#include "mcp/request_context.h"

namespace tarnwick::mcp {

// The health probe: routed, and let through admission without a token.
inline constexpr std::string_view kHealthPath = "/healthz";

// The token of an Authorization header value: after a "Bearer " scheme word
// (any letter case), else the trimmed value itself; a view of `header`.
std::string_view BearerFromAuthorization(std::string_view header);

// The refusal of plain HTTP off loopback, before listening: none when both
// TLS files are set or `addr` names a loopback host and neither is;
// otherwise why not ("cannot parse listen address", "needs BOTH a
// certificate and a key", on loopback the setting that is missing, or the
// long refusal).
base::Error RequireTLSOffLoopback(std::string_view addr, std::string_view cert_file, std::string_view key_file);
// The long refusal, for a listener that landed off loopback although its
// address looked like loopback.
base::Error RefusePlainHTTP(std::string_view addr);

class Admission {
 public:
  // `validator` may be null: then no token is admitted.
  Admission(std::shared_ptr<auth::Validator> validator, std::vector<std::string> allowed_origins);

  // Whether the request's Origin is allowed: none, one listed (or "*"), or a
  // loopback host by any scheme and port.
  bool OriginOK(const http::Request& r) const;
  // Whether `token` is admitted: not blank, and valid for the validator.
  bool Admit(std::string_view token) const;
  // The verdict on the request's head: whether it is a preflight, on a path
  // without a token, admitted, and from an allowed origin.
  HeadVerdict Judge(const http::Request& r) const;
  // Whether the request is refused on its head alone (a preflight, no valid
  // token, an origin not allowed): the HTTP engine then answers it before
  // it reads a byte of the body, and never keeps the body. Leaves the
  // verdict on the request, where Serve finds it rather than judging again.
  bool AnsweredFromHead(http::Request& r) const;
  // Whether the request's path takes no body: the paths served without a
  // token (the health probe, the console) read none, so the HTTP engine
  // keeps none of what comes with them.
  static bool TakesNoBody(const http::Request& r);

  // The layer in front of the route table: Vary and CORS headers, preflight
  // answers, the token check (401) and the caller record, by the verdict
  // the request carries from its head, or judged now. An admitted
  // request goes on to `next` with a context carrying its caller and
  // whether its origin is allowed, so no route asks again.
  using Next = std::function<void(http::Request&, http::ResponseWriter&, const RequestContext&)>;
  void Serve(const Next& next, http::Request& r, http::ResponseWriter& w) const;

 private:
  const std::shared_ptr<auth::Validator> validator_;
  const std::vector<std::string> allowed_origins_;
};

}  // namespace tarnwick::mcp
