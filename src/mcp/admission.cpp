// Caller admission (the contract is in admission.h).
#include "mcp/admission.h"

#include <fmt/format.h>

#include "base/net.h"
#include "base/text.h"

namespace tarnwick::mcp {

namespace {

bool SchemeByte(char c, bool first) {
  // A URL scheme starts with a letter; later bytes may also be digits, '+', '-' or '.', so "1http"
  // fails at its first byte but "svn+ssh" passes.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host name of an origin URL ("scheme://[userinfo@]host[:port]"), without
// port and brackets; nullopt when the text is not such a URL.
std::optional<std::string> OriginHostname(std::string_view origin) {
  // Any control byte or DEL anywhere in the header rejects the whole origin before it is parsed.
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The first colon ends the scheme, and a colon at index 0 means an empty scheme.
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeByte(origin[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host is an IPv6 literal: "[::1]:3000" gives host "::1" and port "3000"; text after
  // ']' must begin with ':'.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // Otherwise the last colon splits host from port, so "localhost:5173" gives "localhost" and
    // "5173".
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return base::ToLowerASCII(host);
}

// The health probe and the console are served without a token; the
// console checks its own one-time tickets.
bool TokenExempt(const http::Request& r) { return r.path == kHealthPath || r.path.starts_with("/console/"); }

constexpr std::string_view kRefusePlainHTTP =
    "mcp: refusing to listen on {} without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

Caller CallerFromRequest(const http::Request& r) {
  std::string_view token = BearerFromAuthorization(r.headers.Peek("Authorization"));
  Caller c;
  // The caller's token id and fingerprint come from the bearer token, never from the token text
  // itself being stored.
  c.token_id = auth::TokenID(token);
  c.token_fp = auth::TokenFingerprint(token);
  auto split = base::SplitHostPort(r.remote_addr);
  // Only the host part of the peer address is kept; when it cannot be split, or its host is empty,
  // the raw address stands.
  c.remote_addr = (split.ok() && !split->host.empty()) ? split->host : r.remote_addr;
  return c;
}

}  // namespace

std::string_view BearerFromAuthorization(std::string_view header) {
  std::string_view v = base::TrimSpaceView(header);
  // "bearer " is seven bytes, matched in any case: "Bearer  abc " gives "abc". A value without the
  // scheme word comes back trimmed as the token.
  if (v.size() >= 7 && base::EqualFoldASCII(v.substr(0, 7), "bearer ")) return base::TrimSpaceView(v.substr(7));
  return v;
}

base::Error RefusePlainHTTP(std::string_view addr) {
  return base::Error::New(fmt::format(fmt::runtime(kRefusePlainHTTP), addr));
}

base::Error RequireTLSOffLoopback(std::string_view addr, std::string_view cert_file, std::string_view key_file) {
  // With both files set, any address is accepted, loopback or not.
  if (!cert_file.empty() && !key_file.empty()) return base::Error();
  auto split = base::SplitHostPort(addr);
  if (!split.ok()) {
    return base::Error::Wrap(
        fmt::format("mcp: cannot parse listen address {}: {}", base::Quote(addr), split.error().message()),
        split.error());
  }
  // Both set already returned, so `half` means exactly one of the two is set.
  const bool half = !cert_file.empty() || !key_file.empty();
  if (base::IsLoopbackHost(split->host)) {
    if (!half) return base::Error();
    // Half a pair on loopback would serve plain HTTP (a lone key) or fail
    // only once listening (a lone certificate); it is a mistake either way.
    if (cert_file.empty()) {
      return base::Error::New("mcp: mcp.tlsKey is set without mcp.tlsCert; set both to serve HTTPS, or neither");
    }
    return base::Error::New("mcp: mcp.tlsCert is set without mcp.tlsKey; set both to serve HTTPS, or neither");
  }
  if (half) {
    return base::Errorf("mcp: listening on {} needs BOTH a certificate and a key; only one was given", addr);
  }
  // Neither file set and a host off loopback: the long refusal.
  return RefusePlainHTTP(addr);
}

Admission::Admission(std::shared_ptr<auth::Validator> validator, std::vector<std::string> allowed_origins)
    : validator_(std::move(validator)), allowed_origins_(std::move(allowed_origins)) {}

bool Admission::OriginOK(const http::Request& r) const {
  std::string_view origin = r.headers.Peek("Origin");
  if (origin.empty()) return true;
  // A listed origin matches the whole header, case folded, before any parsing; "*" admits every
  // origin.
  for (const std::string& allowed : allowed_origins_) {
    if (allowed == "*" || base::EqualFold(allowed, origin)) return true;
  }
  auto host = OriginHostname(origin);
  if (!host) return false;
  return *host == "localhost" || *host == "127.0.0.1" || *host == "::1";
}

bool Admission::Admit(std::string_view token) const {
  // A blank token is refused without consulting the validator.
  if (base::TrimSpaceView(token).empty()) return false;
  return auth::Valid(validator_.get(), token);
}

HeadVerdict Admission::Judge(const http::Request& r) const {
  HeadVerdict v;
  v.preflight = r.method == "OPTIONS";
  v.token_exempt = TokenExempt(r);
  // Preflights and token-exempt paths are never checked against a token, so `admitted` stays false
  // for them.
  v.admitted = !v.preflight && !v.token_exempt && Admit(BearerFromAuthorization(r.headers.Peek("Authorization")));
  v.origin_allowed = OriginOK(r);
  return v;
}

void Admission::Serve(const Next& next, http::Request& r, http::ResponseWriter& w) const {
  w.header().Add("Vary", "Origin");
  std::string_view origin = r.headers.Peek("Origin");
  const PreparedRequest* prepared = PreparedOf(r);
  // A verdict left by AnsweredFromHead is reused, so the head is judged only once per request.
  const HeadVerdict verdict = prepared != nullptr && prepared->head ? *prepared->head : Judge(r);
  const bool origin_allowed = verdict.origin_allowed;
  // CORS headers go out only for an allowed Origin. A disallowed origin that is not a preflight
  // still goes on, just without them; a disallowed preflight gets 403.
  if (!origin.empty()) {
    if (origin_allowed) {
      http::Headers& h = w.header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers",
            "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
      h.Set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
      h.Set("Access-Control-Max-Age", "600");
    } else if (verdict.preflight) {
      w.WriteHeader(403);
      return;
    }
  }
  // An allowed preflight, or one with no Origin, is answered 204 with no token check.
  if (verdict.preflight) {
    w.WriteHeader(204);
    return;
  }
  RequestContext rc{r.context(), std::nullopt, origin_allowed};
  // Exempt paths reach `next` with no caller in their context.
  if (verdict.token_exempt) {
    next(r, w, rc);
    return;
  }
  if (!verdict.admitted) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    // RFC 6750: the scheme a client must use. Without it, a client that
    // knows OAuth takes the 401 as the start of an authorization flow.
    w.header().Set("WWW-Authenticate", "Bearer");
    w.WriteHeader(401);
    (void)w.Write("{\"error\":\"unauthorized\"}\n");
    return;
  }
  // The caller record is built only once the token has been admitted.
  next(r, w, WithCaller(std::move(rc), CallerFromRequest(r)));
}

bool Admission::TakesNoBody(const http::Request& r) { return TokenExempt(r); }

bool Admission::AnsweredFromHead(http::Request& r) const {
  HeadVerdict v = Judge(r);
  // The verdict is stored on the request for Serve to find later.
  Prepare(r).head = v;
  return v.AnsweredFromHead();
}

}  // namespace tarnwick::mcp
