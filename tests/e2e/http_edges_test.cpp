// The agent's HTTP front door against clients that push its edges: a header
// field too long for the parser, a HEAD of an event stream followed by more
// bytes and a client that leaves, a body over the limit sent whole before
// the answer is read, clients without a token that send large bodies, and
// clients enough to reach the descriptor limit.
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "e2e/agent_harness.h"

namespace tarnwick::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kToken[] = "e2e-token-0123456789";

// The agent without an audit trail; `env` besides.
struct Agent : ScratchAgent {
  explicit Agent(std::map<std::string, std::string> env = {}) : ScratchAgent("http-edges") {
    Start(kToken, R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":"off"}})", std::move(env));
  }
};

// A raw client: every send and receive gives up after 5 s.
class Raw {
 public:
  explicit Raw(int port) : fd_(DialLoopback(port)) {}
  bool ok() const { return fd_.valid(); }
  // Sends all of `data`; false when the connection failed part-way.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `until` has arrived, the peer closes or 5 s pass.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  base::UniqueFd fd_;
};

const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

TEST(HttpEdges, AHeaderFieldTooLongForTheParserGets431AndTheAgentLives) {
  Agent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  for (size_t size : {size_t{65534}, size_t{70000}}) {
    Raw c(a.port);
    ASSERT_TRUE(c.ok());
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(size, 'v') + "\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 431 ")) << size;
  }
  EXPECT_EQ(Http(a.port, "GET", "/healthz", "").status, 200) << a.process->Log();
}

TEST(HttpEdges, AHeadOfAnEventStreamLeavesNothingBehind) {
  Agent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  // More than the 256 sessions the agent holds: each HEAD of the older
  // event stream must end with its head and drop its session, even when
  // the client pipelines more bytes and leaves without reading.
  for (int i = 0; i < 300; ++i) {
    Raw c(a.port);
    ASSERT_TRUE(c.ok());
    c.Send("HEAD /mcp/sse HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i % 2 == 0) {
      EXPECT_THAT(c.ReadUntil("{\"status\":\"ok\"}"), HasSubstr("{\"status\":\"ok\"}")) << i;
    }
  }
  Raw stream(a.port);
  stream.Send("GET /mcp/sse HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  EXPECT_THAT(stream.ReadUntil("event: endpoint"), HasSubstr("event: endpoint"));

  // The streamable transport's stream of a session, by HEAD: it ends, so
  // the session's one stream is free again.
  HttpResponse init = Http(a.port, "POST", "/mcp",
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                           R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})",
                           {{"Authorization", std::string("Bearer ") + kToken},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"}});
  std::string session = init.headers["mcp-session-id"];
  ASSERT_FALSE(session.empty()) << init.body;
  const std::string stream_head = "Host: x\r\n" + kAuth + "Accept: text/event-stream\r\nMcp-Session-Id: " + session +
                                  "\r\nMcp-Protocol-Version: 2025-06-18\r\n\r\n";
  {
    Raw c(a.port);
    c.Send("HEAD /mcp HTTP/1.1\r\n" + stream_head + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("{\"status\":\"ok\"}"), HasSubstr("HTTP/1.1 200 OK"));
  }
  Raw get(a.port);
  get.Send("GET /mcp HTTP/1.1\r\n" + stream_head);
  EXPECT_THAT(get.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 200 OK"));
}

TEST(HttpEdges, ABodyOverTheLimitSentWholeGetsItsAnswer) {
  Agent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  const size_t size = (1 << 20) + 1;
  const std::string piece(64 * 1024, ' ');
  for (int i = 0; i < 10; ++i) {
    Raw c(a.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: x\r\n" + kAuth +
                       "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                       "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    bool sent = true;
    for (size_t done = 0; done < size && sent; done += piece.size()) {
      sent = c.Send(std::string_view(piece).substr(0, std::min(piece.size(), size - done)));
    }
    EXPECT_TRUE(sent) << "try " << i << ": the connection was reset while the body was sent";
    std::string answer = c.ReadUntil("bytes\"");
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413 ")) << "try " << i;
    EXPECT_THAT(answer, HasSubstr("request body exceeds 1048576 bytes")) << "try " << i;
  }
}

// The agent's resident memory while clients pile up on it, in KiB: idle
// once it has answered a few requests (0 when one went unanswered), then
// the highest of the samples taken.
class ResidentWatch {
 public:
  explicit ResidentWatch(const Agent& a) : pid_(a.process->pid()) {
    for (int i = 0; i < 3; ++i) {
      if (Http(a.port, "GET", "/healthz", "").status != 200) return;
    }
    idle_ = Now();
  }
  size_t Now() const { return ResidentKiB(pid_); }
  // Takes a sample; the highest is kept.
  void Sample() { peak_ = std::max(peak_, Now()); }
  size_t idle() const { return idle_; }
  size_t peak() const { return peak_; }
  // How `kib`, measured `when`, stands beside idle, for a failure message.
  std::string Beside(const char* when, size_t kib) const {
    return "idle " + std::to_string(idle_) + " KiB, " + when + " " + std::to_string(kib) + " KiB";
  }

 private:
  pid_t pid_;
  size_t idle_ = 0;
  size_t peak_ = 0;
};

TEST(HttpEdges, ClientsWithoutATokenDoNotMakeTheAgentHoldTheirBodies) {
  Agent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  ResidentWatch rss(a);
  ASSERT_GT(rss.idle(), 0u);
  // Each client declares a body at the limit, sends all of it but the last
  // byte and stalls. Held, they would take about 2 MiB each (400 MiB); the
  // bound leaves room for the sanitizers' own keeping of freed memory.
  constexpr int kClients = 200;
  constexpr size_t kBoundKiB = 64 * 1024;
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1048576\r\n\r\n";
  const std::string body(1048575, ' ');
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Raw>(a.port));
    ASSERT_TRUE(clients.back()->ok()) << i;
    // A refused client may see its connection end before its body is all
    // out: the send is allowed to fail.
    (void)clients.back()->Send(head + body);
    if (i % 20 == 19) rss.Sample();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rss.Sample();
  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t after = rss.Now();
  EXPECT_LT(rss.peak(), rss.idle() + kBoundKiB) << rss.Beside("during", rss.peak());
  EXPECT_LT(after, rss.idle() + kBoundKiB) << rss.Beside("after", after);
  // Still serving, and a client with the token is still heard.
  EXPECT_EQ(Http(a.port, "GET", "/healthz", "").status, 200);
  EXPECT_EQ(Http(a.port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                 {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}})
                .status,
            400);
}

TEST(HttpEdges, ThePathsServedWithoutATokenKeepNoneOfABody) {
  Agent a(MemoryMeasuredEnv());
  ASSERT_GT(a.port, 0) << a.process->Log();
  ResidentWatch rss(a);
  ASSERT_GT(rss.idle(), 0u);
  // Neither path reads a body. Each client declares one at the limit,
  // sends all of it but the last byte and stalls: held, the bodies would
  // take 1 MiB each (300 MiB).
  constexpr int kClients = 150;
  constexpr size_t kBoundKiB = 8 * 1024 + kSanitizerSlackKiB;
  const std::string body(1048575, ' ');
  std::vector<std::unique_ptr<Raw>> clients;
  for (const char* path : {"/healthz", "/console/0123456789abcdef"}) {
    const std::string head = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Raw>(a.port));
      ASSERT_TRUE(clients.back()->ok()) << path << " " << i;
      // The connection ends after the answer: the send may fail part-way.
      (void)clients.back()->Send(head + body);
      if (i % 25 == 24) rss.Sample();
    }
  }
  rss.Sample();
  // Answered without the body, and the connection ends.
  std::string answer = clients.front()->ReadUntil("{\"status\":\"ok\"}");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK")) << answer;
  EXPECT_THAT(answer, HasSubstr("Connection: close")) << answer;
  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after = rss.Now();
  EXPECT_LT(rss.peak(), rss.idle() + kBoundKiB) << rss.Beside("during", rss.peak());
  EXPECT_LT(after, rss.idle() + kBoundKiB) << rss.Beside("after", after);
  EXPECT_EQ(Http(a.port, "GET", "/healthz", "").status, 200);
}

TEST(HttpEdges, AnAdmittedBodyReadAheadIsHeldOnce) {
  Agent a(MemoryMeasuredEnv());
  ASSERT_GT(a.port, 0) << a.process->Log();
  ResidentWatch rss(a);
  ASSERT_GT(rss.idle(), 0u);
  // Clients with the token send all of a body at the limit but its last
  // byte and stall: the agent reads each ahead and holds it, once (1 MiB
  // and what reading costs), not once more in its input buffer.
  constexpr int kClients = 100;
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\n" + kAuth +
                           "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  const std::string body(1048575, ' ');
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Raw>(a.port));
    ASSERT_TRUE(clients.back()->ok()) << i;
    ASSERT_TRUE(clients.back()->Send(head + body)) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t during = rss.Now();
  EXPECT_LT(during, rss.idle() + kClients * 1024 * 3 / 2 + kSanitizerSlackKiB) << rss.Beside("during", during);
  clients.clear();
}

// Open descriptors of process `pid`.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// CPU time process `pid` has used, in clock ticks (user and system).
long CpuTicks(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(HttpEdges, AtTheDescriptorLimitDescriptorsAreKeptForTheAgentAndItWaitsQuietly) {
  Agent a;
  ASSERT_GT(a.port, 0) << a.process->Log();
  Raw kept(a.port);
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(kept.ReadUntil("{\"status\":\"ok\"}"), HasSubstr("{\"status\":\"ok\"}"));
  // The agent has an I/O thread per CPU, as many as this process may use;
  // each may hold one connection on a reserved descriptor while it waits.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const size_t io_threads = static_cast<size_t>(CPU_COUNT(&cpus));
  // A limit a little over what the agent holds now: a quarter of it is
  // kept from connections.
  const pid_t pid = a.process->pid();
  const size_t limit = OpenDescriptors(pid) + std::max<size_t>(120, 8 * io_threads + 32);
  const size_t ceiling = limit - limit / 4;
  rlimit lim{limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<Raw>> clients;
  for (size_t i = 0; i < limit; ++i) {
    clients.push_back(std::make_unique<Raw>(a.port));
    ASSERT_TRUE(clients.back()->ok()) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t open = OpenDescriptors(pid);
  // Taken up to the reserve, and no further.
  EXPECT_GT(open, ceiling - 8) << "limit " << limit << ", open " << open;
  EXPECT_LT(open, ceiling + io_threads + 4) << "limit " << limit << ", open " << open;
  // While clients wait, the listener rests: the agent does not spin.
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = CpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in a second at the limit: " << used;
  // The connection the agent has is served, and once clients go, new ones
  // are taken in again.
  ASSERT_TRUE(kept.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(kept.ReadUntil("{\"status\":\"ok\"}"), HasSubstr("{\"status\":\"ok\"}"));
  clients.clear();
  EXPECT_EQ(Http(a.port, "GET", "/healthz", "").status, 200);
}

}  // namespace
}  // namespace tarnwick::e2e
