// A burst of audited tool calls over keep-alive connections, HTTP/1.1 and
// HTTP/2 at once on many connections: every call is answered and audited,
// and afterwards every connection still answers its next request. With the
// trail on, each call runs on a thread of its own and its connection (or,
// on HTTP/2, its answer) is handed back to an I/O thread; a hand-off lost
// there leaves a connection unanswered for good.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audit/trail_verifier.h"
#include "base/file.h"
#include "e2e/agent_harness.h"
#include "e2e/h2_client.h"
#include "testutil/wait.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "e2e-token-0123456789";
// Each answer, and each wait for one, is bounded by this.
constexpr auto kAnswerBound = std::chrono::seconds(5);

std::string PingCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}})";
}

// The agent with an audit trail, plain or behind TLS.
struct Agent : ScratchAgent {
  std::string trail = dir + "/audit/audit.jsonl";

  explicit Agent(bool tls) : ScratchAgent("burst") {
    std::map<std::string, std::string> env;
    if (tls) {
      auto [cert, key] = MakeSelfSignedPair(dir);
      env["TARNWICK_TLS_CERT"] = cert;
      env["TARNWICK_TLS_KEY"] = key;
    }
    Start(kToken, R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail + "\"}}", env);
  }
};

// One HTTP/1.1 keep-alive connection; every wait is bounded.
class H1Conn {
 public:
  explicit H1Conn(int port) : fd_(DialLoopback(port)) {}
  bool ok() const { return fd_.valid(); }

  // Sends one request and reads its whole answer; the status and body, or
  // status 0 when no whole answer came within the bound.
  std::pair<int, std::string> Call(const std::string& request) {
    if (!Send(request)) return {0, "send failed"};
    const auto deadline = Clock::now() + kAnswerBound;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return {0, "no answer head: " + in_};
    }
    std::string head = in_.substr(0, head_end);
    int status = std::atoi(head.substr(9, 3).c_str());
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return {0, "no Content-Length: " + head};
    size_t length = std::stoul(head.substr(at + 18));
    while (in_.size() < head_end + 4 + length) {
      if (!Fill(deadline)) return {0, "body cut short: " + in_};
    }
    std::string body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return {status, body};
  }

 private:
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buf[16384];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  base::UniqueFd fd_;
  std::string in_;
};

// Records the first failure of any thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    if (first_.empty()) first_ = what;
    ++count_;
  }
  std::string Report() {
    std::lock_guard lock(mu_);
    return count_ == 0 ? "" : std::to_string(count_) + " failures, the first: " + first_;
  }

 private:
  std::mutex mu_;
  std::string first_;
  int count_ = 0;
};

TEST(KeepAliveBurst, EveryHttp11ConnectionAnswersItsNextRequestAfterABurstOfAuditedCalls) {
  Agent a(false);
  ASSERT_GT(a.port, 0) << a.process->Log();
  constexpr int kConns = 16;
  constexpr int kCalls = 40;
  std::vector<std::unique_ptr<H1Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<H1Conn>(a.port));
    ASSERT_TRUE(conns.back()->ok()) << "connection " << i;
  }
  const std::string post_head = "POST /mcp/message HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                std::string(kToken) +
                                "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  Failures failures;
  std::atomic<int> answered{0};
  testutil::RunThreads(
      kConns,
      [&](int c) {
        for (int k = 0; k < kCalls; ++k) {
          std::string body = PingCall(c * kCalls + k);
          auto [status, answer] =
              conns[c]->Call(post_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          if (status != 200 || answer.find("pong") == std::string::npos) {
            return failures.Add("connection " + std::to_string(c) + ", call " + std::to_string(k) +
                                ": status " + std::to_string(status) + ": " + answer);
          }
          ++answered;
        }
      },
      std::chrono::seconds(120));
  EXPECT_EQ(failures.Report(), "");
  EXPECT_EQ(answered.load(), kConns * kCalls);

  // The second request on every connection, all at once.
  testutil::RunThreads(
      kConns,
      [&](int c) {
        auto [status, answer] = conns[c]->Call("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        if (status != 200) failures.Add("connection " + std::to_string(c) + ": /healthz after the burst: " + answer);
      },
      std::chrono::seconds(30));
  EXPECT_EQ(failures.Report(), "");

  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, static_cast<size_t>(kConns * kCalls));
}

TEST(KeepAliveBurst, EveryHttp2ConnectionAnswersItsNextRequestAfterABurstOfAuditedCalls) {
  Agent a(true);
  ASSERT_GT(a.port, 0) << a.process->Log();
  constexpr int kConns = 4;
  constexpr int kRounds = 8;
  constexpr int kStreams = 25;  // at once on each connection
  Failures failures;
  std::atomic<int> answered{0};
  // Each thread owns its connection for the whole test: the burst, then
  // its second request once every connection's burst is over.
  std::mutex mu;
  std::condition_variable cv;
  int bursts_left = kConns;
  testutil::RunThreads(
      kConns,
      [&](int c) {
        // Every thread arrives once, whatever happened to its burst.
        auto burst_over = [&] {
          std::unique_lock lock(mu);
          --bursts_left;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return bursts_left == 0; });
        };
        H2Client conn(a.port, kToken);
        if (!conn.ok()) {
          failures.Add("connection " + std::to_string(c) + ": no HTTP/2 over TLS");
          return burst_over();
        }
        for (int r = 0; r < kRounds; ++r) {
          std::vector<int32_t> ids;
          for (int s = 0; s < kStreams; ++s) {
            ids.push_back(conn.Submit("POST", "/mcp/message", PingCall((c * kRounds + r) * kStreams + s)));
          }
          if (!conn.WaitAll(ids)) {
            failures.Add("connection " + std::to_string(c) + ", round " + std::to_string(r) +
                         ": not every answer within 5 s");
            break;
          }
          for (int32_t id : ids) {
            const auto& got = conn.answer(id);
            if (got.status != 200 || got.body.find("pong") == std::string::npos) {
              failures.Add("connection " + std::to_string(c) + ": status " + std::to_string(got.status) + ": " +
                           got.body);
            } else {
              ++answered;
            }
          }
        }
        burst_over();
        int32_t health = conn.Submit("GET", "/healthz", "");
        if (!conn.WaitAll({health}) || conn.answer(health).status != 200) {
          failures.Add("connection " + std::to_string(c) + ": /healthz after the burst not answered within 5 s");
        }
      },
      std::chrono::seconds(120));
  EXPECT_EQ(failures.Report(), "");
  EXPECT_EQ(answered.load(), kConns * kRounds * kStreams);

  auto check = audit::testutil::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, static_cast<size_t>(kConns * kRounds * kStreams));
}

}  // namespace
}  // namespace tarnwick::e2e
