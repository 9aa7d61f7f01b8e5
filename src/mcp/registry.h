// The tool registry: the table of tools the protocol server offers, each a
// name, a description, a JSON Schema for its arguments and a handler.
//
// Tools are registered at start-up and listed and called by the dispatcher.
// This system offers no resources and no prompts, so the registry holds only
// tools; the dispatcher answers those protocol methods itself.
//
// Threading: one reader/writer lock guards the table. Handlers always run
// after the lock is released, on the thread that calls them (the HTTP
// engine's I/O thread for a short request, else one from its thread cache),
// with no time limit; any number run at once and a handler may use the
// registry itself. A tool that answers later (RegisterDeferred) returns at
// once and is completed from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/request_context.h"

namespace tarnwick::mcp {

namespace json = base::json;

// A tool: takes its arguments as the value parsed with the call's message
// (absent or null arguments arrive as an empty object; any other value as
// the caller sent it) and returns a value, written to the client as the text
// of its JSON, or an error, which the client sees as an error result.
using ToolHandler = std::function<base::Result<json::Value>(const json::Value& args)>;

// A tool's value written once and kept with it: its JSON text, and that text
// as a JSON string literal, which is what an answer carries. For a value that
// changes seldom and is asked for often (agent.ping's identity): made when
// it changes, not per call. Immutable, so any number of calls share one.
class WrittenValue {
 public:
  // `v` written; fails for a value JSON cannot hold (a number that is not
  // finite), with the encoder's message.
  static base::Result<std::shared_ptr<const WrittenValue>> Of(const json::Value& v);

  const json::Value& value() const { return value_; }
  const std::string& json() const { return json_; }
  const std::string& quoted() const { return quoted_; }

 private:
  WrittenValue(json::Value value, std::string json, std::string quoted)
      : value_(std::move(value)), json_(std::move(json)), quoted_(std::move(quoted)) {}
  json::Value value_;
  std::string json_;
  std::string quoted_;
};

// A tool whose value is kept written (see WrittenValue).
using WrittenToolHandler = std::function<base::Result<std::shared_ptr<const WrittenValue>>(const json::Value& args)>;

// The way a tool that answers later delivers its result. The handler keeps
// it and completes it once, from any thread, with the value or error it
// would otherwise have returned. Every call started must be completed: a
// waiting tool completes at once when its request's context fires (the
// client departed, or the server is shutting down), with any result; that
// answer is dropped.
class ToolCompletion {
 public:
  virtual ~ToolCompletion() = default;
  // Delivers the result. Only the first call counts. Returns whether the
  // answer goes to the client: false for a later call, or when nobody will
  // read it (as far as is known when it returns: the dispatcher sends the
  // answer once the call's audit entry is durable, and the client may
  // depart meanwhile). The dispatcher hands the making of the answer and
  // of its entry to the thread that owns the call's connection, and waits
  // here for neither that nor the trail's disk.
  virtual bool Complete(base::Result<json::Value> result) = 0;
  // The same with a value already written, which a tool may share between
  // many calls that answer alike. A completion that cannot use the written
  // form takes the value it was written from.
  virtual bool CompleteWritten(base::Result<std::shared_ptr<const WrittenValue>> result);
};

// A tool that answers later: it starts what it waits for and returns at
// once, keeping `done`; or completes `done` before it returns. The request's
// context fires when its answer is no longer wanted.
using DeferredToolHandler =
    std::function<void(const RequestContext& rc, const json::Value& args, std::shared_ptr<ToolCompletion> done)>;

// A tool's handler, of the kind it was registered with.
using AnyToolHandler = std::variant<ToolHandler, WrittenToolHandler, DeferredToolHandler>;

// A tool descriptor as "tools/list" shows it.
struct Tool {
  std::string name;
  std::string description;  // left out of the JSON when empty
  json::Value input_schema;  // a JSON object, always written

  // {"name", "description" (when set), "inputSchema"} in that order.
  json::Value ToJson() const;
};

// One registered tool as a call finds it: its handler, taken out of the
// registry, stays valid however the registry changes meanwhile.
class RegisteredTool {
 public:
  RegisteredTool(Tool tool, AnyToolHandler handler) : tool_(std::move(tool)), handler_(std::move(handler)) {}

  const Tool& tool() const { return tool_; }
  // Whether the tool answers later (registered with RegisterDeferred).
  bool answers_later() const { return std::holds_alternative<DeferredToolHandler>(handler_); }
  // Whether the tool's value comes written (registered with RegisterWritten).
  bool written() const { return std::holds_alternative<WrittenToolHandler>(handler_); }

  // Runs the tool on this thread and returns its value or error; a tool
  // that answers later is waited for here. Null arguments become an empty
  // object; anything else is passed on as it is.
  base::Result<json::Value> Call(const RequestContext& rc, const json::Value& args) const;
  // Runs a tool whose value comes written, on this thread.
  base::Result<std::shared_ptr<const WrittenValue>> CallWritten(const json::Value& args) const;
  // Starts a tool that answers later; its result goes to `done`. (Any other
  // tool runs to its end here and completes `done` before Start returns.)
  void Start(const RequestContext& rc, const json::Value& args, std::shared_ptr<ToolCompletion> done) const;

 private:
  const Tool tool_;
  const AnyToolHandler handler_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds or replaces the tool `name` as a whole (description, schema,
  // handler). A null schema stands for
  // {"type":"object","properties":{}}. No checks: an empty or repeated name
  // is accepted.
  void Register(std::string name, std::string description, json::Value input_schema, ToolHandler handler);
  // As Register, with a handler whose value comes written.
  void RegisterWritten(std::string name, std::string description, json::Value input_schema,
                       WrittenToolHandler handler);
  // As Register, with a handler that answers later through a completion.
  void RegisterDeferred(std::string name, std::string description, json::Value input_schema,
                        DeferredToolHandler handler);

  // Marks the tool `name` as short: it answers at once and never blocks (no
  // disk, no other host, no lock held across either), so a call of it may
  // run on the HTTP engine's I/O thread. Names not registered may be marked.
  void MarkShort(std::string name);
  bool IsShort(std::string_view name) const;

  // Every tool descriptor, sorted by the bytes of the names.
  std::vector<Tool> List() const;
  bool Has(std::string_view name) const;
  // The tool `name` for one call, or null when no tool has that name.
  std::shared_ptr<const RegisteredTool> Find(std::string_view name) const;

 private:
  void Add(std::string name, std::string description, json::Value input_schema, AnyToolHandler handler);
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RegisteredTool>, std::less<>> tools_;
  std::set<std::string, std::less<>> short_;
};

}  // namespace tarnwick::mcp
