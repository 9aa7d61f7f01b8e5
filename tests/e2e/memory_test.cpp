// The agent's resident memory after a burst: once the burst ends, what the
// burst took goes back to the system, and the agent sits within a few MiB
// of where it was idle before.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_harness.h"

namespace tarnwick::e2e {
namespace {

constexpr char kToken[] = "e2e-memory-0123456789";

// One POST of `body` to the legacy message path on a connection of its own;
// whether a 200 came back. Every send and read gives up after 30 s: a
// hundred of these at once on a loaded machine may take a while each.
bool Post(int port, const std::string& body) {
  int fd = DialLoopback(port);
  if (fd < 0) return false;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string req = "POST /mcp/message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nAuthorization: Bearer " +
                    std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = req;
  while (!rest.empty()) {
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  return raw.starts_with("HTTP/1.1 200");
}

// Rounds of many authorised near-limit bodies at once (a ping with a
// 900 KiB parameter): the agent's memory comes back to within a few MiB of
// idle once the burst is answered. A sanitizer's allocator keeps freed
// memory of its own (its quarantine), so the check needs a build without
// one.
TEST(Memory, ABurstOfLargeBodiesIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside";
#endif
  ScratchAgent a("memory");
  a.Start(kToken, R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":"off"}})");
  ASSERT_GT(a.port, 0) << a.process->Log();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                           std::string(900 * 1024, 'x') + "\"}}";
  ASSERT_TRUE(Post(a.port, body));
  // Idle once the agent has settled: its memory stays within a little for a
  // second (the returner looks twice a second), at most 10 s.
  size_t idle = ResidentKiB(a.process->pid());
  for (int i = 0, steady = 0; i < 100 && steady < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = ResidentKiB(a.process->pid());
    steady = (now + 256 >= idle && now <= idle + 256) ? steady + 1 : 0;
    idle = now;
  }
  ASSERT_GT(idle, 0u);

  constexpr int kRounds = 3;
  constexpr int kClients = 100;
  constexpr size_t kSlackKiB = 8 * 1024;
  size_t peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] { answered += Post(a.port, body) ? 1 : 0; });
    }
    for (auto& t : clients) t.join();
    peak = std::max(peak, ResidentKiB(a.process->pid()));
    ASSERT_EQ(answered.load(), kClients) << "round " << round;
  }
  // Given back once the burst's threads have ended (the engine keeps an
  // idle thread for 10 s); on a loaded machine that may take longer.
  size_t after = 0;
  for (int i = 0; i < 450; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentKiB(a.process->pid());
    if (after < idle + kSlackKiB) break;
  }
  EXPECT_LT(after, idle + kSlackKiB) << "idle " << idle << " KiB, peak " << peak << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace tarnwick::e2e
