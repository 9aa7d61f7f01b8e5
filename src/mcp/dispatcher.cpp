// JSON-RPC dispatch (the contract is in dispatcher.h).
#include "mcp/dispatcher.h"

#include "base/log.h"
#include "base/text.h"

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

}  // namespace

// Counts one tool call for WaitForCalls from its start until its audit entry
// is written. Once draining no call starts: at shutdown its connection is
// gone, and an action taken then could miss the trail, which the service
// closes once the calls already running are done.
class Dispatcher::CallCount {
 public:
  explicit CallCount(Dispatcher& d) : d_(d) {
    std::lock_guard lock(d_.calls_mu_);
    admitted_ = !d_.draining_;
    if (admitted_) ++d_.calls_;
  }
  ~CallCount() {
    if (!admitted_) return;
    {
      std::lock_guard lock(d_.calls_mu_);
      --d_.calls_;
    }
    d_.calls_cv_.notify_all();
  }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
  bool admitted() const { return admitted_; }

 private:
  Dispatcher& d_;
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

Dispatcher::Dispatcher(DispatcherOptions opts)
    : opts_(std::move(opts)), auditor_(opts_.audit, opts_.audit_arguments_for, opts_.where) {}

response Dispatcher::Dispatch(const RequestContext& rc, const request& req, std::string_view proto) {
  const std::string& m = req.method;
  if (m == "ping") return rpcResult(req.id, okResult());
  if (m == "initialize") {
    auto info_it = opts_.server_info.find("instructions");
    json::Value caps = json::Value::Table();
    caps.Set("tools", json::Value::Table());
    json::Value info = json::Value::TableOf(opts_.server_info);
    json::Value result = json::Value::Table();
    result.Set("capabilities", std::move(caps));
    result.Set("instructions", info_it == opts_.server_info.end() ? std::string() : info_it->second);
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
    for (const Tool& t : opts_.tools->List()) tools.Push(t.ToJson());
    json::Value result = json::Value::Table();
    result.Set("tools", std::move(tools));
    return rpcResult(req.id, std::move(result));
  }
  if (m == "tools/call") return CallTool(rc, req);
  if (m == "resources/list") {
    json::Value list = json::Value::Array();
    for (const Resource& res : opts_.tools->ListResources()) list.Push(res.ToJson());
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
    return rpcErr(req.id, rpc::kInvalidParams, opts_.tools->ReadResource(uri).message());
  }
  if (m == "prompts/list") {
    json::Value list = json::Value::Array();
    for (const Prompt& p : opts_.tools->ListPrompts()) list.Push(p.ToJson());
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
    return rpcErr(req.id, rpc::kInvalidParams, opts_.tools->GetPrompt(name, args).message());
  }
  return rpcErr(req.id, rpc::kMethodNotFound, "unknown method: " + m);
}

response Dispatcher::CallTool(const RequestContext& rc, const request& req) {
  auto params = paramsObject(req.params);
  std::string name;
  if (!params.ok() || textMember(*params, "name", name) || name.empty()) {
    return rpcErr(req.id, rpc::kInvalidParams, "name required");
  }
  std::optional<std::string> raw_args;
  if (const json::Value* a = params->Find("arguments")) raw_args = std::string(a->RawIn(*req.params));

  CallCount counted(*this);
  if (!counted.admitted()) return rpcErr(req.id, rpc::kInternalError, "server is shutting down");
  if (!opts_.tools->Has(name)) {
    // A name no tool has can be as long as the body; what the log and the
    // trail keep of it is bounded, so the denial is still recorded (a
    // trail line has a size limit) and the log stays readable.
    std::string shown = name.size() > kMaxDeniedNameBytes ? name.substr(0, kMaxDeniedNameBytes) + "..." : name;
    base::Logf("mcp: tool call {} denied: unknown tool", base::Quote(shown));
    auditor_.Record(rc, shown, raw_args, audit::kDenied, "unknown tool");
    return rpcErr(req.id, rpc::kInvalidParams, "Unknown tool: " + name);
  }

  auto value = opts_.tools->CallContext(rc, name, raw_args ? std::string_view(*raw_args) : std::string_view());
  if (!value.ok()) {
    const std::string& reason = value.error().message();
    base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
    auditor_.Record(rc, name, raw_args, audit::kFailure, reason);
    return rpcResult(req.id, callResult(ErrorText(reason), true));
  }
  if (auto err = encodable(value.value())) {
    // Audited as the failure the caller sees, not as a success.
    std::string reason = "tool " + name + " returned a value that cannot be encoded: " + err.message();
    base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
    auditor_.Record(rc, name, raw_args, audit::kFailure, reason);
    return rpcResult(req.id, callResult(ErrorText(reason), true));
  }
  auditor_.Record(rc, name, raw_args, audit::kSuccess, "");
  return rpcResult(req.id, callResult(json::Write(value.value()), false));
}

bool Dispatcher::AnswersAtOnce(std::string_view method, std::string_view tool) const {
  if (method == "initialize" || method == "ping" || method == "tools/list" || method.starts_with("notifications/")) {
    return true;
  }
  if (method != "tools/call") return false;
  // With a trail, every call waits for its entry to reach the disk.
  return !auditor_.enabled() && opts_.tools && opts_.tools->IsShort(tool);
}

void Dispatcher::Drain() {
  std::lock_guard lock(calls_mu_);
  draining_ = true;
}

int64_t Dispatcher::CallsInFlight() const {
  std::lock_guard lock(calls_mu_);
  return calls_;
}

bool Dispatcher::WaitForCalls(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(calls_mu_);
  return calls_cv_.wait_for(lock, timeout, [this] { return calls_ == 0; });
}

}  // namespace tarnwick::mcp
