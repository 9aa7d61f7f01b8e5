// "jail.watch" of the real agent on both transports' POST paths: waiting
// calls hold no thread of the agent's each, one event answers every one of
// them with it, and a client that half-closes while it waits is answered at
// once.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

// The process's "Threads:" from /proc; -1 when it cannot be read.
long Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// A tool call posted on a connection of its own ("Connection: close"),
// its answer left for the test to read; -1 when it cannot connect.
int PostCall(int port, const std::string& path, const std::string& session, const std::string& tool,
             const std::string& args) {
  int fd = DialLoopback(port);
  if (fd < 0) return fd;
  std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + tool +
                     R"(","arguments":)" + args + "}}";
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : JailAgent::Headers(session)) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

int PostWatch(int port, const std::string& path, const std::string& session, const std::string& args) {
  return PostCall(port, path, session, "jail.watch", args);
}

// What arrives on `fd` until the agent closes it, or its receive limit
// (5 s) passes.
std::string ReadToEnd(int fd) {
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  return raw;
}

class JailWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start()) << (agent_.proc ? agent_.proc->Log() : "");
    HttpResponse init = Http(agent_.port, "POST", "/mcp",
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                             R"("2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})",
                             JailAgent::Headers());
    session_ = init.headers["mcp-session-id"];
    ASSERT_FALSE(session_.empty()) << init.body;
  }

  // The cursor once the feed is quiet.
  std::string Settle(std::string cursor) {
    return JailAgent::SettleWatch([this](const std::string& args) { return agent_.Call("jail.watch", args); },
                                  std::move(cursor));
  }

  // The two POST paths, with what names the session on each.
  struct Path {
    std::string path;
    std::string session;
  };
  std::vector<Path> Paths() const { return {{"/mcp", session_}, {"/mcp/message", ""}}; }

  JailAgent agent_;
  std::string session_;
};

TEST_F(JailWatch, WaitingCallsHoldNoThreadAndOneEventAnswersEach) {
  std::string cursor = Settle("");
  constexpr int kCalls = 100;
  int round = 0;
  for (const Path& p : Paths()) {
    SCOPED_TRACE(p.path);
    const long idle = Threads(agent_.proc->pid());
    std::vector<int> fds;
    for (int i = 0; i < kCalls; ++i) {
      fds.push_back(PostWatch(agent_.port, p.path, p.session, JailAgent::WatchArgs(cursor, 20000)));
      ASSERT_GE(fds.back(), 0);
    }
    // All at once: a call starts its wait where it arrived, on either
    // path, so not even their arrival takes a thread each.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(Threads(agent_.proc->pid()), idle + 16) << "idle " << idle;
    std::string name = "w" + std::to_string(round++);
    agent_.Jailsim({"create", name, agent_.Root(name)});
    for (int fd : fds) {
      std::string answer = ReadToEnd(fd);
      close(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find(R"(\"kind\":\"created\")"), std::string::npos) << answer;
    }
    cursor = Settle(cursor);
  }
}

// A client that ends its sending side while it waits is answered at once
// (the cursor, no events), on either path, and the connection then closes.
TEST_F(JailWatch, AClientThatHalfClosesIsAnsweredAtOnce) {
  const std::string cursor = Settle("");
  for (const Path& p : Paths()) {
    SCOPED_TRACE(p.path);
    int fd = PostWatch(agent_.port, p.path, p.session, JailAgent::WatchArgs(cursor, 20000));
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::shutdown(fd, SHUT_WR);
    // Within the socket's 5 s receive limit, long before the 20 s wait.
    std::string answer = ReadToEnd(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"(\"cursor\":\")" + cursor + R"(\",\"events\":[])"), std::string::npos) << answer;
  }
}

// Short calls whose answers wait for their audit entries, arriving all at
// once on either path: none holds a thread while the trail's disk works.
using AtArrival = JailWatch;
TEST_F(AtArrival, AuditedShortCallsAddNoThread) {
  constexpr int kCalls = 100;
  for (const Path& p : Paths()) {
    SCOPED_TRACE(p.path);
    const long idle = Threads(agent_.proc->pid());
    std::vector<int> fds;
    for (int i = 0; i < kCalls; ++i) {
      fds.push_back(PostCall(agent_.port, p.path, p.session, "agent.ping", "{}"));
      ASSERT_GE(fds.back(), 0);
    }
    for (int fd : fds) {
      std::string answer = ReadToEnd(fd);
      close(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
    }
    // Threads a call was handed to stay cached a while after it: none came.
    EXPECT_LT(Threads(agent_.proc->pid()), idle + 16) << "idle " << idle;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
