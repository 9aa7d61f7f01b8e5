// JSON-RPC dispatch (the contract is in dispatcher.h).
#include "mcp/dispatcher.h"

#include <atomic>
#include <condition_variable>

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

// The audit hook and the call count. A call is counted from its start until
// its audit entry is written. Once draining no call starts: at shutdown its
// connection is gone, and an action taken then could miss the trail, which
// the service closes once the calls already running are done.
struct Dispatcher::Core {
  explicit Core(const DispatcherOptions& o) : auditor(o.audit, o.audit_arguments_for, o.where) {}

  // Counts a call in; false when draining.
  bool Begin() {
    std::lock_guard lock(mu);
    if (draining) return false;
    ++calls;
    return true;
  }
  void End() {
    {
      std::lock_guard lock(mu);
      --calls;
    }
    cv.notify_all();
  }

  // Logs and audits the tool's result and makes the call's answer.
  response Finish(const RequestContext& rc, const std::string& name, const std::optional<std::string>& raw_args,
                  const std::optional<std::string>& id, const base::Result<json::Value>& value) const {
    if (!value.ok()) {
      const std::string& reason = value.error().message();
      base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
      auditor.Record(rc, name, raw_args, audit::kFailure, reason);
      return rpcResult(id, callResult(ErrorText(reason), true));
    }
    if (auto err = encodable(value.value())) {
      // Audited as the failure the caller sees, not as a success.
      std::string reason = "tool " + name + " returned a value that cannot be encoded: " + err.message();
      base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
      auditor.Record(rc, name, raw_args, audit::kFailure, reason);
      return rpcResult(id, callResult(ErrorText(reason), true));
    }
    auditor.Record(rc, name, raw_args, audit::kSuccess, "");
    return rpcResult(id, callResult(json::Write(value.value()), false));
  }

  const CallAuditor auditor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int64_t calls = 0;
  bool draining = false;
};

// A counted call whose tool answers later: completing it audits the call,
// ends its count and sends the answer. A completion dropped without an
// answer still ends the count; its client's answer is then dropped too.
class Dispatcher::PendingCall : public ToolCompletion {
 public:
  PendingCall(std::shared_ptr<Core> core, std::optional<Caller> caller, std::string name,
              std::optional<std::string> raw_args, std::optional<std::string> id, std::unique_ptr<LaterAnswer> later)
      : core_(std::move(core)),
        rc_{later->context(), std::move(caller)},
        name_(std::move(name)),
        raw_args_(std::move(raw_args)),
        id_(std::move(id)),
        later_(std::move(later)) {}
  ~PendingCall() override {
    if (!done_.exchange(true)) core_->End();
  }

  const RequestContext& context() const { return rc_; }
  const std::optional<std::string>& raw_args() const { return raw_args_; }

  bool Complete(base::Result<json::Value> result) override {
    if (done_.exchange(true)) return false;
    response resp = core_->Finish(rc_, name_, raw_args_, id_, result);
    core_->End();
    return later_->Send(resp);
  }

 private:
  const std::shared_ptr<Core> core_;
  const RequestContext rc_;
  const std::string name_;
  const std::optional<std::string> raw_args_;
  const std::optional<std::string> id_;
  const std::unique_ptr<LaterAnswer> later_;
  std::atomic<bool> done_{false};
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

Dispatcher::Dispatcher(DispatcherOptions opts) : opts_(std::move(opts)), core_(std::make_shared<Core>(opts_)) {}

std::optional<response> Dispatcher::Dispatch(const RequestContext& rc, const request& req, std::string_view proto,
                                             const DeferAnswer& defer) {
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
  if (m == "tools/call") return CallTool(rc, req, defer);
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

std::optional<response> Dispatcher::CallTool(const RequestContext& rc, const request& req,
                                             const DeferAnswer& defer) {
  auto params = paramsObject(req.params);
  std::string name;
  if (!params.ok() || textMember(*params, "name", name) || name.empty()) {
    return rpcErr(req.id, rpc::kInvalidParams, "name required");
  }
  std::optional<std::string> raw_args;
  if (const json::Value* a = params->Find("arguments")) raw_args = std::string(a->RawIn(*req.params));

  if (!core_->Begin()) return rpcErr(req.id, rpc::kInternalError, "server is shutting down");
  struct EndUnlessHandedOn {
    Core* core;
    ~EndUnlessHandedOn() {
      if (core) core->End();
    }
  } counted{core_.get()};
  auto tool = opts_.tools->Find(name);
  if (!tool) {
    // A name no tool has can be as long as the body; what the log and the
    // trail keep of it is bounded, so the denial is still recorded (a
    // trail line has a size limit) and the log stays readable.
    std::string shown = name.size() > kMaxDeniedNameBytes ? name.substr(0, kMaxDeniedNameBytes) + "..." : name;
    base::Logf("mcp: tool call {} denied: unknown tool", base::Quote(shown));
    core_->auditor.Record(rc, shown, raw_args, audit::kDenied, "unknown tool");
    return rpcErr(req.id, rpc::kInvalidParams, "Unknown tool: " + name);
  }
  std::string_view args = raw_args ? std::string_view(*raw_args) : std::string_view();
  if (tool->answers_later() && defer) {
    if (auto later = defer()) {
      auto pending =
          std::make_shared<PendingCall>(core_, rc.caller, std::move(name), std::move(raw_args), req.id, std::move(later));
      counted.core = nullptr;  // the pending call ends the count
      tool->Start(pending->context(), pending->raw_args() ? *pending->raw_args() : std::string_view(), pending);
      return std::nullopt;
    }
  }
  return core_->Finish(rc, name, raw_args, req.id, tool->Call(rc, args));
}

bool Dispatcher::AnswersAtOnce(std::string_view method, std::string_view tool) const {
  if (method == "initialize" || method == "ping" || method == "tools/list" || method.starts_with("notifications/")) {
    return true;
  }
  if (method != "tools/call") return false;
  // With a trail, every call waits for its entry to reach the disk.
  return !core_->auditor.enabled() && opts_.tools && opts_.tools->IsShort(tool);
}

void Dispatcher::Drain() {
  std::lock_guard lock(core_->mu);
  core_->draining = true;
}

int64_t Dispatcher::CallsInFlight() const {
  std::lock_guard lock(core_->mu);
  return core_->calls;
}

bool Dispatcher::WaitForCalls(std::chrono::milliseconds timeout) const {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, timeout, [&c] { return c.calls == 0; });
}

}  // namespace tarnwick::mcp
