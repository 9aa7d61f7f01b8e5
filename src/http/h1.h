// The HTTP/1.1 session: reads requests from one connection with Beast's
// parser (headers only; bodies have our own reader with its limit), runs
// the handler for each on the connection's thread, and writes the answers.
// Keep-alive by default, "Connection: close" honoured, HTTP/1.0 served too.
//
// Timing: reading a request's headers, and the idle wait before them, each
// have the server's header timeout; bodies have no time limit; each write
// of an answer has the write timeout. Bad input gets a plain answer (400,
// 431, 501, 505) and the connection closes.
#pragma once

#include <cstdint>
#include <memory>

#include "http/server_state.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

// Serves requests on `stream` until the connection ends. Returns true when
// a handler took the connection over (then `stream` is empty: the taken
// connection owns it, and the server no longer tracks it).
bool ServeH1(const std::shared_ptr<ServerState>& state, std::unique_ptr<Stream>& stream, uint64_t id);

}  // namespace tarnwick::http::detail
