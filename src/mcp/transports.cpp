// The two transports (the contract is in transports.h).
#include "mcp/transports.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/event_stream.h"
#include "mcp/prepared.h"

namespace tarnwick::mcp {

namespace {

// The revision a request on a session is taken to speak when it names none.
constexpr std::string_view kDefaultHeaderProtocol = "2025-03-26";

bool AcceptOK(const http::Request& r) {
  std::string_view a = r.headers.Peek("Accept");
  return a.empty() || a.find("*/*") != std::string_view::npos || a.find("application/json") != std::string_view::npos ||
         a.find("text/event-stream") != std::string_view::npos;
}

// The HTTP engine's deferred answer, as the dispatcher sends a later answer:
// the bytes WriteRPC would have written, with the headers set before it.
class EngineLater : public LaterAnswer {
 public:
  explicit EngineLater(std::shared_ptr<http::Completion> c) : c_(std::move(c)) {}
  std::shared_ptr<base::Context> context() const override { return c_->context(); }
  void Run(std::function<void()> job) override { c_->Run(std::move(job)); }
  bool Send(const Response& resp) override {
    std::string text;
    AppendResponse(text, resp);
    text += '\n';
    http::Headers h;
    h.Set("Content-Type", "application/json");
    return c_->Complete(200, std::move(h), std::move(text));
  }

 private:
  std::shared_ptr<http::Completion> c_;
};

// A call of the older transport that names a live session, counted on that
// session from the POST's arrival until its answer is queued there, so that
// a drain keeps the session's stream open for it (Session::Retire).
class StreamCall {
 public:
  explicit StreamCall(std::shared_ptr<Session> s) {
    if (s && s->BeginCall()) s_ = std::move(s);
  }
  ~StreamCall() { Release(); }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // The answer line for the body. An answer to a request is also copied
  // onto the session's stream, when there is one and its queue has room; a
  // notification gets none there, and clients refuse a message that is no
  // answer. The stream owes this call nothing after it.
  std::string Answer(const Response& resp) {
    std::string encoded = EncodeResponse(resp);
    if (s_ && resp.id) (void)s_->Push(encoded);
    Release();
    encoded += '\n';
    return encoded;
  }

 private:
  // The answer is queued, or will not be: the stream owes this call nothing.
  void Release() {
    if (auto s = std::exchange(s_, nullptr)) s->EndCall();
  }

  std::shared_ptr<Session> s_;
};

// The legacy transport's deferred answer: onto the stream and into the
// body, as an answer given at once.
class LegacyLater : public LaterAnswer {
 public:
  LegacyLater(std::shared_ptr<http::Completion> c, std::unique_ptr<StreamCall> call)
      : c_(std::move(c)), call_(std::move(call)) {}
  std::shared_ptr<base::Context> context() const override { return c_->context(); }
  void Run(std::function<void()> job) override { c_->Run(std::move(job)); }
  bool Send(const Response& resp) override {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    return c_->Complete(200, std::move(h), call_->Answer(resp));
  }

 private:
  std::shared_ptr<http::Completion> c_;
  // Kept from the request on: a session that ends meanwhile takes no more.
  const std::unique_ptr<StreamCall> call_;
};

Response TransportErr(int64_t code, std::string message) {
  Response r;
  r.error = RpcError{code, std::move(message)};
  return r;
}

PostMessage ReadPost(std::string body) {
  PostMessage m;
  m.body_size = body.size();
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && body[first] == '[') {
    m.refusal = TransportErr(rpc::kInvalidRequest,
                             "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)");
    return m;
  }
  auto decoded = DecodeRequest(std::move(body));
  if (!decoded.ok()) {
    m.refusal = TransportErr(rpc::kParseError, "invalid json");
    return m;
  }
  const Request& req = decoded.value();
  if (req.method.empty() && !HasID(req)) {
    m.refusal = TransportErr(rpc::kInvalidRequest, "message has neither method nor id");
    return m;
  }
  if (req.method == "initialize" && !HasID(req)) {
    m.refusal = TransportErr(rpc::kInvalidRequest, "initialize requires an id (it is a request, not a notification)");
    return m;
  }
  m.req = std::move(decoded.value());
  return m;
}

LegacyMessage ReadMessage(std::string body) {
  LegacyMessage m;
  m.body_size = body.size();
  auto decoded = DecodeRequest(std::move(body));
  if (decoded.ok()) m.req = std::move(decoded.value());
  return m;
}

// Content-Type "application/json", the answer and a line feed. Sets no
// status; a failure to encode or write is ignored.
void WriteRPC(http::ResponseWriter& w, const Response& resp) {
  w.header().Set("Content-Type", "application/json");
  std::string body;
  AppendResponse(body, resp);
  body += '\n';
  (void)w.Write(body);
}

// The transports' HTTP error body: Content-Type "application/json",
// `status`, {"error": message} and a line feed.
void HttpErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(ErrorText(message) + "\n");
}

}  // namespace

// ---- Streamable HTTP transport ---------------------------------------------

StreamableTransport::StreamableTransport(SessionTable& sessions, Dispatcher& dispatcher)
    : sessions_(sessions), dispatcher_(dispatcher) {}

void StreamableTransport::Post(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!rc.origin_allowed) return HttpErr(w, 403, "origin not allowed");
  if (!AcceptOK(r)) return HttpErr(w, 406, "Accept must allow application/json or text/event-stream");

  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) {
    if (base::Is(body.error(), http::ErrBodyTooLarge())) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(413);
      (void)w.Write(
          EncodeResponse(TransportErr(rpc::kInvalidRequest, fmt::format("request body exceeds {} bytes", kMaxBody))) +
          "\n");
      return;
    }
    return WriteRPC(w, TransportErr(rpc::kParseError, "read body"));
  }
  // The message as parsed on the engine's I/O thread when it asked whether
  // this request is short, or parsed here.
  const PreparedRequest* prepared = PreparedOf(r);
  const PostMessage* msg = prepared != nullptr ? prepared->MessageOf<PostMessage>(body.value().size()) : nullptr;
  std::optional<PostMessage> parsed;
  if (msg == nullptr) msg = &parsed.emplace(ReadPost(std::move(body.value())));
  if (!msg->req) return WriteRPC(w, msg->refusal);
  const Request& req = *msg->req;

  std::string proto;
  std::string new_session;
  if (req.method == "initialize") {
    std::string requested;
    if (const base::json::Value* params = req.params(); params != nullptr && params->is_object()) {
      if (const base::json::Value* v = params->Find("protocolVersion"); v && v->is_string()) requested = v->as_string();
    }
    proto = Negotiate(requested);
    auto s = sessions_.Mint(proto, false, "initialize");
    if (!s) {
      w.header().Set("Retry-After", "5");
      return HttpErr(w, 503, "session capacity reached; retry shortly");
    }
    new_session = s->id;
  } else {
    std::string id = r.headers.Get("Mcp-Session-Id");
    if (id.empty()) return HttpErr(w, 400, "Mcp-Session-Id header required");
    auto s = sessions_.LookupStream(id);
    if (!s) return HttpErr(w, 404, "unknown or expired session");
    std::string_view header = r.headers.Peek("Mcp-Protocol-Version");
    if (header.empty()) header = kDefaultHeaderProtocol;
    if (!ProtocolSupported(header)) {
      return HttpErr(w, 400, "unsupported MCP-Protocol-Version: " + std::string(header));
    }
    proto = s->proto;
  }

  if (IsNotification(req)) {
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
  if (resp) WriteRPC(w, *resp);
}

void StreamableTransport::Get(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!rc.origin_allowed) return HttpErr(w, 403, "origin not allowed");
  std::string accept = r.headers.Get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == std::string::npos &&
      accept.find("*/*") == std::string::npos) {
    return HttpErr(w, 406, "Accept must include text/event-stream");
  }
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return HttpErr(w, 400, "Mcp-Session-Id header required");
  auto s = sessions_.LookupStream(id);
  if (!s) return HttpErr(w, 404, "unknown or expired session");
  bool expected = false;
  if (!s->streaming.compare_exchange_strong(expected, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sessions_.settings().keep_alive).count();
    w.header().Set("Retry-After", std::to_string(secs + 11));
    return HttpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  struct ClearFlag {
    Session& s;
    ~ClearFlag() { s.streaming.store(false); }
  } clear{*s};
  SetStreamHeaders(w);
  w.WriteHeader(200);
  if (w.Flush()) return;
  ServeEvents(w, rc, s, sessions_, &seq_);
}

void StreamableTransport::Delete(http::Request& r, http::ResponseWriter& w, const RequestContext& rc) {
  if (!rc.origin_allowed) return HttpErr(w, 403, "origin not allowed");
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) return HttpErr(w, 400, "Mcp-Session-Id header required");
  if (sessions_.DropStream(id) != SessionTable::StreamDrop::kDropped) {
    return HttpErr(w, 404, "unknown or expired session");
  }
  w.WriteHeader(204);
}

bool StreamableTransport::ShortPost(http::Request& r, std::string_view body) const {
  if (body.size() > kMaxBody) return false;
  const PostMessage& msg = Prepare(r).message.emplace<PostMessage>(ReadPost(std::string(body)));
  // A refusal is written from memory too. A notification is dispatched
  // with no way to answer later, so a tool call without an id waits for
  // its tool and trail on a thread of its own.
  return !msg.req ||
         (!(IsNotification(*msg.req) && msg.req->method == "tools/call") && dispatcher_.AnswersAtOnce(*msg.req));
}

// ---- Legacy event-stream transport -----------------------------------------

LegacyTransport::LegacyTransport(std::string message_path, SessionTable& sessions, Dispatcher& dispatcher)
    : message_path_(std::move(message_path)), sessions_(sessions), dispatcher_(dispatcher) {}

void LegacyTransport::Stream(http::Request&, http::ResponseWriter& w, const RequestContext& rc) {
  if (!rc.origin_allowed) return HttpErr(w, 403, "origin not allowed");
  auto s = sessions_.Mint(kProtocolLegacy, true, "legacy SSE stream");
  if (!s) {
    w.header().Set("Retry-After", "5");
    return HttpErr(w, 503, "session capacity reached; retry shortly");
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
  if (!rc.origin_allowed) return HttpErr(w, 403, "origin not allowed");
  auto body = r.ReadBody(kMaxBody);
  if (!body.ok()) {
    // A longer message is cut at the limit, which leaves no JSON to decode.
    if (base::Is(body.error(), http::ErrBodyTooLarge()))
      return WriteRPC(w, TransportErr(rpc::kParseError, "invalid json"));
    return WriteRPC(w, TransportErr(rpc::kParseError, "read body"));
  }
  // The message as decoded on the engine's I/O thread when it asked whether
  // this request is short, or decoded here.
  const PreparedRequest* prepared = PreparedOf(r);
  const LegacyMessage* msg = prepared != nullptr ? prepared->MessageOf<LegacyMessage>(body.value().size()) : nullptr;
  std::optional<LegacyMessage> parsed;
  if (msg == nullptr) msg = &parsed.emplace(ReadMessage(std::move(body.value())));
  if (!msg->req) return WriteRPC(w, TransportErr(rpc::kParseError, "invalid json"));
  const Request& req = *msg->req;
  std::string sid = r.QueryValue("sessionId");
  auto call = std::make_unique<StreamCall>(sid.empty() ? nullptr : sessions_.LookupLegacy(sid));
  // A tool that answers later holds no thread here either: its answer
  // goes onto the stream and into the body when it comes.
  auto resp = dispatcher_.Dispatch(rc, req, kProtocolLegacy, [&w, &call]() -> std::unique_ptr<LaterAnswer> {
    auto c = w.Defer();
    if (!c) return nullptr;
    return std::make_unique<LegacyLater>(std::move(c), std::move(call));
  });
  if (!resp) return;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(call->Answer(*resp));
}

bool LegacyTransport::ShortMessage(http::Request& r, std::string_view body) const {
  if (body.size() > kMaxBody) return false;
  const LegacyMessage& msg = Prepare(r).message.emplace<LegacyMessage>(ReadMessage(std::string(body)));
  return !msg.req || dispatcher_.AnswersAtOnce(*msg.req);
}

}  // namespace tarnwick::mcp
