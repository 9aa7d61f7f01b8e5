// Writing a session's event stream, shared by both transports: the stream's
// headers, one event or keep-alive comment at a time with a flush, and the
// loop that forwards a session's queued messages until the client leaves,
// the session ends or a write fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/server.h"
#include "mcp/request_context.h"
#include "mcp/session.h"
#include "mcp/session_table.h"

namespace tarnwick::mcp {

// Content-Type "text/event-stream" and the headers that keep proxies from
// buffering or caching it.
void SetStreamHeaders(http::ResponseWriter& w);

// Writes one event-stream text and pushes it out; false when either fails
// (the engine gives every flush a 10 s write deadline).
bool WriteEvent(http::ResponseWriter& w, std::string_view text);

// Serves `s` on `w` until the request's context ends, the session ends or a
// write fails: its queued messages as "message" events, and a keep-alive
// comment at the table's interval; each written event touches the session.
// With `seq` the events are numbered from it ("id: N").
void ServeEvents(http::ResponseWriter& w, const RequestContext& rc, const std::shared_ptr<Session>& s,
                 SessionTable& sessions, std::atomic<uint64_t>* seq);

}  // namespace tarnwick::mcp
