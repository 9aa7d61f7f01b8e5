// Black-box fixture for the jail tools: the real agent over a simulated host
// of its own (a temporary JAILSIM_DIR), a temporary definition store
// (TARNWICK_JAIL_DATA) and a temporary audit trail, driven with raw
// JSON-RPC over the older transport's POST path and the streamable path;
// `jailsim` reads and changes the simulated host beside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/agent_harness.h"

namespace tarnwick::e2e {

inline constexpr char kJailToken[] = "e2e-jail-token-0123456789";

inline std::string JailsimBinary() { return std::string(TARNWICK_BINARY_DIR) + "/tools/jailsim/jailsim"; }

// One tool call's outcome: the decoded text item and whether it is an error.
struct ToolAnswer {
  int status = 0;
  std::string raw;           // the HTTP body
  bool is_error = false;
  base::json::Value value;   // the decoded text item (for an error: {"error": TEXT})
  std::string text;          // the text item as sent

  std::string error() const {
    const base::json::Value* e = value.Find("error");
    return e && e->is_string() ? e->as_string() : std::string();
  }
};

class JailAgent {
 public:
  std::string dir = TempDir("jailagent");
  std::string sim = dir + "/sim";
  std::string data = dir + "/defs";
  std::string trail = dir + "/audit/audit.jsonl";
  std::map<std::string, std::string> env = {
      {"TARNWICK_DEV_TOKEN", kJailToken}, {"JAILSIM_DIR", sim}, {"TARNWICK_JAIL_DATA", data}};
  std::unique_ptr<AgentProcess> proc;
  int port = -1;

  JailAgent() = default;
  JailAgent(const JailAgent&) = delete;
  JailAgent& operator=(const JailAgent&) = delete;
  ~JailAgent() {
    proc.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Writes the configuration and starts the agent; false when it does not
  // come up listening.
  bool Start() {
    WriteText(dir + "/config.json",
              R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail + "\"}}");
    proc = std::make_unique<AgentProcess>(std::vector<std::string>{"-config", dir + "/config.json"}, env);
    port = proc->Port();
    return port > 0;
  }

  // A directory to serve as a jail root.
  std::string Root(const std::string& name) {
    std::string p = dir + "/roots/" + name;
    // With root's home, where jexec -l starts a jail's commands.
    std::filesystem::create_directories(p + "/root");
    return p;
  }

  static std::map<std::string, std::string> Headers(const std::string& session = "") {
    std::map<std::string, std::string> h = {{"Authorization", std::string("Bearer ") + kJailToken},
                                            {"Content-Type", "application/json"},
                                            {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h["Mcp-Session-Id"] = session;
    return h;
  }

  // A tools/call over the older transport's POST path.
  ToolAnswer Call(const std::string& tool, const std::string& args = "{}") {
    return CallAt("/mcp/message", tool, args);
  }

  ToolAnswer CallAt(const std::string& path, const std::string& tool, const std::string& args,
                    const std::string& session = "") {
    HttpResponse r = Http(port, "POST", path, ToolCall(tool, args), Headers(session));
    return ReadToolAnswer(tool, r.status, r.body);
  }

  // The JSON-RPC request of a tools/call.
  static std::string ToolCall(const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
           "}}";
  }

  // A tools/call answer of `status` with `raw` body, decoded.
  static ToolAnswer ReadToolAnswer(const std::string& tool, int status, const std::string& raw) {
    ToolAnswer out;
    out.status = status;
    out.raw = raw;
    std::string body = raw;
    // A streamed answer: the JSON of its one "data:" line.
    if (size_t at = body.find("data: "); at != std::string::npos && body.front() != '{') {
      body = body.substr(at + 6, body.find('\n', at) - at - 6);
    }
    auto parsed = base::json::Parse(body);
    if (!parsed) {
      ADD_FAILURE() << tool << ": " << status << " " << raw;
      return out;
    }
    const base::json::Value* result = parsed->Find("result");
    if (!result) {
      ADD_FAILURE() << tool << ": " << raw;
      return out;
    }
    const base::json::Value* is_error = result->Find("isError");
    out.is_error = is_error && is_error->as_bool();
    out.text = result->Find("content")->items()[0].Find("text")->as_string();
    auto v = base::json::Parse(out.text);
    if (v) out.value = *v;
    return out;
  }

  // The arguments of a jail.watch call.
  static std::string WatchArgs(const std::string& cursor, int wait_ms) {
    return R"({"cursor":")" + cursor + R"(","waitMs":)" + std::to_string(wait_ms) + "}";
  }

  // The cursor once the feed is quiet (the agent's start comes in its own
  // time), from `cursor` on, asking with `watch` (the arguments of a
  // jail.watch call in, its answer out).
  static std::string SettleWatch(const std::function<ToolAnswer(const std::string& args)>& watch,
                                 std::string cursor = "") {
    for (int i = 0; i < 100; ++i) {
      ToolAnswer a = watch(WatchArgs(cursor, i == 0 ? 0 : 300));
      if (a.is_error || a.value.Find("cursor") == nullptr) continue;
      std::string next = a.value.Find("cursor")->as_string();
      if (a.value.Find("events")->items().empty() && !a.value.Find("resync")->as_bool() && next == cursor) {
        return cursor;
      }
      cursor = next;
    }
    ADD_FAILURE() << "the feed did not settle";
    return cursor;
  }

  // Runs jailsim over this agent's host; its standard output.
  std::string Jailsim(std::vector<std::string> args, bool expect_ok = true) {
    base::Command cmd;
    cmd.path = JailsimBinary();
    cmd.args = {"--dir", sim};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.merge_output = true;
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::ProcessResult r = base::RunProcess(cmd);
    if (expect_ok) {
      EXPECT_TRUE(r.error.ok()) << "jailsim " << base::json::Write(base::json::Value::StringArray(args)) << ": "
                                << r.error.message() << " " << r.output;
    }
    return r.output;
  }

  std::string Show() { return Jailsim({"show"}); }
};

}  // namespace tarnwick::e2e
