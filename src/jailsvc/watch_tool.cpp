#include "jailsvc/watch_tool.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agentsvc/schema.h"
#include "base/log.h"
#include "base/time.h"

namespace tarnwick::jailsvc {

using base::json::Value;

namespace {

// The watcher of this process runs for the agent's whole life, but it must
// be off the platform's objects before they go (the simulated host keeps its
// event queues in static objects): the agent's stop ends its context, which
// wakes its kernel wait, and joins its thread.
constexpr auto kStopLimit = std::chrono::seconds(5);  // a run stuck in a call it cannot leave

// The tool's answer to a finished wait.
Value Answer(const watch::Batch& batch, const agent::Identity& id) {
  Value events = Value::Array();
  for (const watch::Event& e : batch.events) events.Push(e.ToJson());
  Value answer = Value::Object();
  answer.Set("agent", id.ToJson());
  answer.Set("cursor", batch.cursor);
  answer.Set("events", std::move(events));
  answer.Set("resync", batch.resync);
  return answer;
}

// An event ends every wait at once, and the waits of clients that are caught
// up share their cursor, so their answers are alike to the byte: the last one
// is kept written and handed to each call that answers the same, instead of
// being made again a thousand times. What it was made from (the call's
// cursor, the ring's cursor then, the identity snapshot) tells whether it
// still is the answer.
class LastAnswer {
 public:
  base::Result<std::shared_ptr<const mcp::WrittenValue>> For(std::string_view cursor, const watch::Batch& batch,
                                                             const agentsvc::Runtime& rt) {
    std::shared_ptr<const agent::Identity> id = rt.IDSnapshot();
    std::lock_guard lock(mu_);
    if (!written_ || id != id_ || cursor != cursor_ || batch.cursor != batch_cursor_) {
      // Made under the lock: the calls that wait for it need this very one.
      base::Result<std::shared_ptr<const mcp::WrittenValue>> made = mcp::WrittenValue::Of(Answer(batch, *id));
      if (!made.ok()) return made;
      written_ = *made;
      id_ = std::move(id);
      cursor_ = cursor;
      batch_cursor_ = batch.cursor;
    }
    return written_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const mcp::WrittenValue> written_;
  std::shared_ptr<const agent::Identity> id_;
  std::string cursor_;
  std::string batch_cursor_;
};

}  // namespace

const char kWatchDescription[] =
    "Wait for the host's jails to change, instead of polling.\n"
    "\n"
    "Pass the cursor from your last answer (none the first time). Returns at once with events since then, or "
    "waits up to waitMs (default and maximum 25000) for one. Each event says created, removed, changed or "
    "unsure, with the jail id when known; on any event, re-read jail.state.\n"
    "resync true means this agent cannot say exactly what you missed (your first call, an agent restart, or too "
    "many events): re-read jail.state, then continue from the returned cursor. An error saying watching is not "
    "available means this host cannot watch: poll jail.state instead. One saying it stopped and is restarting: "
    "retry shortly, re-reading jail.state. Read-only.";

Value WatchSchema() {
  Value props = Value::Table();
  props.Set("cursor", agentsvc::PropString("The cursor from the previous answer; omit on the first call."));
  props.Set("waitMs", agentsvc::PropInt("How long to wait for a change, in milliseconds (0 to 25000)."));
  return agentsvc::ObjectSchema(std::move(props), {});
}

base::Error WatchArgs::Decode(const Value& v, WatchArgs& out) {
  base::json::ObjectReader r(v);
  r.Text("cursor", out.cursor);
  r.OptInt("waitMs", out.wait_ms);
  return r.error();
}

std::function<base::Result<std::vector<int64_t>>()> JIDsFrom(std::shared_ptr<Kernel> kernel) {
  return [kernel = std::move(kernel)]() -> base::Result<std::vector<int64_t>> {
    base::Result<std::vector<model::Jail>> jails = kernel->List();
    if (!jails) return jails.error();
    std::vector<int64_t> jids;
    for (const model::Jail& j : *jails) {
      if (j.jail_id > 0) jids.push_back(j.jail_id);
    }
    return jids;
  };
}

mcp::DeferredToolHandler JailWatchHandler(std::shared_ptr<watch::WatcherStatus> status,
                                          std::shared_ptr<watch::Ring> ring, agentsvc::Runtime& rt) {
  auto last = std::make_shared<LastAnswer>();
  return [status = std::move(status), ring = std::move(ring), rt = &rt, last](
             const mcp::RequestContext& rc, const Value& raw_args, std::shared_ptr<mcp::ToolCompletion> done) {
    WatchArgs args;
    if (base::Error err = WatchArgs::Decode(raw_args, args)) {
      (void)done->Complete(base::Wrapf(err, "jail.watch"));
      return;
    }
    const auto wait = args.wait_ms ? watch::WaitDuration(*args.wait_ms) : watch::kMaxWait;
    // Answered on this thread when there is nothing to wait for, else on a
    // watch worker (the answer itself goes once the call's audit entry is
    // durable, without holding the worker). The closure
    // keeps the status and the ring alive for the wait.
    watch::WaitForChangesAsync(*status, *ring, rc.ctx, args.cursor, wait,
                               [status, ring, rt, last, done, cursor = args.cursor](base::Result<watch::Batch> batch) {
                                 if (!batch) {
                                   (void)done->Complete(batch.error());
                                   return;
                                 }
                                 (void)done->CompleteWritten(last->For(cursor, *batch, *rt));
                               });
  };
}

void RegisterWatch(agentsvc::Runtime& rt, mcp::Registry& registry, std::shared_ptr<Kernel> kernel,
                   platform::Kqueue* kqueue, base::Clock wall) {
  auto ring = std::make_shared<watch::Ring>(watch::kRingSize, base::RandomBytes, std::move(wall));
  auto source = std::make_shared<watch::Kernel>();
  source->kqueue = kqueue;
  source->jids = JIDsFrom(std::move(kernel));

  // The watcher lives as long as the agent: its context ends when it stops.
  auto ctx = base::Context::Background();
  auto ended = std::make_shared<watch::Signal>();  // fired when its thread's work is done
  auto thread = std::make_shared<std::thread>();
  watch::SupervisorHooks hooks;
  hooks.spawn = [thread, ended](std::function<void()> body) {
    *thread = std::thread([body = std::move(body), ended] {
      body();
      ended->Fire();
    });
  };
  // Its end at the stop is no failure worth a log line.
  hooks.log = [ctx](std::string_view message) {
    if (!ctx->Done()) base::Log(message);
  };
  auto status = watch::StartWatcher(ctx, ring, source, hooks);
  rt.AtStop([ctx, ended, thread, source] {
    ctx->Cancel();
    watch::WaitFor(ended, nullptr, kStopLimit);
    if (ended->Fired()) {
      // Joined, not just finished: the thread's own clean-up (the crypto
      // library's per-thread state, say) must be over before the process
      // goes on to end.
      if (thread->joinable()) thread->join();
    } else if (thread->joinable()) {
      // Stuck in a call it cannot leave: left behind rather than holding
      // up the stop for good.
      base::Logf("tarnwick-jail: WARNING the jail watcher did not stop within {}",
                 base::FormatDuration(kStopLimit));
      thread->detach();
    }
  });
  registry.RegisterDeferred("jail.watch", kWatchDescription, WatchSchema(), JailWatchHandler(status, ring, rt));
  // A call only starts its wait, or answers from the ring at once: it may
  // run on the engine's I/O thread, and a thousand waiting calls then never
  // had a thread at all.
  registry.MarkShort("jail.watch");
}

}  // namespace tarnwick::jailsvc
