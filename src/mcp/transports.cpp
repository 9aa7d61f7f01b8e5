// The two transports. The streamable HTTP transport takes one JSON-RPC
// message per POST on the stream path and answers it in the body; its GET
// opens a keep-alive event stream for a session and its DELETE ends the
// session. The older transport opens a session with its event stream (GET on
// the path), and answers message POSTs in the body, copying an answer to a
// request onto the named session's stream when its queue has room.
//
// Every handler runs on its request's thread, after admission.
#include "base/log.h"
#include "base/text.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

namespace {

// Largest message body accepted.
constexpr size_t kMaxBody = 1048576;
// The revision a request on a session is taken to speak when it names none.
constexpr std::string_view kDefaultHeaderProtocol = "2025-03-26";

bool acceptOK(const http::Request& r) {
  std::string a = r.headers.Get("Accept");
  return a.empty() || a.find("*/*") != std::string::npos || a.find("application/json") != std::string::npos ||
         a.find("text/event-stream") != std::string::npos;
}

response transportErr(int64_t code, std::string message) {
  response r;
  r.error = rpcError{code, std::move(message)};
  return r;
}

// Writes one event-stream text and pushes it out; false when either fails
// (the engine gives every flush a 10 s write deadline).
bool sseWrite(http::ResponseWriter& w, std::string_view text) {
  if (w.Write(text)) return false;
  return !w.Flush();
}

bool ssePing(http::ResponseWriter& w) { return sseWrite(w, ": ping\n\n"); }

void streamHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

}  // namespace

void Server::streamEvents(http::ResponseWriter& w, const RequestContext& rc, const std::shared_ptr<session>& s,
                          bool numbered) {
  std::weak_ptr<session> weak = s;
  rc.ctx->OnCancel([weak] {
    if (auto live = weak.lock()) live->wake();
  });
  const auto interval = keepAlive();
  auto next_ping = std::chrono::steady_clock::now() + interval;
  while (!rc.ctx->Done()) {
    session::Wake wake = s->waitUntil(next_ping, [&] { return rc.ctx->Done(); });
    if (wake.ended || rc.ctx->Done()) return;
    if (wake.message) {
      std::string event;
      if (numbered) {
        uint64_t id = seq_.fetch_add(1) + 1;
        event = fmt::format("id: {}\nevent: message\ndata: {}\n\n", id, *wake.message);
      } else {
        event = fmt::format("event: message\ndata: {}\n\n", *wake.message);
      }
      if (!sseWrite(w, event)) return;
      touchSession(s->id);
      continue;
    }
    auto t = std::chrono::steady_clock::now();
    if (t < next_ping) continue;
    if (!ssePing(w)) return;
    touchSession(s->id);
    next_ping += interval;
    if (next_ping < t) next_ping = t + interval;  // fell behind: no burst of pings
  }
}

// ---- Streamable HTTP transport ---------------------------------------------

void Server::handleStreamPost(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  if (!acceptOK(r)) return httpErr(w, 406, "Accept must allow application/json or text/event-stream");

  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) {
    if (base::Is(body.error(), http::ErrBodyTooLarge())) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(413);
      auto text = encodeResponse(transportErr(rpc::kInvalidRequest, fmt::format("request body exceeds {} bytes", kMaxBody)));
      (void)w.Write(text.value() + "\n");
      return;
    }
    return writeRPC(w, transportErr(rpc::kParseError, "read body"));
  }
  std::string_view text = body.value();
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    return writeRPC(w, transportErr(rpc::kInvalidRequest, "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)"));
  }
  auto decoded = decodeRequest(text);
  if (!decoded.ok()) return writeRPC(w, transportErr(rpc::kParseError, "invalid json"));
  const request& req = decoded.value();
  if (req.method.empty() && !hasID(req)) return writeRPC(w, transportErr(rpc::kInvalidRequest, "message has neither method nor id"));
  if (req.method == "initialize" && !hasID(req)) {
    return writeRPC(w, transportErr(rpc::kInvalidRequest, "initialize requires an id (it is a request, not a notification)"));
  }

  std::string proto;
  std::string new_session;
  if (req.method == "initialize") {
    std::string requested;
    if (req.params) {
      if (auto params = base::json::Parse(*req.params); params.ok() && params->is_object()) {
        if (const base::json::Value* v = params->Find("protocolVersion"); v && v->is_string()) {
          requested = v->as_string();
        }
      }
    }
    proto = negotiate(requested);
    auto s = mintCapped(proto, false, "initialize");
    if (!s) {
      w.header().Set("Retry-After", "5");
      return httpErr(w, 503, "session capacity reached; retry shortly");
    }
    new_session = s->id;
  } else {
    std::string id = r.headers.Get("Mcp-Session-Id");
    if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
    auto s = lookupStreamSession(id);
    if (!s) return httpErr(w, 404, "unknown or expired session");
    std::string header = r.headers.Get("Mcp-Protocol-Version");
    if (header.empty()) header = kDefaultHeaderProtocol;
    if (!protocolSupported(header)) return httpErr(w, 400, "unsupported MCP-Protocol-Version: " + header);
    proto = s->proto;
  }

  if (isNotification(req)) {
    if (!req.method.empty()) (void)dispatch(rc, req, proto);
    w.WriteHeader(202);
    return;
  }
  response resp = dispatch(rc, req, proto);
  if (!new_session.empty()) w.header().Set("Mcp-Session-Id", new_session);
  w.header().Set("Mcp-Protocol-Version", proto);
  writeRPC(w, resp);
}

void Server::handleStreamGet(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string accept = r.headers.Get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == std::string::npos &&
      accept.find("*/*") == std::string::npos) {
    return httpErr(w, 406, "Accept must include text/event-stream");
  }
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  auto s = lookupStreamSession(id);
  if (!s) return httpErr(w, 404, "unknown or expired session");
  bool expected = false;
  if (!s->streaming.compare_exchange_strong(expected, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(keepAlive()).count();
    w.header().Set("Retry-After", std::to_string(secs + 11));
    return httpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  struct clearFlag {
    session& s;
    ~clearFlag() { s.streaming.store(false); }
  } clear{*s};
  streamHeaders(w);
  w.WriteHeader(200);
  if (w.Flush()) return;
  streamEvents(w, rc, s, true);
}

void Server::handleStreamDelete(http::Request& r, http::ResponseWriter& w, const RequestContext&) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  auto [found, legacy] = dropStreamSession(id);
  if (!found || legacy) return httpErr(w, 404, "unknown or expired session");
  w.WriteHeader(204);
}

// ---- Legacy event-stream transport -----------------------------------------

void Server::handleSSE(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  auto s = mintCapped(kProtocolLegacy, true, "legacy SSE stream");
  if (!s) {
    w.header().Set("Retry-After", "5");
    return httpErr(w, 503, "session capacity reached; retry shortly");
  }
  // The session lives exactly as long as its stream.
  struct dropOnEnd {
    Server& srv;
    const std::string& id;
    ~dropOnEnd() { srv.dropSession(id); }
  } drop{*this, s->id};
  streamHeaders(w);
  if (!sseWrite(w, fmt::format("event: endpoint\ndata: {}?sessionId={}\n\n", messagePath(opts_.Path), s->id))) return;
  streamEvents(w, rc, s, false);
}

void Server::handleMessage(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!originOK(r)) return httpErr(w, 403, "origin not allowed");
  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) {
    // A longer message is cut at the limit, which leaves no JSON to decode.
    if (base::Is(body.error(), http::ErrBodyTooLarge())) return writeRPC(w, transportErr(rpc::kParseError, "invalid json"));
    return writeRPC(w, transportErr(rpc::kParseError, "read body"));
  }
  auto decoded = decodeRequest(body.value());
  if (!decoded.ok()) return writeRPC(w, transportErr(rpc::kParseError, "invalid json"));
  const request& req = decoded.value();
  response resp = dispatch(rc, req, kProtocolLegacy);
  auto encoded = encodeResponse(resp);
  if (!encoded.ok()) {
    response err = transportErr(rpc::kInternalError, "response encoding failed");
    err.id = req.id;
    return writeRPC(w, err);
  }
  // Only an answer to a request goes on the stream: a notification gets
  // none there, and clients refuse a message that is no answer.
  std::string sid = r.QueryValue("sessionId");
  if (!sid.empty() && resp.id) {
    if (auto s = lookupLegacySession(sid)) (void)s->push(encoded.value());
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(encoded.value() + "\n");
}

}  // namespace tarnwick::mcp
