// The agent as a process: start-up failures and their log lines, the
// configuration rules, the five agent tools over both transports, the audit
// trail across a restart and against tampering, and signal handling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/trail_verifier.h"
#include "base/json.h"
#include "e2e/agent_harness.h"
#include "testutil/wait.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "e2e-token-0123456789";

struct Agent {
  std::string dir = TempDir("agent");
  std::string trail = dir + "/audit/audit.jsonl";
  std::map<std::string, std::string> env = {{"TARNWICK_DEV_TOKEN", kToken}, {"JAILSIM_DIR", dir + "/sim"}};

  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void Config(const std::string& mcp_extra = "") {
    WriteText(dir + "/config.json", R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":")" +
                                        trail + "\"" + mcp_extra + "}}");
  }
  std::unique_ptr<AgentProcess> Start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"-config", dir + "/config.json"};
    return std::make_unique<AgentProcess>(args, env);
  }
};

std::map<std::string, std::string> auth(const std::string& session = "") {
  std::map<std::string, std::string> h = {{"Authorization", std::string("Bearer ") + kToken},
                                          {"Content-Type", "application/json"},
                                          {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) h["Mcp-Session-Id"] = session;
  return h;
}

// Opens a streamable session and returns its id.
std::string initialize(int port) {
  HttpResponse r = Http(port, "POST", "/mcp",
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})",
                        auth());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("Jail workflow: jail.list"));
  return r.headers["mcp-session-id"];
}

// The decoded JSON of a tool's single text item.
base::json::Value CallTool(int port, const std::string& session, const std::string& name,
                           const std::string& args = "{}") {
  HttpResponse r = Http(port, "POST", "/mcp",
                        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name +
                            R"(","arguments":)" + args + "}}",
                        auth(session));
  EXPECT_EQ(r.status, 200) << r.body;
  auto answer = base::json::Parse(r.body);
  if (!answer) {
    ADD_FAILURE() << r.body;
    return {};
  }
  const base::json::Value* content = answer->Find("result")->Find("content");
  auto text = base::json::Parse(content->items()[0].Find("text")->as_string());
  return text ? *text : base::json::Value();
}

TEST(AgentProcess, VersionAndFlags) {
  AgentProcess version({"--version"}, {});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Log(), "0.2.20261004.4\n");

  AgentProcess bad({"-bogus"}, {});
  int status = bad.Wait();
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(bad.Log(), HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(bad.Log(), HasSubstr("path to JSON config"));

  AgentProcess missing({"-config"}, {});
  EXPECT_EQ(WEXITSTATUS(missing.Wait()), 2);
  EXPECT_THAT(missing.Log(), HasSubstr("flag needs an argument: -config"));

  // A request for help is no error: the usage text, both flags with their
  // help texts, and status 0 before anything starts.
  for (const char* help : {"-h", "--help"}) {
    AgentProcess p({help}, {});
    int st = p.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << help;
    EXPECT_THAT(p.Log(), HasSubstr("path to JSON config")) << help;
    EXPECT_THAT(p.Log(), HasSubstr("print the version and exit")) << help;
  }
}

TEST(AgentProcess, StartupFailuresExitOneAndWriteNothing) {
  struct Case {
    std::string name, config;
    std::map<std::string, std::string> env;
    std::string message;
  };
  Agent a;
  std::vector<Case> cases = {
      {"no token", "{}", {}, "auth.token / auth.tokenFile / TARNWICK_AGENT_TOKEN required"},
      {"broken config", "{\"mcp\":", {{"TARNWICK_DEV_TOKEN", kToken}}, ""},
      {"relative trail", R"({"mcp":{"auditTrail":"audit.jsonl"}})", {{"TARNWICK_DEV_TOKEN", kToken}},
       "mcp.auditTrail \"audit.jsonl\" is neither an absolute path nor a way of saying off"},
      {"half TLS", "{}", {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_TLS_KEY", "/nonexistent"}},
       "TARNWICK_TLS_CERT and TARNWICK_TLS_KEY must be set together"},
      {"blank token file", R"({"auth":{"tokenFile":")" + a.dir + R"(/blank"}})", {{"TARNWICK_DEV_TOKEN", kToken}},
       "auth: empty token"},
      {"off loopback", R"({"mcp":{"listen":"0.0.0.0:0","auditTrail":"off"}})", {{"TARNWICK_DEV_TOKEN", kToken}},
       "mcp: refusing to listen on 0.0.0.0:0 without TLS."},
      // Every environment setting is judged at start, not when it is used.
      {"drain not in milliseconds", "{}", {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_SHUTDOWN_DRAIN_MS", "30s"}},
       "TARNWICK_SHUTDOWN_DRAIN_MS \"30s\" is not a whole number of milliseconds"},
      {"negative drain", "{}", {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_SHUTDOWN_DRAIN_MS", "-5"}},
       "TARNWICK_SHUTDOWN_DRAIN_MS \"-5\" is not a whole number of milliseconds"},
      // A drain the clock cannot add to its reading would be no drain at all.
      {"drain past the clock", "{}",
       {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_SHUTDOWN_DRAIN_MS", "9223372036854775807"}},
       "TARNWICK_SHUTDOWN_DRAIN_MS \"9223372036854775807\" is longer than the agent's clock can count; the largest "
       "accepted is 4611686018427"},
      {"drain past 64 bits", "{}",
       {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_SHUTDOWN_DRAIN_MS", "99999999999999999999"}},
       "the largest accepted is 4611686018427"},
      // A setting that is wrong is named, and nothing listens.
      {"missing token file", R"({"auth":{"tokenFile":")" + a.dir + R"(/absent"}})", {},
       "auth.tokenFile: open " + a.dir + "/absent: no such file or directory"},
      {"certificate without key",
       R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off","tlsCert":")" + a.dir + R"(/cert.pem"}})",
       {{"TARNWICK_DEV_TOKEN", kToken}}, "mcp: mcp.tlsCert is set without mcp.tlsKey"},
      {"key without certificate",
       R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off","tlsKey":")" + a.dir + R"(/key.pem"}})",
       {{"TARNWICK_DEV_TOKEN", kToken}}, "mcp: mcp.tlsKey is set without mcp.tlsCert"},
      // A port past 16 bits would bind another one; refused before
      // anything listens.
      {"port past 65535", R"({"mcp":{"listen":"127.0.0.1:65537","auditTrail":"off"}})",
       {{"TARNWICK_DEV_TOKEN", kToken}},
       R"(mcp.listen "127.0.0.1:65537": port "65537" is not a number from 0 to 65535)"},
      {"no port", R"({"mcp":{"listen":"127.0.0.1","auditTrail":"off"}})", {{"TARNWICK_DEV_TOKEN", kToken}},
       R"(mcp.listen "127.0.0.1": address 127.0.0.1: missing port in address)"},
      // A TLS file that cannot be read is named by the setting that
      // named it.
      {"missing certificate",
       R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off","tlsCert":")" + a.dir + R"(/absent.pem","tlsKey":")" +
           a.dir + R"(/key.pem"}})",
       {{"TARNWICK_DEV_TOKEN", kToken}}, "mcp.tlsCert: open " + a.dir + "/absent.pem: no such file or directory"},
      {"missing certificate from the environment", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off"}})",
       {{"TARNWICK_DEV_TOKEN", kToken},
        {"TARNWICK_TLS_CERT", a.dir + "/cert.pem"},
        {"TARNWICK_TLS_KEY", a.dir + "/absent.pem"}},
       "TARNWICK_TLS_KEY: open " + a.dir + "/absent.pem: no such file or directory"},
      // The definition store's directory is judged before anything starts.
      {"data directory a file", "{}", {{"TARNWICK_DEV_TOKEN", kToken}, {"TARNWICK_JAIL_DATA", a.dir + "/blank"}},
       "TARNWICK_JAIL_DATA \"" + a.dir + "/blank\" is not a directory"},
      // Never a prompt for the passphrase (there is no terminal here; under
      // one the agent would wait on it with its port open).
      {"encrypted key", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off"}})",
       {{"TARNWICK_DEV_TOKEN", kToken},
        {"TARNWICK_TLS_CERT", a.dir + "/cert.pem"},
        {"TARNWICK_TLS_KEY", a.dir + "/key.pem"}},
       "TARNWICK_TLS_KEY: tls: load key " + a.dir +
           "/key.pem: the key is encrypted (protected by a passphrase), which is not supported"},
  };
  WriteText(a.dir + "/blank", "   \n");
  MakeSelfSignedPair(a.dir, "a passphrase");
  for (const Case& c : cases) {
    WriteText(a.dir + "/config.json", c.config);
    auto env = c.env;
    env["JAILSIM_DIR"] = a.dir + "/sim";
    AgentProcess p({"-config", a.dir + "/config.json"}, env);
    int status = p.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << "\n" << p.Log();
    EXPECT_THAT(p.Log(), HasSubstr(c.message)) << c.name;
    EXPECT_THAT(p.Log(), Not(HasSubstr("mcp: listening"))) << c.name;
    // The fatal line is the bare error after the date and time.
    EXPECT_THAT(p.Log(), ::testing::ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ")) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(a.trail));
}

TEST(AgentProcess, ServesAgentToolsAndAuditsEveryCall) {
  Agent a;
  a.Config();
  auto agent = a.Start();
  int port = agent->Port();
  ASSERT_GT(port, 0) << agent->Log();
  std::string log = agent->Log();
  EXPECT_THAT(log, HasSubstr("agentsvc: using DevToken (not for production)"));
  EXPECT_THAT(log, HasSubstr("agentsvc: audit trail " + a.trail + " (full arguments for [])"));
  EXPECT_THAT(log, HasSubstr("agentsvc: systemId=e2e-host agentId=e2e-host/jail/"));

  EXPECT_EQ(Http(port, "GET", "/healthz", "").body, R"({"status":"ok"})");
  // A refusal names the scheme (RFC 6750), on both transports; its body
  // is the same as ever.
  for (const char* path : {"/mcp", "/mcp/message"}) {
    HttpResponse refused = Http(port, "POST", path, "{}");
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.headers["www-authenticate"], "Bearer") << path;
    EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n") << path;
  }

  std::string session = initialize(port);
  ASSERT_FALSE(session.empty());
  HttpResponse list = Http(port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", auth(session));
  for (const char* tool : {"agent.ping", "agent.health", "agent.heartbeat", "agent.identity", "agent.register"}) {
    EXPECT_THAT(list.body, HasSubstr(std::string("\"name\":\"") + tool + "\"")) << tool;
  }

  base::json::Value ping = CallTool(port, session, "agent.ping", R"({"unknown":1})");
  EXPECT_TRUE(ping.Find("pong")->as_bool());
  EXPECT_EQ(ping.Find("hostId")->as_string(), "e2e-host");
  EXPECT_EQ(ping.Find("mcpStreamPath")->as_string(), "/mcp");

  base::json::Value health = CallTool(port, session, "agent.health");
  EXPECT_EQ(health.Find("status")->as_string(), "ok");
  EXPECT_EQ(health.Find("version")->as_string(), "0.2.20261004.4");
  EXPECT_EQ(health.Find("details")->members().size(), 5u);

  base::json::Value identity = CallTool(port, session, "agent.identity");
  EXPECT_EQ(identity.Find("systemId")->as_string(), "e2e-host");
  EXPECT_EQ(identity.Find("capabilities")->items().size(), 9u);

  EXPECT_EQ(CallTool(port, session, "agent.register").Find("identity")->Find("protocolVersion")->as_string(), "1");

  // The older transport answers in the POST body as well.
  HttpResponse legacy = Http(port, "POST", "/mcp/message",
                             R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"agent.ping"}})",
                             auth());
  EXPECT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_THAT(legacy.body, HasSubstr("pong"));

  agent->Signal(SIGTERM);
  int status = agent->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("agentsvc: signal, shutting down agentId=e2e-host/jail/"));

  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  ASSERT_EQ(check.entries, 5u);
  EXPECT_EQ(check.parsed[0].action, "agent.ping");

  // A restart continues the chain.
  auto again = a.Start();
  int port2 = again->Port();
  ASSERT_GT(port2, 0) << again->Log();
  CallTool(port2, initialize(port2), "agent.ping");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
  check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, 6u);

  // The operator's check of the same chain.
  AgentProcess verify({"-verify-trail", a.trail}, {});
  EXPECT_EQ(verify.Wait(), 0) << verify.Log();
  EXPECT_EQ(verify.Log(), a.trail + ": 6 entries, chain intact; last entryHash " + check.parsed.back().entry_hash +
                              "\n");
}

// One agent.ping with the argument name `key` on a connection of its own,
// which may fail (the agent may be gone): whether a successful answer came
// back. Every read gives up after 5 s.
bool AnsweredPing(int port, const std::string& session, const std::string& key) {
  int fd = DialLoopback(port);
  if (fd < 0) return false;
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"agent.ping","arguments":{")" +
                     key + R"(":1}}})";
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : auth(session)) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  std::string raw;
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return raw.starts_with("HTTP/1.1 200") && raw.find("pong") != std::string::npos;
}

// Killed amid a burst of audited calls from many clients at once (which
// share the trail's flushes), the agent has lost no entry of a call it
// answered: each answered call's argument name is in the trail, the trail
// ends in a whole entry with its chain intact, and the next start takes it.
TEST(AgentProcess, KilledUnderLoadLosesNoAnsweredCall) {
  Agent a;
  a.Config();
  auto agent = a.Start();
  int port = agent->Port();
  ASSERT_GT(port, 0) << agent->Log();
  std::string session = initialize(port);
  ASSERT_FALSE(session.empty());

  constexpr int kClients = 16;
  std::atomic<bool> killed{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> keys;  // argument names of the answered calls
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !killed.load(); ++i) {
        std::string key = "k" + std::to_string(c) + "_" + std::to_string(i);
        if (!AnsweredPing(port, session, key)) continue;
        std::lock_guard lock(mu);
        keys.push_back(key);
        ++answered;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered.load() < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  agent->Signal(SIGKILL);
  killed = true;
  for (auto& t : clients) t.join();
  agent->Wait();
  ASSERT_GE(answered.load(), 300) << "the calls were not answered in time";

  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_GE(check.entries, keys.size());
  std::string trail = ReadText(a.trail);
  size_t missing = 0;
  for (const std::string& key : keys) missing += trail.find("\"" + key + "\"") == std::string::npos ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << keys.size() << " answered calls";

  auto again = a.Start();
  EXPECT_GT(again->Port(), 0) << again->Log();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

TEST(AgentProcess, TamperedTrailStopsStartup) {
  Agent a;
  a.Config();
  {
    auto agent = a.Start();
    int port = agent->Port();
    ASSERT_GT(port, 0) << agent->Log();
    std::string session = initialize(port);
    CallTool(port, session, "agent.ping");
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->Wait(), 0);
  }
  std::string content = ReadText(a.trail);
  size_t at = content.find("agent.ping");
  ASSERT_NE(at, std::string::npos);
  content.replace(at, 10, "agent.pong");
  WriteText(a.trail, content);
  std::string before = ReadText(a.trail);

  auto agent = a.Start();
  int status = agent->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("audit trail " + a.trail + ": "));
  EXPECT_THAT(agent->Log(), HasSubstr("(set mcp.auditTrail to \"off\" to run without one)"));
  EXPECT_EQ(ReadText(a.trail), before);

  AgentProcess verify({"-verify-trail", a.trail}, {});
  EXPECT_EQ(WEXITSTATUS(verify.Wait()), 1);
  EXPECT_EQ(verify.Log(), a.trail + ": line 1: entryHash does not match the entry; the entries before it (0) hold\n");
}

// A last line cut short (a crash part-way through a write) stops the start
// with the message the README quotes; taking that line away, as the README
// says, lets the agent start and chain on.
TEST(AgentProcess, ACutShortLastLineStopsTheStartUntilItIsTakenAway) {
  Agent a;
  a.Config();
  {
    auto agent = a.Start();
    int port = agent->Port();
    ASSERT_GT(port, 0) << agent->Log();
    CallTool(port, initialize(port), "agent.ping");
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->Wait(), 0);
  }
  const std::string whole = ReadText(a.trail);
  WriteText(a.trail, whole + whole.substr(0, 50));

  auto agent = a.Start();
  EXPECT_EQ(WEXITSTATUS(agent->Wait()), 1) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("audit trail " + a.trail + ": audit: last entry in " + a.trail +
                                      " is unreadable: unexpected end of JSON input (set mcp.auditTrail to \"off\" "
                                      "to run without one)"));
  AgentProcess verify({"-verify-trail", a.trail}, {});
  EXPECT_EQ(WEXITSTATUS(verify.Wait()), 1);
  EXPECT_THAT(verify.Log(), HasSubstr(a.trail + ": line 2: cut short (an entry without its line feed)"));
  EXPECT_THAT(verify.Log(), HasSubstr("; the entries before it (1) hold\n"));

  WriteText(a.trail, whole);  // the cut line taken away
  agent = a.Start();
  int port = agent->Port();
  ASSERT_GT(port, 0) << agent->Log();
  CallTool(port, initialize(port), "agent.ping");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(audit::testutil::VerifyTrail(a.trail).problem, "");
  EXPECT_EQ(audit::testutil::VerifyTrail(a.trail).entries, 2u);
}

TEST(AgentProcess, SecondSignalKills) {
  Agent a;
  a.Config();
  auto agent = a.Start();
  ASSERT_GT(agent->Port(), 0) << agent->Log();
  // Two different signals are both pending at once, so the second reaches
  // the watcher while shutdown is still under way.
  agent->Signal(SIGINT);
  agent->Signal(SIGTERM);
  int status = agent->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("agentsvc: second signal, terminating immediately"));
}

TEST(AgentProcess, DisabledStreamableTransportIsNotAdvertised) {
  Agent a;
  WriteText(a.dir + "/config.json", R"({"mcp":{"listen":"127.0.0.1:0","path":"/mcp","auditTrail":" DISABLED "}})");
  auto agent = a.Start();
  int port = agent->Port();
  ASSERT_GT(port, 0) << agent->Log();
  EXPECT_THAT(agent->Log(), HasSubstr("agentsvc: WARNING auditing is DISABLED by configuration"));
  EXPECT_THAT(agent->Log(), HasSubstr("streamable HTTP is DISABLED"));
  HttpResponse r = Http(port, "POST", "/mcp/message",
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agent.identity"}})", auth());
  EXPECT_THAT(r.body, Not(HasSubstr("mcpStreamPath")));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet)
// within `limit`.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                         (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'))) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A test program killed part-way (a crash, a sanitizer report, CTest's
// time-out) runs no destructor: the agent it started must end with it, not
// linger holding its port, files and trail lock.
TEST(AgentProcess, EndsWithTheTestProgramThatStartedIt) {
  Agent a;
  a.Config();
  int pids[2];
  ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Stands for the test program: starts an agent, then dies at once.
    close(pids[0]);
    auto agent = a.Start();
    pid_t agent_pid = agent->Port() > 0 ? agent->pid() : -1;
    (void)!write(pids[1], &agent_pid, sizeof agent_pid);
    raise(SIGKILL);
  }
  close(pids[1]);
  pid_t agent_pid = -1;
  pollfd p{pids[0], POLLIN, 0};
  if (poll(&p, 1, 30000) == 1) (void)!read(pids[0], &agent_pid, sizeof agent_pid);
  close(pids[0]);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(program, &status, std::chrono::seconds(30)));
  ASSERT_GT(agent_pid, 0) << "the agent did not come up";
  bool ended = EndsWithin(agent_pid, std::chrono::seconds(5));
  if (!ended) kill(agent_pid, SIGKILL);
  EXPECT_TRUE(ended) << "agent " << agent_pid << " still running after the program that started it died";
}

}  // namespace
}  // namespace tarnwick::e2e
