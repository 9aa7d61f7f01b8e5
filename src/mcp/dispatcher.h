// The JSON-RPC dispatcher: one decoded message in, one answer out. It lists
// and calls tools through the registry, counts tool calls while they run
// (so shutdown can wait for them) and records every call through the audit
// hook before answering. It knows nothing of HTTP: the transports read and
// decode a request's body, dispatch it, and decide whether and where the
// answer goes.
//
// Every failure becomes an answer with an "error" member; a tool's own
// failure is an "isError" result, never a JSON-RPC error.
//
// A tool that answers later (Registry::RegisterDeferred) holds no thread
// while it waits, when the transport can answer later (DeferAnswer): the
// dispatcher hands the tool a completion and returns no answer; completing
// it hands the call on to the transport (LaterAnswer::Run: the I/O thread
// of the call's connection), which makes the answer, writes the call's
// audit entry, ends its count and sends the answer. A short tool's call with a trail holds
// no thread while its entry reaches the disk either: the answer is sent
// once the entry is durable, from the trail's writer. A call is counted
// from its start until its audit entry is written, whichever thread writes
// it.
//
// Threading: Dispatch runs on the caller's thread, any number at once; the
// tool runs there too, with no time limit and no lock of the dispatcher's
// held. The settings never change once dispatching has begun; the call
// count has its own lock, and lives as long as any call still waiting for
// its tool.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/sink.h"
#include "base/context.h"
#include "mcp/audit_hook.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"
#include "mcp/request_context.h"

namespace tarnwick::mcp {

// ---- Protocol revisions -----------------------------------------------------

inline constexpr std::string_view kProtocolLatest = "2025-06-18";
inline constexpr std::string_view kProtocolLegacy = "2024-11-05";
// Newest first.
inline constexpr std::string_view kSupportedProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Whether `rev` is a supported revision, exactly.
bool ProtocolSupported(std::string_view rev);
// `requested` when supported, else the newest revision.
std::string Negotiate(std::string_view requested);

// How much of an unknown tool's name the log line and the audit entry keep.
inline constexpr size_t kMaxDeniedNameBytes = 1024;

struct DispatcherOptions {
  std::shared_ptr<Registry> tools;
  // The "serverInfo" of the initialize answer, its "instructions" included.
  std::map<std::string, std::string> server_info;
  // Trail for tool calls; none means nothing is audited.
  std::shared_ptr<audit::Writer> audit;
  // Tools whose arguments the audit entries record in full (redacted).
  std::vector<std::string> audit_arguments_for;
  // Where calls are received (the listen address), recorded in each entry.
  std::string where;
  // The clock and random source of the entries' times and identifiers.
  base::Clock now;
  base::RandomSource random;
};

// Where an answer goes when it comes after Dispatch has returned: the
// transport's deferred answer.
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  // Fires when the tool should answer now rather than wait on: the client
  // departed or stopped sending (an answer then still goes out if it can),
  // or the server is closing.
  virtual std::shared_ptr<base::Context> context() const = 0;
  // Sends the answer, once, from any thread; false when it is dropped.
  virtual bool Send(const Response& resp) = 0;
  // Runs `job` once, where the answer is best made and sent (the
  // connection's I/O thread), or here; quick work that never blocks.
  virtual void Run(std::function<void()> job) { job(); }
};

// Asked while Dispatch runs, at most once per message and only for a tool
// that answers later or a short tool's call with a trail; null when the
// transport cannot answer later (Dispatch then waits for the tool, and for
// the trail, on the thread that called it).
using DeferAnswer = std::function<std::unique_ptr<LaterAnswer>()>;

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions opts);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Replaces the "serverInfo" of the initialize answer. Only before the
  // first Dispatch (the server calls it once its listener has a port): the
  // answer's text is read without a lock.
  void SetServerInfo(std::map<std::string, std::string> info);

  // One answer for one message, `proto` being the revision in force (only
  // echoed by "initialize"); never fails. None when the answer was deferred
  // through `defer`: it then goes out through the LaterAnswer `defer` gave.
  std::optional<Response> Dispatch(const RequestContext& rc, const Request& req, std::string_view proto,
                                   const DeferAnswer& defer = nullptr);

  // Whether `req` is answered without blocking, from memory at once or
  // later through the transport's DeferAnswer: no tool that may block the
  // caller's thread (a short tool, or one that answers later), and an
  // audit entry, if any, that nothing waits for. A transport that asks
  // this passes a DeferAnswer.
  bool AnswersAtOnce(const Request& req) const;

  // From now on no tool call starts; one asked for is answered "server is
  // shutting down". Calls already running, or waiting for their tool, go
  // on. Safe to repeat.
  void Drain();
  // Tool calls running now (counted from the tool's start until its audit
  // entry is written).
  int64_t CallsInFlight() const;
  // Waits until no tool call is running, at most `timeout`; true when none
  // is.
  bool WaitForCalls(std::chrono::milliseconds timeout) const;
  // For a stop that will not wait longer: writes (queues on the trail) the
  // audit entry of every call whose tool has not returned, result
  // "failure", and keeps that call from writing another when it returns.
  // The trail's Close then commits them. Returns how many.
  int64_t AuditUnfinishedCalls();

 private:
  struct Core;
  class PendingCall;
  std::optional<Response> CallTool(const RequestContext& rc, const Request& req, const DeferAnswer& defer);

  DispatcherOptions opts_;  // server_info replaced only before dispatching
  // The answer to "initialize" around its revision, written once.
  std::string init_head_;
  std::string init_tail_;
  // The audit hook and the call count, shared with calls still waiting.
  const std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::mcp
