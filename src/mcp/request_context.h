// The context of one protocol request as the tools see it: the request's
// cancellation signal and the caller that admission let in, with what
// admission decided about the request's origin.
//
// Admission builds the caller record from the bearer token and the
// connection's address; the audit entries of tool calls read it back, and a
// tool that waits (a long-poll) watches the cancellation signal to stop when
// its client goes away or the server shuts down.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"

namespace tarnwick::mcp {

// Who made an admitted request. No field ever holds the token itself.
struct Caller {
  std::string token_id;    // the token's public identifier; empty when it has none
  std::string token_fp;    // the token's fingerprint
  std::string remote_addr;  // the client's host, without the port
};

struct RequestContext {
  // Fires when the request ends, its connection closes or the server shuts
  // down. Never null in a context made by the server.
  std::shared_ptr<base::Context> ctx;
  // Set by admission; absent on paths that need no token and in contexts
  // made outside a request.
  std::optional<Caller> caller;
  // Set by admission: the request has no Origin, or one it allows. The
  // transports refuse any other before they read anything; false in a
  // context admission did not make.
  bool origin_allowed = false;

  // A context that is never cancelled and has no caller.
  static RequestContext Background() { return RequestContext{base::Context::Background(), std::nullopt}; }
};

// The caller record of `rc`, or nullptr when it has none.
inline const Caller* CallerOf(const RequestContext& rc) { return rc.caller ? &*rc.caller : nullptr; }

// `rc` carrying `caller`.
inline RequestContext WithCaller(RequestContext rc, Caller caller) {
  rc.caller = std::move(caller);
  return rc;
}

}  // namespace tarnwick::mcp
