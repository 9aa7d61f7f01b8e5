// The tool registry (the contract is in registry.h).
#include "mcp/registry.h"

#include <condition_variable>
#include <mutex>

#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

const base::Error& ErrUnknownTool() {
  static const base::Error err = base::Error::New("unknown tool");
  return err;
}

namespace {

// Waits on the calling thread for a tool that answers later.
class WaitedCompletion : public ToolCompletion {
 public:
  bool Complete(base::Result<json::Value> result) override {
    {
      std::lock_guard lock(mu_);
      if (result_) return false;
      result_ = std::move(result);
    }
    cv_.notify_all();
    return true;
  }
  base::Result<json::Value> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<json::Value>> result_;
};

std::string_view ArgumentsOrEmpty(std::string_view raw_args) {
  return raw_args.empty() || raw_args == "null" ? std::string_view("{}") : raw_args;
}

json::Value DefaultSchema() {
  json::Value schema = json::Value::Table();
  schema.Set("type", "object");
  schema.Set("properties", json::Value::Table());
  return schema;
}

}  // namespace

json::Value Tool::ToJson() const {
  json::Value v = json::Value::Object();
  v.Set("name", name);
  v.SetIf(!description.empty(), "description", description);
  v.Set("inputSchema", input_schema);
  return v;
}

base::Result<std::shared_ptr<const WrittenValue>> WrittenValue::Of(const json::Value& v) {
  if (auto err = Encodable(v)) return err;
  std::string text = json::Write(v);
  std::string quoted = json::QuoteString(text);
  return std::shared_ptr<const WrittenValue>(new WrittenValue(v, std::move(text), std::move(quoted)));
}

bool ToolCompletion::CompleteWritten(base::Result<std::shared_ptr<const WrittenValue>> result) {
  if (!result.ok()) return Complete(result.error());
  return Complete(result.value()->value());
}

RegisteredTool::RegisteredTool(Tool tool, ToolHandler handler, ToolHandlerCtx ctx_handler,
                               DeferredToolHandler deferred, WrittenToolHandler written)
    : tool_(std::move(tool)),
      handler_(std::move(handler)),
      ctx_handler_(std::move(ctx_handler)),
      deferred_(std::move(deferred)),
      written_(std::move(written)) {}

base::Result<std::shared_ptr<const WrittenValue>> RegisteredTool::CallWritten(std::string_view raw_args) const {
  return written_(ArgumentsOrEmpty(raw_args));
}

base::Result<json::Value> RegisteredTool::Call(const RequestContext& rc, std::string_view raw_args) const {
  raw_args = ArgumentsOrEmpty(raw_args);
  if (deferred_) {
    auto done = std::make_shared<WaitedCompletion>();
    deferred_(rc, raw_args, done);
    return done->Wait();
  }
  if (ctx_handler_) return ctx_handler_(rc, raw_args);
  if (written_) {
    auto w = written_(raw_args);
    if (!w.ok()) return w.error();
    return w.value()->value();
  }
  return handler_(raw_args);
}

void RegisteredTool::Start(const RequestContext& rc, std::string_view raw_args,
                           std::shared_ptr<ToolCompletion> done) const {
  if (deferred_) return deferred_(rc, ArgumentsOrEmpty(raw_args), std::move(done));
  (void)done->Complete(Call(rc, raw_args));
}

void Registry::Register(std::string name, std::string description, json::Value input_schema, ToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), std::move(handler), nullptr, nullptr, nullptr);
}

void Registry::RegisterCtx(std::string name, std::string description, json::Value input_schema,
                           ToolHandlerCtx handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), nullptr, std::move(handler), nullptr, nullptr);
}

void Registry::RegisterWritten(std::string name, std::string description, json::Value input_schema,
                               WrittenToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), nullptr, nullptr, nullptr, std::move(handler));
}

void Registry::RegisterDeferred(std::string name, std::string description, json::Value input_schema,
                                DeferredToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), nullptr, nullptr, std::move(handler), nullptr);
}

void Registry::Add(std::string name, std::string description, json::Value input_schema, ToolHandler handler,
                   ToolHandlerCtx ctx_handler, DeferredToolHandler deferred, WrittenToolHandler written) {
  if (input_schema.is_null()) input_schema = DefaultSchema();
  auto entry = std::make_shared<const RegisteredTool>(Tool{name, std::move(description), std::move(input_schema)},
                                                      std::move(handler), std::move(ctx_handler),
                                                      std::move(deferred), std::move(written));
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(entry);
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) out.push_back(entry->tool());  // std::map: byte order
  return out;
}

void Registry::MarkShort(std::string name) {
  std::unique_lock lock(mu_);
  short_.insert(std::move(name));
}

bool Registry::IsShort(std::string_view name) const {
  std::shared_lock lock(mu_);
  return short_.find(name) != short_.end();
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.find(name) != tools_.end();
}

std::shared_ptr<const RegisteredTool> Registry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

base::Result<json::Value> Registry::CallContext(const RequestContext& rc, std::string_view name,
                                                std::string_view raw_args) const {
  auto tool = Find(name);
  if (!tool) return base::Error::Wrap(fmt::format("{}: {}", ErrUnknownTool().message(), name), ErrUnknownTool());
  return tool->Call(rc, raw_args);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace tarnwick::mcp
