// The two transports (the contract is in transports.h).
#include "mcp/transports.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/event_stream.h"

namespace tarnwick::mcp {

namespace {

// The revision a request on a session is taken to speak when it names none.
constexpr std::string_view kDefaultHeaderProtocol = "2025-03-26";

bool acceptOK(const http::Request& r) {
  std::string a = r.headers.Get("Accept");
  return a.empty() || a.find("*/*") != std::string::npos || a.find("application/json") != std::string::npos ||
         a.find("text/event-stream") != std::string::npos;
}

// The HTTP engine's deferred answer, as the dispatcher sends a later answer:
// the bytes writeRPC would have written, with the headers set before it.
class EngineLater : public LaterAnswer {
 public:
  explicit EngineLater(std::shared_ptr<http::Completion> c) : c_(std::move(c)) {}
  std::shared_ptr<base::Context> context() const override { return c_->context(); }
  bool Send(const response& resp) override {
    auto body = encodeResponse(resp);
    std::string text = body.ok() ? std::move(body.value()) + "\n" : std::string();
    http::Headers h;
    h.Set("Content-Type", "application/json");
    return c_->Complete(200, std::move(h), std::move(text));
  }

 private:
  std::shared_ptr<http::Completion> c_;
};

response transportErr(int64_t code, std::string message) {
  response r;
  r.error = rpcError{code, std::move(message)};
  return r;
}

}  // namespace

void writeRPC(http::ResponseWriter& w, const response& resp) {
  w.header().Set("Content-Type", "application/json");
  auto body = encodeResponse(resp);
  if (!body.ok()) return;
  body.value() += '\n';
  (void)w.Write(body.value());
}

void httpErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(ErrorText(message) + "\n");
}

// ---- Streamable HTTP transport ---------------------------------------------

StreamableTransport::StreamableTransport(SessionTable& sessions, Dispatcher& dispatcher, const Admission& admission)
    : sessions_(sessions), dispatcher_(dispatcher), admission_(admission) {}

void StreamableTransport::Post(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!admission_.OriginOK(r)) return httpErr(w, 403, "origin not allowed");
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
    auto s = sessions_.Mint(proto, false, "initialize");
    if (!s) {
      w.header().Set("Retry-After", "5");
      return httpErr(w, 503, "session capacity reached; retry shortly");
    }
    new_session = s->id;
  } else {
    std::string id = r.headers.Get("Mcp-Session-Id");
    if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
    auto s = sessions_.LookupStream(id);
    if (!s) return httpErr(w, 404, "unknown or expired session");
    std::string header = r.headers.Get("Mcp-Protocol-Version");
    if (header.empty()) header = kDefaultHeaderProtocol;
    if (!protocolSupported(header)) return httpErr(w, 400, "unsupported MCP-Protocol-Version: " + header);
    proto = s->proto;
  }

  if (isNotification(req)) {
    if (!req.method.empty()) (void)dispatcher_.Dispatch(rc, req, proto);
    w.WriteHeader(202);
    return;
  }
  // Set before the answer may be deferred, which keeps the headers set.
  if (!new_session.empty()) w.header().Set("Mcp-Session-Id", new_session);
  w.header().Set("Mcp-Protocol-Version", proto);
  auto resp = dispatcher_.Dispatch(rc, req, proto, [&w]() -> std::unique_ptr<LaterAnswer> {
    auto c = w.Defer();
    if (!c) return nullptr;
    return std::make_unique<EngineLater>(std::move(c));
  });
  if (resp) writeRPC(w, *resp);
}

void StreamableTransport::Get(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!admission_.OriginOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string accept = r.headers.Get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == std::string::npos &&
      accept.find("*/*") == std::string::npos) {
    return httpErr(w, 406, "Accept must include text/event-stream");
  }
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  auto s = sessions_.LookupStream(id);
  if (!s) return httpErr(w, 404, "unknown or expired session");
  bool expected = false;
  if (!s->streaming.compare_exchange_strong(expected, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sessions_.settings().keep_alive).count();
    w.header().Set("Retry-After", std::to_string(secs + 11));
    return httpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  struct clearFlag {
    session& s;
    ~clearFlag() { s.streaming.store(false); }
  } clear{*s};
  SetStreamHeaders(w);
  w.WriteHeader(200);
  if (w.Flush()) return;
  ServeEvents(w, rc, s, sessions_, &seq_);
}

void StreamableTransport::Delete(http::Request& r, http::ResponseWriter& w, const RequestContext&) {
  if (!admission_.OriginOK(r)) return httpErr(w, 403, "origin not allowed");
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return httpErr(w, 400, "Mcp-Session-Id header required");
  if (sessions_.DropStream(id) != SessionTable::StreamDrop::kDropped) {
    return httpErr(w, 404, "unknown or expired session");
  }
  w.WriteHeader(204);
}

bool StreamableTransport::ShortPost(std::string_view body) const {
  auto msg = base::json::Parse(body);
  if (!msg.ok() || !msg->is_object()) return false;
  const base::json::Value* method = msg->Find("method");
  if (method == nullptr || !method->is_string()) return false;
  std::string_view tool;
  if (method->as_string() == "tools/call") {
    const base::json::Value* params = msg->Find("params");
    const base::json::Value* name = params != nullptr && params->is_object() ? params->Find("name") : nullptr;
    if (name == nullptr || !name->is_string()) return false;
    tool = name->as_string();
  }
  return dispatcher_.AnswersAtOnce(method->as_string(), tool);
}

// ---- Legacy event-stream transport -----------------------------------------

LegacyTransport::LegacyTransport(std::string message_path, SessionTable& sessions, Dispatcher& dispatcher,
                                 const Admission& admission)
    : message_path_(std::move(message_path)), sessions_(sessions), dispatcher_(dispatcher), admission_(admission) {}

void LegacyTransport::Stream(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!admission_.OriginOK(r)) return httpErr(w, 403, "origin not allowed");
  auto s = sessions_.Mint(kProtocolLegacy, true, "legacy SSE stream");
  if (!s) {
    w.header().Set("Retry-After", "5");
    return httpErr(w, 503, "session capacity reached; retry shortly");
  }
  // The session lives exactly as long as its stream.
  struct DropOnEnd {
    SessionTable& sessions;
    const std::string& id;
    ~DropOnEnd() { sessions.Drop(id); }
  } drop{sessions_, s->id};
  SetStreamHeaders(w);
  if (!WriteEvent(w, fmt::format("event: endpoint\ndata: {}?sessionId={}\n\n", message_path_, s->id))) return;
  ServeEvents(w, rc, s, sessions_, nullptr);
}

void LegacyTransport::Message(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!admission_.OriginOK(r)) return httpErr(w, 403, "origin not allowed");
  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) {
    // A longer message is cut at the limit, which leaves no JSON to decode.
    if (base::Is(body.error(), http::ErrBodyTooLarge())) return writeRPC(w, transportErr(rpc::kParseError, "invalid json"));
    return writeRPC(w, transportErr(rpc::kParseError, "read body"));
  }
  auto decoded = decodeRequest(body.value());
  if (!decoded.ok()) return writeRPC(w, transportErr(rpc::kParseError, "invalid json"));
  const request& req = decoded.value();
  // The answer is copied onto the session's stream as well, so a tool that
  // answers later is waited for here.
  response resp = *dispatcher_.Dispatch(rc, req, kProtocolLegacy);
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
    if (auto s = sessions_.LookupLegacy(sid)) (void)s->push(encoded.value());
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(encoded.value() + "\n");
}

}  // namespace tarnwick::mcp
