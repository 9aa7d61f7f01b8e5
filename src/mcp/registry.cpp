// The tool registry (the contract is in registry.h).
#include "mcp/registry.h"

#include <condition_variable>
#include <mutex>

#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

namespace {

// Waits on the calling thread for a tool that answers later.
class WaitedCompletion : public ToolCompletion {
 public:
  // Only the first result is kept; later calls return false and change nothing. Waiters are
  // notified after the lock is released.
  bool Complete(base::Result<json::Value> result) override {
    {
      std::lock_guard lock(mu_);
      if (result_) return false;
      result_ = std::move(result);
    }
    cv_.notify_all();
    return true;
  }
  // Blocks until Complete has stored a result, then moves it out, so there is one Wait per
  // completion.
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

const json::Value& ArgumentsOrEmpty(const json::Value& args) {
  // Allocated once and never freed, so the returned reference stays valid for the life of the
  // process.
  static const json::Value* const kEmpty = new json::Value(json::Value::Table());
  // Null arguments become an empty table, so a handler always gets a table or the value as sent.
  return args.is_null() ? *kEmpty : args;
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
  // Non-finite numbers are refused before anything is written. The value, its text and the text
  // quoted as a string are kept together.
  if (auto err = Encodable(v)) return err;
  std::string text = json::Write(v);
  std::string quoted = json::QuoteString(text);
  return std::shared_ptr<const WrittenValue>(new WrittenValue(v, std::move(text), std::move(quoted)));
}

bool ToolCompletion::CompleteWritten(base::Result<std::shared_ptr<const WrittenValue>> result) {
  if (!result.ok()) return Complete(result.error());
  return Complete(result.value()->value());
}

base::Result<std::shared_ptr<const WrittenValue>> RegisteredTool::CallWritten(const json::Value& args) const {
  // Only for a tool registered with RegisterWritten: for any other kind std::get throws
  // std::bad_variant_access.
  return std::get<WrittenToolHandler>(handler_)(ArgumentsOrEmpty(args));
}

base::Result<json::Value> RegisteredTool::Call(const RequestContext& rc, const json::Value& args) const {
  const json::Value& a = ArgumentsOrEmpty(args);
  // A deferred handler gets a completion it may finish from any thread, while this thread blocks
  // in Wait until it does.
  if (const auto* deferred = std::get_if<DeferredToolHandler>(&handler_)) {
    auto done = std::make_shared<WaitedCompletion>();
    (*deferred)(rc, a, done);
    return done->Wait();
  }
  if (const auto* written = std::get_if<WrittenToolHandler>(&handler_)) {
    auto w = (*written)(a);
    if (!w.ok()) return w.error();
    return w.value()->value();
  }
  return std::get<ToolHandler>(handler_)(a);
}

void RegisteredTool::Start(const RequestContext& rc, const json::Value& args,
                           std::shared_ptr<ToolCompletion> done) const {
  // A deferred tool finishes the completion itself. Any other kind runs here, on the caller's
  // thread, and its result completes `done`; a false return from Complete is ignored.
  if (const auto* deferred = std::get_if<DeferredToolHandler>(&handler_)) {
    return (*deferred)(rc, ArgumentsOrEmpty(args), std::move(done));
  }
  (void)done->Complete(Call(rc, args));
}

void Registry::Register(std::string name, std::string description, json::Value input_schema, ToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), std::move(handler));
}

void Registry::RegisterWritten(std::string name, std::string description, json::Value input_schema,
                               WrittenToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), std::move(handler));
}

void Registry::RegisterDeferred(std::string name, std::string description, json::Value input_schema,
                                DeferredToolHandler handler) {
  Add(std::move(name), std::move(description), std::move(input_schema), std::move(handler));
}

void Registry::Add(std::string name, std::string description, json::Value input_schema, AnyToolHandler handler) {
  if (input_schema.is_null()) input_schema = DefaultSchema();
  // The Tool copies `name` before the map key moves it. The entry is built outside the lock.
  auto entry = std::make_shared<const RegisteredTool>(Tool{name, std::move(description), std::move(input_schema)},
                                                      std::move(handler));
  std::unique_lock lock(mu_);
  // Registering a name again replaces the earlier entry.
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
  // Marking is kept apart from the tools, so a name may be marked before or without being
  // registered.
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
  // The shared entry stays usable by its caller even if a later Add replaces it in the map.
  return it == tools_.end() ? nullptr : it->second;
}

}  // namespace tarnwick::mcp
