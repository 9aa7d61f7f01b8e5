// The two transports of the protocol server, thin layers between HTTP and
// the dispatcher. The streamable HTTP transport takes one JSON-RPC message
// per POST on the stream path and answers it in the body; its GET opens a
// keep-alive event stream for a session and its DELETE ends the session. The
// older transport opens a session with its event stream (GET on its path),
// and answers message POSTs in the body, copying an answer to a request onto
// the named session's stream when its queue has room.
//
// Each handler runs after admission, on the HTTP engine's I/O thread for a
// short request and on a thread from the engine's cache otherwise; it
// refuses an origin admission did not allow (RequestContext::origin_allowed)
// before it reads anything. On both transports a tool that answers later (a
// long-poll) holds no thread while it waits: the answer is deferred,
// completed from any thread and written by the I/O thread (the older
// transport copies it onto the session's stream then, as it would an answer
// given at once). A transport borrows the session table and the dispatcher,
// which must outlive it; it never changes after construction except for the
// streamable transport's event counter, which is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"
#include "mcp/dispatcher.h"
#include "mcp/jsonrpc.h"
#include "mcp/request_context.h"
#include "mcp/session_table.h"

namespace tarnwick::mcp {

// Largest message body accepted.
inline constexpr size_t kMaxBody = 1048576;

class StreamableTransport {
 public:
  StreamableTransport(SessionTable& sessions, Dispatcher& dispatcher);

  // POST: one message; "initialize" opens a session, everything else names
  // one in Mcp-Session-Id.
  void Post(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  // GET: the session's event stream, numbered, one at a time per session.
  void Get(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  // DELETE: ends the session.
  void Delete(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);

  // Whether a POST with this whole body is answered at once from memory,
  // without blocking, so the HTTP engine may run it on its I/O thread.
  // Parses the message, and leaves it with the request for Post, which
  // then does not parse it again.
  bool ShortPost(http::Request& r, std::string_view body) const;

 private:
  SessionTable& sessions_;
  Dispatcher& dispatcher_;
  std::atomic<uint64_t> seq_{0};  // event ids, unique across streams
};

class LegacyTransport {
 public:
  // `message_path` is where clients are told to post their messages.
  LegacyTransport(std::string message_path, SessionTable& sessions, Dispatcher& dispatcher);

  // GET: opens a legacy session that lives exactly as long as this stream,
  // tells the client where to post, then forwards the session's answers.
  void Stream(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);
  // POST: one message, answered in the body and copied onto the stream of
  // the session named by the query parameter "sessionId"; a tool that
  // answers later does both when its answer comes.
  void Message(http::Request& r, http::ResponseWriter& w, const RequestContext& rc);

  // Whether a message POST with this whole body is answered without
  // blocking (at once, or later without a thread), so the HTTP engine may
  // run it on its I/O thread, as StreamableTransport::ShortPost.
  bool ShortMessage(http::Request& r, std::string_view body) const;

 private:
  const std::string message_path_;
  SessionTable& sessions_;
  Dispatcher& dispatcher_;
};

}  // namespace tarnwick::mcp
