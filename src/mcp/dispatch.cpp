// JSON-RPC dispatch: one decoded message in, one answer out. Every failure
// becomes an answer with an "error" member; a tool's own failure is an
// "isError" result, never a JSON-RPC error. Tool calls are counted while
// they run, so shutdown can wait for them, and audited before the answer is
// returned.

#include "base/log.h"
#include "base/text.h"
#include "mcp/server.h"

namespace tarnwick::mcp {

namespace json = base::json;

namespace {

response rpcErr(std::optional<std::string> id, int64_t code, std::string message) {
  response r;
  r.id = std::move(id);
  r.error = rpcError{code, std::move(message)};
  return r;
}

response rpcResult(std::optional<std::string> id, json::Value result) {
  response r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

json::Value okResult() {
  json::Value v = json::Value::Table();
  v.Set("ok", true);
  return v;
}

// Reads a text member by the record rules: absent or null leave `out` as it
// is; another kind is an error. `obj` is an object or null.
base::Error textMember(const json::Value& obj, std::string_view key, std::string& out) {
  json::ObjectReader r(obj);
  r.Text(key, out);
  return r.error();
}

// The "params" of a call as an object (null reads as an empty object).
base::Result<json::Value> paramsObject(const std::optional<std::string>& params) {
  if (!params) return base::Error::New("unexpected end of JSON input");
  auto v = json::Parse(*params);
  if (!v.ok()) return v.error();
  if (!v->is_null() && !v->is_object()) {
    return base::Errorf("cannot decode {} into the parameters", v->kind_name());
  }
  return v;
}

json::Value callResult(std::string text, bool is_error) {
  json::Value item = json::Value::Object();
  item.Set("type", "text");
  bool has_text = !text.empty();
  item.SetIf(has_text, "text", std::move(text));
  json::Value content = json::Value::Array();
  content.Push(std::move(item));
  json::Value result = json::Value::Object();
  result.Set("content", std::move(content));
  result.SetIf(is_error, "isError", true);
  return result;
}

std::string errorText(std::string_view message) {
  json::Value v = json::Value::Object();
  v.Set("error", std::string(message));
  return json::Write(v);
}

}  // namespace

// Counts one tool call for WaitForCalls from its start until its audit entry
// is written. After Shutdown no call starts: its connection is gone, and an
// action taken then could miss the trail, which the service closes once the
// calls already running are done.
class callGuard {
 public:
  explicit callGuard(Server& s) : s_(s) {
    std::lock_guard lock(s_.callsMu_);
    admitted_ = !s_.draining_;
    if (admitted_) ++s_.calls_;
  }
  ~callGuard() {
    if (!admitted_) return;
    {
      std::lock_guard lock(s_.callsMu_);
      --s_.calls_;
    }
    s_.callsCv_.notify_all();
  }
  callGuard(const callGuard&) = delete;
  callGuard& operator=(const callGuard&) = delete;
  bool admitted() const { return admitted_; }

 private:
  Server& s_;
  bool admitted_ = false;
};

bool protocolSupported(std::string_view rev) {
  for (std::string_view p : supportedProtocols) {
    if (p == rev) return true;
  }
  return false;
}

std::string negotiate(std::string_view requested) {
  return std::string(protocolSupported(requested) ? requested : kProtocolLatest);
}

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
  (void)w.Write(errorText(message) + "\n");
}

response Server::dispatch(const RequestContext& rc, const request& req, std::string_view proto) {
  const std::string& m = req.method;
  if (m == "ping") return rpcResult(req.id, okResult());
  if (m == "initialize") {
    auto info_it = opts_.ServerInfo.find("instructions");
    json::Value caps = json::Value::Table();
    caps.Set("tools", json::Value::Table());
    json::Value info = json::Value::TableOf(opts_.ServerInfo);
    json::Value result = json::Value::Table();
    result.Set("capabilities", std::move(caps));
    result.Set("instructions", info_it == opts_.ServerInfo.end() ? std::string() : info_it->second);
    result.Set("protocolVersion", std::string(proto));
    result.Set("serverInfo", std::move(info));
    return rpcResult(req.id, std::move(result));
  }
  if (m == "initialized" || m == "notifications/initialized") {
    if (!hasID(req)) return response{};
    return rpcResult(req.id, okResult());
  }
  if (m == "tools/list") {
    json::Value tools = json::Value::Array();
    for (const Tool& t : opts_.Tools->List()) tools.Push(t.ToJson());
    json::Value result = json::Value::Table();
    result.Set("tools", std::move(tools));
    return rpcResult(req.id, std::move(result));
  }
  if (m == "tools/call") return callTool(rc, req, response{req.id, std::nullopt, std::nullopt});
  if (m == "resources/list") {
    json::Value list = json::Value::Array();
    for (const Resource& res : opts_.Tools->ListResources()) list.Push(res.ToJson());
    json::Value result = json::Value::Table();
    result.Set("resources", std::move(list));
    return rpcResult(req.id, std::move(result));
  }
  if (m == "resources/read") {
    auto params = paramsObject(req.params);
    std::string uri;
    if (!params.ok() || textMember(*params, "uri", uri) || uri.empty()) {
      return rpcErr(req.id, rpc::kInvalidParams, "uri required");
    }
    return rpcErr(req.id, rpc::kInvalidParams, opts_.Tools->ReadResource(uri).message());
  }
  if (m == "prompts/list") {
    json::Value list = json::Value::Array();
    for (const Prompt& p : opts_.Tools->ListPrompts()) list.Push(p.ToJson());
    json::Value result = json::Value::Table();
    result.Set("prompts", std::move(list));
    return rpcResult(req.id, std::move(result));
  }
  if (m == "prompts/get") {
    auto params = paramsObject(req.params);
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;
    bool ok = params.ok() && !textMember(*params, "name", name) && !name.empty();
    if (ok) {
      json::ObjectReader reader(*params);
      reader.TextTable("arguments", args);
      ok = reader.error().ok();
    }
    if (!ok) return rpcErr(req.id, rpc::kInvalidParams, "name required");
    return rpcErr(req.id, rpc::kInvalidParams, opts_.Tools->GetPrompt(name, args).message());
  }
  return rpcErr(req.id, rpc::kMethodNotFound, "unknown method: " + m);
}

response Server::callTool(const RequestContext& rc, const request& req, response resp) {
  auto params = paramsObject(req.params);
  std::string name;
  if (!params.ok() || textMember(*params, "name", name) || name.empty()) {
    return rpcErr(req.id, rpc::kInvalidParams, "name required");
  }
  std::optional<std::string> raw_args;
  if (const json::Value* a = params->Find("arguments")) raw_args = std::string(a->RawIn(*req.params));

  callGuard counted(*this);
  if (!counted.admitted()) return rpcErr(req.id, rpc::kInternalError, "server is shutting down");
  if (!opts_.Tools->Has(name)) {
    // A name no tool has can be as long as the body; what the log and the
    // trail keep of it is bounded, so the denial is still recorded (a
    // trail line has a size limit) and the log stays readable.
    std::string shown = name.size() > kMaxDeniedNameBytes ? name.substr(0, kMaxDeniedNameBytes) + "..." : name;
    base::Logf("mcp: tool call {} denied: unknown tool", base::Quote(shown));
    auditCall(rc, shown, raw_args, audit::kDenied, "unknown tool");
    return rpcErr(req.id, rpc::kInvalidParams, "Unknown tool: " + name);
  }

  auto value = opts_.Tools->CallContext(rc, name, raw_args ? std::string_view(*raw_args) : std::string_view());
  if (!value.ok()) {
    const std::string& reason = value.error().message();
    base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
    auditCall(rc, name, raw_args, audit::kFailure, reason);
    resp.result = callResult(errorText(reason), true);
    return resp;
  }
  if (auto err = encodable(value.value())) {
    // Audited as the failure the caller sees, not as a success.
    std::string reason = "tool " + name + " returned a value that cannot be encoded: " + err.message();
    base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
    auditCall(rc, name, raw_args, audit::kFailure, reason);
    resp.result = callResult(errorText(reason), true);
    return resp;
  }
  auditCall(rc, name, raw_args, audit::kSuccess, "");
  resp.result = callResult(json::Write(value.value()), false);
  return resp;
}

int64_t Server::CallsInFlight() const {
  std::lock_guard lock(callsMu_);
  return calls_;
}

bool Server::WaitForCalls(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(callsMu_);
  return callsCv_.wait_for(lock, timeout, [this] { return calls_ == 0; });
}

}  // namespace tarnwick::mcp
