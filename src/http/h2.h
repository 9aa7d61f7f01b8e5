// The HTTP/2 session (TLS with ALPN "h2"), over libnghttp2. The connection
// lives on its I/O thread's loop, which alone calls nghttp2 and does all
// the connection's I/O. A request stream whose request is short and whole
// (see ServerOptions::is_short; its body gathered first, up to the stream
// window) runs its handler right there; every other stream runs its handler
// on a cached thread, with the same Request and ResponseWriter as
// HTTP/1.1. A stream whose handler deferred its answer holds no thread: the
// loop writes the answer once it is completed, and a reset of the stream
// (or the connection's end) fires the request's context. Handler threads hand answers to the loop through per-stream
// buffers and wake it with a posted task; a Flush waits until its bytes are
// on the socket, for at most the write timeout, after which the stream is
// reset.
//
// Limits: 250 concurrent streams advertised (nghttp2 refuses more), at most
// twice that many running handlers per connection (streams reset by the
// client whose handlers have not yet returned count), request headers up
// to the server's header limit (more ends the connection), per-stream
// receive window of 256 KiB released only as the handler reads, and a
// connection window of 1 MiB released likewise (bytes nobody will read are
// released as they arrive), so the bodies a connection's streams hold back
// keep at most 1 MiB of the agent's memory, however many streams; a
// handler's body read bounded by the server's body timeout as on HTTP/1.1,
// and nghttp2's own flood protections (control frames, resets,
// CONTINUATION).
// A connection with no stream for the header timeout is closed with GOAWAY.
//
// Admission is decided on a stream's HEADERS frame: a request answered
// from its head (ServerOptions::answers_from_head) runs on the I/O thread
// at once, and its body, like that of a path that takes none
// (ServerOptions::takes_no_body), is dropped as it arrives, never kept.
// No stream waits for its handler without a bound: a head must be whole
// within the header timeout (else the connection ends: nothing else may be
// sent until it is), a body gathered before the handler starts within the
// body timeout (else the stream is reset and what came of it dropped).
#pragma once

#include <cstdint>
#include <memory>

#include "http/event_loop.h"
#include "http/server_state.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

// Serves HTTP/2 on `stream` (its TLS handshake done) from `loop`, on the
// loop's thread; `share` counts it against `loop`.
void StartH2(std::shared_ptr<ServerState> state, const std::shared_ptr<EventLoop>& loop,
             std::unique_ptr<Stream> stream, uint64_t id, EventLoop::Share share);

}  // namespace tarnwick::http::detail
