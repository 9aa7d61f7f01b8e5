// JSON-RPC dispatch (the contract is in dispatcher.h).
#include "mcp/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"

namespace tarnwick::mcp {

namespace json = base::json;

namespace {

Response RpcErr(std::optional<std::string> id, int64_t code, std::string message) {
  Response r;
  r.id = std::move(id);
  r.error = RpcError{code, std::move(message)};
  return r;
}

Response RpcResult(std::optional<std::string> id, std::string result) {
  Response r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

// A result built by the dispatcher, written once. Built values hold no
// number that is not finite.
Response RpcResult(std::optional<std::string> id, const json::Value& result) {
  return RpcResult(std::move(id), json::Write(result));
}

constexpr std::string_view kOkResult = R"({"ok":true})";
// This system offers no resources and no prompts: their lists are empty and
// every read of one fails as unknown.
constexpr std::string_view kNoResources = R"({"resources":[]})";
constexpr std::string_view kNoPrompts = R"({"prompts":[]})";

// Reads a text member by the record rules: absent or null leave `out` as it
// is; another kind is an error. `obj` is an object or null.
base::Error TextMember(const json::Value& obj, std::string_view key, std::string& out) {
  json::ObjectReader r(obj);
  r.Text(key, out);
  return r.error();
}

// The "params" of a call, which must be an object or null (read as an
// empty object); nullptr otherwise, or when there are none.
const json::Value* ParamsObject(const Request& req) {
  const json::Value* p = req.params();
  if (p == nullptr || (!p->is_null() && !p->is_object())) return nullptr;
  return p;
}

// The result of a tool call: one text item holding `quoted`, the tool's
// JSON as a JSON string literal, and "isError" when it failed.
std::string CallResult(std::string_view quoted, bool is_error) {
  constexpr std::string_view kHead = R"({"content":[{"type":"text","text":)";
  constexpr std::string_view kError = R"(,"isError":true)";
  std::string out;
  out.reserve(kHead.size() + quoted.size() + kError.size() + 3);
  out += kHead;
  out += quoted;
  out += "}]";
  if (is_error) out += kError;
  out += '}';
  return out;
}

// A call's arguments: as sent (none when the call had no "arguments"), and
// as parsed with their message when that is still at hand.
struct CallArgs {
  std::optional<std::string_view> raw;
  const json::Value* parsed = nullptr;
};

std::string ErrorResult(std::string_view reason) { return CallResult(json::QuoteString(ErrorText(reason)), true); }

// Why a call still running when the agent stopped is recorded as a failure:
// its tool may have changed the host, and what it would have answered is
// not known.
constexpr std::string_view kCutOffReason =
    "the agent stopped before this call ended; it may have changed the host";

}  // namespace

// The audit hook and the call count. A call is counted from its start until
// its audit entry is written. Once draining no call starts: at shutdown its
// connection is gone, and an action taken then could miss the trail, which
// the service closes once the calls already running are done.
struct Dispatcher::Core : std::enable_shared_from_this<Core> {
  explicit Core(const DispatcherOptions& o) : auditor(o.audit, o.audit_arguments_for, o.where, o.now, o.random) {}

  // A call whose tool has not returned: what an entry of it records, should
  // the agent stop first. It points into the call's own request, which
  // stays alive until the call leaves the running set (under mu), so an
  // entry made under mu may read it.
  struct Running {
    const RequestContext* rc = nullptr;
    std::string_view name;
    std::optional<std::string_view> raw;
    const json::Value* parsed = nullptr;
    bool cut_off = false;  // its entry was written at shutdown
  };

  // Counts a call in and notes it running; false when draining.
  bool Begin(Running* r) {
    std::lock_guard lock(mu);
    if (draining) return false;
    ++calls;
    running.insert(r);
    return true;
  }
  // The call `r` leaves the running set; false when its entry was already
  // written at shutdown, so it must not be written again.
  bool Leave(Running* r) {
    std::lock_guard lock(mu);
    running.erase(r);
    return !r->cut_off;
  }
  // `to` runs on in place of `from` (a call handed to a later answer).
  void Replace(Running* from, Running* to) {
    std::lock_guard lock(mu);
    if (running.erase(from) == 0) {
      to->cut_off = from->cut_off;
      return;
    }
    running.insert(to);
  }
  // Writes the entry of every call still running, as a failure cut off by
  // the stop, and keeps each from writing another; the number of them.
  int64_t CutOff() {
    std::lock_guard lock(mu);
    for (Running* r : running) {
      r->cut_off = true;
      std::string name(r->name);
      base::Logf("mcp: tool call {} failed: {}", base::Quote(name), kCutOffReason);
      auditor.RecordThen(*r->rc, name, r->raw, audit::kFailure, kCutOffReason, r->parsed, [] {});
    }
    auto n = static_cast<int64_t>(running.size());
    running.clear();
    return n;
  }
  void End() {
    {
      std::lock_guard lock(mu);
      --calls;
    }
    cv.notify_all();
  }

  // A call's answer and what its audit entry records: the result word and
  // the reason of a failure (logged here).
  struct Outcome {
    Response resp;
    std::string_view result;
    std::string reason;
  };
  Outcome Settle(const std::string& name, const std::optional<std::string>& id,
                 const base::Result<json::Value>& value) const {
    if (!value.ok()) return Failed(name, id, value.error().message());
    // Audited as the failure the caller sees, not as a success.
    if (auto err = Encodable(value.value())) {
      return Failed(name, id, "tool " + name + " returned a value that cannot be encoded: " + err.message());
    }
    return {RpcResult(id, CallResult(json::QuoteString(json::Write(value.value())), false)), audit::kSuccess, {}};
  }
  Outcome Settle(const std::string& name, const std::optional<std::string>& id,
                 const base::Result<std::shared_ptr<const WrittenValue>>& value) const {
    if (!value.ok()) return Failed(name, id, value.error().message());
    return {RpcResult(id, CallResult(value.value()->quoted(), false)), audit::kSuccess, {}};
  }
  Outcome Failed(const std::string& name, const std::optional<std::string>& id, std::string reason) const {
    base::Logf("mcp: tool call {} failed: {}", base::Quote(name), reason);
    Response resp = RpcResult(id, ErrorResult(reason));
    return {std::move(resp), audit::kFailure, std::move(reason)};
  }

  // Logs and audits the tool's result and makes the call's answer.
  template <typename Value>
  Response Finish(const RequestContext& rc, const std::string& name, const CallArgs& args,
                  const std::optional<std::string>& id, const base::Result<Value>& value, Running* r) {
    Outcome o = Settle(name, id, value);
    if (Leave(r)) auditor.Record(rc, name, args.raw, o.result, o.reason, args.parsed);
    return std::move(o.resp);
  }

  // The same for the call `r` (its entry made of what `r` records), with
  // the answer sent through `later` once the entry is durable; the call's
  // count ends then, before the answer goes. One whose entry the stop
  // already wrote is answered without another. `sent`, when given, is set
  // to 1 once the answer went, 0 when it was dropped.
  template <typename Value>
  void FinishLater(const std::string& name, const std::optional<std::string>& id, const base::Result<Value>& value,
                   std::shared_ptr<LaterAnswer> later, Running* r,
                   std::shared_ptr<std::atomic<int>> sent = nullptr) {
    Outcome o = Settle(name, id, value);
    auto send = [core = shared_from_this(), later = std::move(later), sent = std::move(sent)](const Response& resp) {
      core->End();
      const bool went = later->Send(resp);
      if (sent) sent->store(went ? 1 : 0);
    };
    if (!Leave(r)) {
      send(o.resp);
      return;
    }
    auditor.RecordThen(*r->rc, name, r->raw, o.result, o.reason, r->parsed,
                       [send = std::move(send), resp = std::move(o.resp)] { send(resp); });
  }

  const CallAuditor auditor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int64_t calls = 0;
  std::unordered_set<Running*> running;
  bool draining = false;
};

// A counted call whose tool answers later: completing it audits the call,
// and once the entry is durable ends its count and sends the answer. The
// completing thread does not wait for the disk: the calls that one event
// completes share the trail's flushes instead of taking one each. A
// completion dropped without an answer still ends the count; its client's
// answer is then dropped too.
class Dispatcher::PendingCall : public ToolCompletion, public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(std::shared_ptr<Core> core, std::optional<Caller> caller, std::string name,
              std::optional<std::string_view> raw_args, const json::Value& args, std::optional<std::string> id,
              std::unique_ptr<LaterAnswer> later)
      : core_(std::move(core)),
        rc_{later->context(), std::move(caller)},
        name_(std::move(name)),
        raw_args_(raw_args ? std::optional<std::string>(*raw_args) : std::nullopt),
        args_(args),
        id_(std::move(id)),
        later_(std::move(later)) {
    running_.rc = &rc_;
    running_.name = name_;
    if (raw_args_) running_.raw = *raw_args_;
    running_.parsed = raw_args_ ? &args_ : nullptr;
  }
  ~PendingCall() override {
    if (!done_.exchange(true)) {
      (void)core_->Leave(&running_);
      core_->End();
    }
  }

  // What the running set knows of this call.
  Core::Running* running() { return &running_; }

  const RequestContext& context() const { return rc_; }
  const json::Value& args() const { return args_; }

  bool Complete(base::Result<json::Value> result) override { return Deliver(std::move(result)); }
  bool CompleteWritten(base::Result<std::shared_ptr<const WrittenValue>> result) override {
    return Deliver(std::move(result));
  }

 private:
  // The answer is made, audited and sent where the transport runs it best,
  // the I/O thread of the call's connection: the answers one event
  // completes are made side by side there, not in turn on the completer.
  template <typename Result>
  bool Deliver(Result result) {
    if (done_.exchange(true)) return false;
    // -1 until the answer is offered, then whether it went.
    auto sent = std::make_shared<std::atomic<int>>(-1);
    later_->Run([self = shared_from_this(), result = std::move(result), sent] { self->Answer(result, sent); });
    int s = sent->load();
    return s < 0 ? !later_->context()->Done() : s == 1;
  }
  template <typename Result>
  void Answer(const Result& result, std::shared_ptr<std::atomic<int>> sent) {
    core_->FinishLater(name_, id_, result, later_, &running_, std::move(sent));
  }

  const std::shared_ptr<Core> core_;
  const RequestContext rc_;
  const std::string name_;
  const std::optional<std::string> raw_args_;
  const json::Value args_;
  const std::optional<std::string> id_;
  const std::shared_ptr<LaterAnswer> later_;
  Core::Running running_;
  std::atomic<bool> done_{false};
};

bool ProtocolSupported(std::string_view rev) {
  for (std::string_view p : kSupportedProtocols) {
    if (p == rev) return true;
  }
  return false;
}

std::string Negotiate(std::string_view requested) {
  return std::string(ProtocolSupported(requested) ? requested : kProtocolLatest);
}

Dispatcher::Dispatcher(DispatcherOptions opts) : opts_(std::move(opts)), core_(std::make_shared<Core>(opts_)) {
  SetServerInfo(opts_.server_info);
}

void Dispatcher::SetServerInfo(std::map<std::string, std::string> info) {
  opts_.server_info = std::move(info);
  auto it = opts_.server_info.find("instructions");
  init_head_ = R"({"capabilities":{"tools":{}},"instructions":)" +
               json::QuoteString(it == opts_.server_info.end() ? std::string_view() : std::string_view(it->second)) +
               R"(,"protocolVersion":)";
  init_tail_ = R"(,"serverInfo":)" + json::Write(json::Value::TableOf(opts_.server_info)) + "}";
}

std::optional<Response> Dispatcher::Dispatch(const RequestContext& rc, const Request& req, std::string_view proto,
                                             const DeferAnswer& defer) {
  const std::string& m = req.method;
  if (m == "ping") return RpcResult(req.id, std::string(kOkResult));
  if (m == "initialize") {
    // Keys sorted, as in a table: capabilities, instructions,
    // protocolVersion, ServerInfo.
    return RpcResult(req.id, init_head_ + json::QuoteString(proto) + init_tail_);
  }
  if (m == "initialized" || m == "notifications/initialized") {
    if (!HasID(req)) return Response{};
    return RpcResult(req.id, std::string(kOkResult));
  }
  if (m == "tools/list") {
    json::Value tools = json::Value::Array();
    for (const Tool& t : opts_.tools->List()) tools.Push(t.ToJson());
    json::Value result = json::Value::Table();
    result.Set("tools", std::move(tools));
    return RpcResult(req.id, result);
  }
  if (m == "tools/call") return CallTool(rc, req, defer);
  if (m == "resources/list") return RpcResult(req.id, std::string(kNoResources));
  if (m == "resources/read") {
    const json::Value* params = ParamsObject(req);
    std::string uri;
    if (params == nullptr || TextMember(*params, "uri", uri) || uri.empty()) {
      return RpcErr(req.id, rpc::kInvalidParams, "uri required");
    }
    return RpcErr(req.id, rpc::kInvalidParams, "unknown resource " + base::Quote(uri));
  }
  if (m == "prompts/list") return RpcResult(req.id, std::string(kNoPrompts));
  if (m == "prompts/get") {
    const json::Value* params = ParamsObject(req);
    std::string name;
    bool ok = params != nullptr && !TextMember(*params, "name", name) && !name.empty();
    if (ok) {
      // The arguments are checked although no prompt takes any: a malformed
      // request is refused as such before the name is looked up.
      std::vector<std::pair<std::string, std::string>> args;
      json::ObjectReader reader(*params);
      reader.TextTable("arguments", args);
      ok = reader.error().ok();
    }
    if (!ok) return RpcErr(req.id, rpc::kInvalidParams, "name required");
    return RpcErr(req.id, rpc::kInvalidParams, "unknown prompt " + base::Quote(name));
  }
  return RpcErr(req.id, rpc::kMethodNotFound, "unknown method: " + m);
}

std::optional<Response> Dispatcher::CallTool(const RequestContext& rc, const Request& req,
                                             const DeferAnswer& defer) {
  const json::Value* params = ParamsObject(req);
  std::string name;
  if (params == nullptr || TextMember(*params, "name", name) || name.empty()) {
    return RpcErr(req.id, rpc::kInvalidParams, "name required");
  }
  // The arguments as sent and as parsed, for the tool and the audit entry.
  CallArgs call_args;
  if (const json::Value* a = params->Find("arguments")) call_args = CallArgs{req.raw(*a), a};
  const std::optional<std::string_view>& raw_args = call_args.raw;

  Core::Running running{&rc, name, raw_args, call_args.parsed};
  if (!core_->Begin(&running)) return RpcErr(req.id, rpc::kInternalError, "server is shutting down");
  struct EndUnlessHandedOn {
    Core* core;
    Core::Running* running;
    ~EndUnlessHandedOn() {
      if (!core) return;
      (void)core->Leave(running);
      core->End();
    }
  } counted{core_.get(), &running};
  auto tool = opts_.tools->Find(name);
  if (!tool) {
    // A name no tool has can be as long as the body; what the log and the
    // trail keep of it is bounded, so the denial is still recorded (a
    // trail line has a size limit) and the log stays readable.
    std::string shown = name.size() > kMaxDeniedNameBytes ? name.substr(0, kMaxDeniedNameBytes) + "..." : name;
    base::Logf("mcp: tool call {} denied: unknown tool", base::Quote(shown));
    if (core_->Leave(&running)) {
      core_->auditor.Record(rc, shown, raw_args, audit::kDenied, "unknown tool", call_args.parsed);
    }
    return RpcErr(req.id, rpc::kInvalidParams, "Unknown tool: " + name);
  }
  static const json::Value kNoArguments;
  const json::Value& args = call_args.parsed != nullptr ? *call_args.parsed : kNoArguments;
  if (tool->answers_later() && defer) {
    if (auto later = defer()) {
      auto pending =
          std::make_shared<PendingCall>(core_, rc.caller, name, raw_args, args, req.id, std::move(later));
      core_->Replace(&running, pending->running());
      counted.core = nullptr;  // the pending call ends the count
      tool->Start(pending->context(), pending->args(), pending);
      return std::nullopt;
    }
  }
  // A short call whose answer waits for its audit entry holds no thread
  // while the disk works: the tool runs here, and its answer goes once the
  // entry is durable, sharing the trail's flushes with other calls.
  if (defer && core_->auditor.enabled() && opts_.tools->IsShort(name)) {
    if (auto later = defer()) {
      counted.core = nullptr;  // the answer's sending ends the count
      if (tool->written()) {
        core_->FinishLater(name, req.id, tool->CallWritten(args), std::move(later), &running);
      } else {
        core_->FinishLater(name, req.id, tool->Call(rc, args), std::move(later), &running);
      }
      return std::nullopt;
    }
  }
  if (tool->written()) return core_->Finish(rc, name, call_args, req.id, tool->CallWritten(args), &running);
  return core_->Finish(rc, name, call_args, req.id, tool->Call(rc, args), &running);
}

bool Dispatcher::AnswersAtOnce(const Request& req) const {
  const std::string& m = req.method;
  if (m == "initialize" || m == "ping" || m == "tools/list" || m.starts_with("notifications/")) return true;
  if (m != "tools/call" || !opts_.tools) return false;
  const json::Value* params = req.params();
  const json::Value* name = params != nullptr && params->is_object() ? params->Find("name") : nullptr;
  if (name == nullptr || !name->is_string() || !opts_.tools->IsShort(name->as_string())) return false;
  // With a trail, the answer goes once the entry is durable, and nothing
  // waits for it: the transport answers later (DeferAnswer).
  return true;
}

void Dispatcher::Drain() {
  std::lock_guard lock(core_->mu);
  core_->draining = true;
}

int64_t Dispatcher::CallsInFlight() const {
  std::lock_guard lock(core_->mu);
  return core_->calls;
}

int64_t Dispatcher::AuditUnfinishedCalls() { return core_->CutOff(); }

bool Dispatcher::WaitForCalls(std::chrono::milliseconds timeout) const {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, timeout, [&c] { return c.calls == 0; });
}

}  // namespace tarnwick::mcp
