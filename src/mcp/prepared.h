// What the protocol server makes of a request before its handler runs,
// carried on the request (http::Request::prepared) from the HTTP engine's
// early questions to the handler, so that a request is admitted once and
// its message parsed once: admission's verdict on the head, asked as soon
// as the head is complete (Admission::AnsweredFromHead), and the message of
// a body parsed on the I/O thread when the engine asked whether the
// request is short (StreamableTransport::ShortPost,
// LegacyTransport::ShortMessage).
//
// Threading: a request's record belongs to the thread that has the request,
// as the request does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "http/server.h"
#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

// Admission's verdict on a request's head.
struct HeadVerdict {
  bool preflight = false;       // an OPTIONS request
  bool token_exempt = false;    // a path served without a token
  bool admitted = false;        // a valid token (never asked of a preflight or an exempt path)
  bool origin_allowed = false;  // no Origin, or one admission allows

  // Whether the answer follows from the head alone: a preflight, no valid
  // token, or an origin not allowed (every route refuses it before reading
  // anything; the route table's 404 and 405 read nothing either).
  bool AnsweredFromHead() const { return preflight || (!token_exempt && (!admitted || !origin_allowed)); }
};

// A streamable POST's body made into its message: the message, or the
// answer that refuses the body.
struct PostMessage {
  std::optional<Request> req;
  Response refusal;  // when there is no message
  size_t body_size = 0;
};

// The older transport's message: none when the body is not one message.
struct LegacyMessage {
  std::optional<Request> req;
  size_t body_size = 0;
};

class PreparedRequest final : public http::Prepared {
 public:
  // Absent when the engine did not ask before the handler ran.
  std::optional<HeadVerdict> head;
  // The message parsed from the body the engine read ahead, by the
  // transport the request's path belongs to.
  std::variant<std::monostate, PostMessage, LegacyMessage> message;

  // The message of the kind `M` parsed from a body of `body_size` bytes,
  // or nullptr: a body of another length is not the one that was parsed.
  template <typename M>
  const M* MessageOf(size_t body_size) const {
    const M* m = std::get_if<M>(&message);
    return m != nullptr && m->body_size == body_size ? m : nullptr;
  }
};

// The record `r` carries, or nullptr when it carries none.
inline const PreparedRequest* PreparedOf(const http::Request& r) {
  return dynamic_cast<const PreparedRequest*>(r.prepared.get());
}

// The record `r` carries, made now when it carries none (or one that is
// not the protocol server's).
inline PreparedRequest& Prepare(http::Request& r) {
  if (auto* p = dynamic_cast<PreparedRequest*>(r.prepared.get())) return *p;
  auto p = std::make_shared<PreparedRequest>();
  PreparedRequest& ref = *p;
  r.prepared = std::move(p);
  return ref;
}

}  // namespace tarnwick::mcp
