// A stop or restart of the agent while a call runs: the call completes, and
// its answer reaches the client, on both transports, over HTTP/1.1 and
// HTTP/2 alike; a long-poll that waits is answered at once. A control plane that restarts the agent learns of a jail
// that now exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "audit/trail_verifier.h"
#include "e2e/h2_client.h"
#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

// jail.create of `name` whose start command waits until the file `gate`
// exists (the simulation runs it on the host).
std::string SlowCreate(JailAgent& a, const std::string& name, const std::string& gate) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"jail.create","arguments":{"name":")" +
         name + R"(","root":")" + a.Root(name) + R"(","execStart":["/bin/sh","-c","while [ ! -e ')" + gate +
         R"(' ]; do sleep 0.05; done"]}}})";
}

// Waits until the simulated host runs the jail `name` (its start command
// is then under way); bounded.
bool Runs(JailAgent& a, const std::string& name) {
  for (int i = 0; i < 250; ++i) {
    if (a.Show().find(" " + name) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Once the start command runs: `sig`, and only once the agent is
// shutting down, the start command may end.
bool SignalWhileTheCallRuns(JailAgent& a, const std::string& gate, int sig = SIGTERM) {
  bool up = Runs(a, "web01");
  a.proc->Signal(sig);
  bool signalled = a.proc->WaitForLog("agentsvc: signal, shutting down");
  WriteText(gate, "");
  return up && signalled;
}

struct Case {
  std::string path;
  bool h2;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.path << (c.h2 ? " over HTTP/2" : " over HTTP/1.1"); }

class Shutdown : public ::testing::TestWithParam<Case> {};

// Starts the agent, serving TLS (and so HTTP/2) when the case asks for it.
bool StartFor(JailAgent& a, const Case& c) {
  if (c.h2) {
    auto [cert, key] = MakeSelfSignedPair(a.dir);
    a.env["TARNWICK_TLS_CERT"] = cert;
    a.env["TARNWICK_TLS_KEY"] = key;
  }
  return a.Start();
}

TEST_P(Shutdown, TheAnswerOfACallRunningAtSigtermReachesItsClient) {
  const Case& c = GetParam();
  JailAgent a;
  ASSERT_TRUE(StartFor(a, c)) << a.proc->Log();
  const std::string gate = a.dir + "/gate";
  std::string body;
  if (c.h2) {
    H2Client conn(a.port, kJailToken);
    ASSERT_TRUE(conn.ok());
    std::map<std::string, std::string> session;
    if (c.path == "/mcp") {
      int32_t init = conn.Submit("POST", "/mcp", kInitialize);
      ASSERT_TRUE(conn.WaitAll({init}));
      session["mcp-session-id"] = conn.answer(init).headers.at("mcp-session-id");
    }
    int32_t id = conn.Submit("POST", c.path, SlowCreate(a, "web01", gate), session);
    ASSERT_TRUE(conn.Send());
    ASSERT_TRUE(SignalWhileTheCallRuns(a, gate)) << a.proc->Log();
    ASSERT_TRUE(conn.WaitAll({id}, std::chrono::seconds(20))) << a.proc->Log();
    EXPECT_EQ(conn.answer(id).status, 200);
    body = conn.answer(id).body;
  } else {
    std::string session;
    if (c.path == "/mcp") {
      HttpResponse init = Http(a.port, "POST", "/mcp", kInitialize, JailAgent::Headers());
      session = init.headers["mcp-session-id"];
      ASSERT_FALSE(session.empty()) << init.body;
    }
    HttpResponse answer;
    std::thread call(
        [&] { answer = Http(a.port, "POST", c.path, SlowCreate(a, "web01", gate), JailAgent::Headers(session)); });
    bool ok = SignalWhileTheCallRuns(a, gate);
    call.join();
    ASSERT_TRUE(ok) << a.proc->Log();
    EXPECT_EQ(answer.status, 200) << a.proc->Log();
    body = answer.body;
  }
  EXPECT_THAT(body, HasSubstr(R"(\"name\":\"web01\")"));
  EXPECT_THAT(body, HasSubstr("jailId"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("isError")));
  int status = a.proc->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << a.proc->Log();
  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, 1u);
}

// A jail.watch waiting at SIGTERM (deferred, holding no thread) is answered
// at once with what it has then, the cursor and no events, as a client that
// half-closes is, before its connection closes and the agent exits.
TEST_P(Shutdown, AWatchWaitingAtSigtermIsAnsweredAtOnce) {
  const Case& c = GetParam();
  JailAgent a;
  ASSERT_TRUE(StartFor(a, c)) << a.proc->Log();
  std::unique_ptr<H2Client> conn;
  std::map<std::string, std::string> h2_session;
  std::string session;
  if (c.h2) {
    conn = std::make_unique<H2Client>(a.port, kJailToken);
    ASSERT_TRUE(conn->ok());
    if (c.path == "/mcp") {
      int32_t init = conn->Submit("POST", "/mcp", kInitialize);
      ASSERT_TRUE(conn->WaitAll({init}));
      h2_session["mcp-session-id"] = session = conn->answer(init).headers.at("mcp-session-id");
    }
  } else if (c.path == "/mcp") {
    session = Http(a.port, "POST", "/mcp", kInitialize, JailAgent::Headers()).headers["mcp-session-id"];
  }
  ASSERT_FALSE(c.path == "/mcp" && session.empty());
  auto watch = [&](const std::string& args) {
    std::string call = JailAgent::ToolCall("jail.watch", args);
    if (!c.h2) {
      HttpResponse r = Http(a.port, "POST", c.path, call, JailAgent::Headers(session));
      return JailAgent::ReadToolAnswer("jail.watch", r.status, r.body);
    }
    int32_t id = conn->Submit("POST", c.path, call, h2_session);
    if (!conn->WaitAll({id}, std::chrono::seconds(10))) return ToolAnswer{};
    return JailAgent::ReadToolAnswer("jail.watch", conn->answer(id).status, conn->answer(id).body);
  };
  const std::string cursor = JailAgent::SettleWatch(watch);

  // Far longer than the test waits for its answer.
  const std::string waiting = JailAgent::WatchArgs(cursor, 120000);
  ToolAnswer answer;
  std::thread call;
  if (c.h2) {
    int32_t id = conn->Submit("POST", c.path, JailAgent::ToolCall("jail.watch", waiting), h2_session);
    ASSERT_TRUE(conn->Send());
    // The call reaches its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.proc->Signal(SIGTERM);
    ASSERT_TRUE(conn->WaitAll({id}, std::chrono::seconds(10))) << a.proc->Log();
    answer = JailAgent::ReadToolAnswer("jail.watch", conn->answer(id).status, conn->answer(id).body);
  } else {
    call = std::thread([&] { answer = watch(waiting); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.proc->Signal(SIGTERM);
    call.join();
  }
  EXPECT_EQ(answer.status, 200) << a.proc->Log();
  EXPECT_FALSE(answer.is_error) << answer.raw;
  ASSERT_NE(answer.value.Find("cursor"), nullptr) << answer.raw;
  EXPECT_EQ(answer.value.Find("cursor")->as_string(), cursor);
  EXPECT_TRUE(answer.value.Find("events")->items().empty()) << answer.raw;
  int status = a.proc->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << a.proc->Log();
  EXPECT_EQ(audit::testutil::VerifyTrail(a.trail).problem, "");
}

// A hang-up (a closed terminal, kill -HUP) is a stop with the drain, as
// SIGTERM is: the call running then is answered and audited, and the agent
// exits 0. The largest drain accepted still waits for it.
TEST(ShutdownSignals, SighupStopsAsSigtermDoes) {
  JailAgent a;
  a.env["TARNWICK_SHUTDOWN_DRAIN_MS"] = "4611686018427";
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  const std::string gate = a.dir + "/gate";
  HttpResponse answer;
  std::thread call([&] {
    answer = Http(a.port, "POST", "/mcp/message", SlowCreate(a, "web01", gate), JailAgent::Headers());
  });
  bool ok = SignalWhileTheCallRuns(a, gate, SIGHUP);
  call.join();
  ASSERT_TRUE(ok) << a.proc->Log();
  EXPECT_EQ(answer.status, 200) << a.proc->Log();
  EXPECT_THAT(answer.body, HasSubstr("jailId"));
  int status = a.proc->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << a.proc->Log();
  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Shutdown,
                         ::testing::Values(Case{"/mcp/message", false}, Case{"/mcp", false},
                                           Case{"/mcp/message", true}, Case{"/mcp", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.h2 ? "Http2" : "Http11") +
                                  (info.param.path == "/mcp" ? "Streamable" : "EventStream");
                         });

}  // namespace
}  // namespace tarnwick::e2e
