// The HTTP/2 session (TLS with ALPN "h2"), over libnghttp2. The
// connection's thread owns the nghttp2 session and does all its I/O; every
// request stream runs its handler on a thread of its own, with the same
// Request and ResponseWriter as HTTP/1.1. Handler threads hand answers to
// the connection thread through per-stream buffers and wake it; a Flush
// waits until its bytes are on the socket, for at most the write timeout,
// after which the stream is reset.
//
// Limits: 250 concurrent streams advertised (nghttp2 refuses more), at most
// twice that many handler threads per connection (streams reset by the
// client whose handlers have not yet returned count), request headers up
// to the server's header limit (more ends the connection), per-stream
// receive window of 256 KiB released only as the handler reads, and
// nghttp2's own flood protections (control frames, resets, CONTINUATION).
// A connection with no stream for the header timeout is closed with GOAWAY.
#pragma once

#include <cstdint>
#include <memory>

#include "http/server_state.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

// Serves HTTP/2 on `stream` until the connection ends; every handler
// thread has returned when this returns.
void ServeH2(const std::shared_ptr<ServerState>& state, Stream& stream, uint64_t id);

}  // namespace tarnwick::http::detail
