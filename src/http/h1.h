// A connection's life, and the HTTP/1.1 session: the TLS handshake, then
// HTTP/2 when ALPN chose it (handed to a thread, see h2.h), else requests
// read with Beast's parser (heads only, see h1_wire.h; bodies have our own
// reader with its limit). Heads, and bodies up to 1 MiB, are read on the
// connection's I/O thread; a request answered from its head runs there as soon as the head
// is complete, its body never read nor kept (so is that of a path that
// takes none: the connection ends after the answer, dropping the body as
// it arrives), and a request marked short runs there with its body; the loop writes their answers. Any other
// request runs on a cached thread, which hands the connection back to the
// loop once the answer is complete. A handler that defers its answer hands
// the connection back at once: it waits in the loop, watched only for the
// client's departure, until the answer comes, which the loop then writes;
// requests pipelined behind it wait their turn.
// Keep-alive by default, "Connection: close" honoured, HTTP/1.0 served too.
//
// Timing: the handshake and reading a request's head, and the idle wait
// before it, each have the server's header timeout; a body has the body
// timeout; each write of an answer has the write timeout. Bad input gets a
// plain answer (400, 431, 501, 505) and the connection closes, lingering
// so the answer is not lost (see Stream::Linger).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/event_loop.h"
#include "http/server_state.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

// Serves a freshly accepted connection from `loop` (on the loop's thread);
// `share` counts it against `loop` for as long as it is served there.
void StartConnection(std::shared_ptr<ServerState> state, const std::shared_ptr<EventLoop>& loop,
                     std::unique_ptr<Stream> stream, uint64_t id, EventLoop::Share share);

}  // namespace tarnwick::http::detail
