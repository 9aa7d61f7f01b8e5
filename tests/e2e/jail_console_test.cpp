// The web console of the real agent: "jail.console.attach" on a running jail
// of its simulated host, then the link it answers opened as a WebSocket
// without a bearer token, a command typed into the jail's shell and its
// output read back. The agent runs in a private host, so its run directory
// is a fixture directory, never the machine's.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

// Reads from `fd` until `out` holds `needle` or a few seconds pass.
bool ReadUntil(int fd, std::string& out, const std::string& needle) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The WebSocket upgrade of the console behind `link`.
std::string UpgradeRequest(const std::string& link) {
  return "GET " + link +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

class JailConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = a_.dir + "/fixture";
    std::filesystem::create_directories(fixture_ + "/var/run/tarnwick-jail");
    ::chmod((fixture_ + "/var/run/tarnwick-jail").c_str(), 0700);
    WriteText(a_.dir + "/config.json",
              R"({"hostId":"e2e-host","mcp":{"listen":"127.0.0.1:0","auditTrail":")" + a_.trail + "\"}}");
    a_.proc = std::make_unique<AgentProcess>(std::vector<std::string>{"-config", a_.dir + "/config.json"}, a_.env,
                                             fixture_);
    a_.port = a_.proc->Port();
    ASSERT_GT(a_.port, 0) << a_.proc->Log();
  }

  JailAgent a_;
  std::string fixture_;
};

TEST_F(JailConsole, ALinkOpensAShellInTheJail) {
  std::string root = a_.Root("web01");
  a_.Jailsim({"create", "web01", root});
  ToolAnswer attach = a_.Call("jail.console.attach", R"({"id":"web01"})");
  ASSERT_FALSE(attach.is_error) << attach.raw;
  std::string path = attach.value.Find("path")->as_string();
  EXPECT_THAT(path, ::testing::MatchesRegex("/console/[A-Za-z0-9_-]{43}"));
  std::string run = fixture_ + "/var/run/tarnwick-jail";
  EXPECT_TRUE(std::filesystem::is_socket(run + "/web01.console"));
  EXPECT_TRUE(std::filesystem::is_regular_file(run + "/web01.console.pid"));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No Authorization: the ticket is the credential.
  const std::string req = UpgradeRequest(path);
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, got, "\r\n\r\n")) << got;
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
  // One masked text frame; the output frames are read as raw bytes, which
  // hold the terminal's text between their short headers.
  std::string cmd = "echo E2E$((6*7)) $(pwd) $(stty size)\n";
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | cmd.size());
  const char key[4] = {'\x5a', '\x01', '\x7f', '\x33'};
  frame.append(key, 4);
  for (size_t i = 0; i < cmd.size(); ++i) frame += static_cast<char>(cmd[i] ^ key[i % 4]);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // The terminal has a size: full-screen programs need one.
  EXPECT_TRUE(ReadUntil(fd, got, "E2E42 " + root + " 24 80")) << got;
  close(fd);

  // The link was for one use.
  HttpResponse again = Http(a_.port, "GET", path, "", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no such console\n");
}

// The numbers open in process `pid`.
std::set<int> OpenNumbers(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.insert(std::atoi(it->path().filename().c_str()));
  }
  return out;
}

// Open descriptors of process `pid`.
size_t OpenDescriptors(pid_t pid) { return OpenNumbers(pid).size(); }

// Consoles opened one after another under a low descriptor limit stay below
// the descriptors the agent keeps for its own work: the one that would
// reach into them is refused with a clear answer, before its one-time link
// is used, so the same link opens the console once another has closed; and
// the lifecycle tools and the watcher still get theirs.
TEST_F(JailConsole, ConsolesLeaveTheAgentItsReservedDescriptors) {
  std::string root = a_.Root("web01");
  a_.Jailsim({"create", "web01", root});
  const pid_t pid = a_.proc->pid();
  const size_t limit = OpenDescriptors(pid) + 100;
  const size_t ceiling = limit - std::min<size_t>(256, limit / 4);
  rlimit lim{limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  // Asks for the console behind `link` on a connection of its own: the
  // connection and the answer's head.
  auto open_console = [&](const std::string& link, std::string& got) {
    int fd = DialLoopback(a_.port);
    if (fd < 0) return fd;
    const std::string req = UpgradeRequest(link);
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) || !ReadUntil(fd, got, "\r\n\r\n")) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> open;
  std::string refused;
  std::string refused_link;
  for (int i = 0; i < 60 && refused.empty(); ++i) {
    ToolAnswer attach = a_.Call("jail.console.attach", R"({"id":"web01"})");
    const base::json::Value* link = attach.value.Find("path");
    ASSERT_TRUE(!attach.is_error && link != nullptr) << attach.raw;
    std::string got;
    int fd = open_console(link->as_string(), got);
    ASSERT_GE(fd, 0) << got;
    if (!got.starts_with("HTTP/1.1 101 ")) {
      refused_link = link->as_string();
      (void)ReadUntil(fd, got, "\n\0");  // the rest of the refusal, to its close
      refused = got;
      close(fd);
      break;
    }
    open.push_back(fd);
    // The shell's prompt: every descriptor of this console is open.
    ASSERT_TRUE(ReadUntil(fd, got, "# ")) << got;
  }
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused, ::testing::HasSubstr("too many consoles are open; close one and try again\n"));
  EXPECT_GT(open.size(), 2u);
  EXPECT_LE(OpenDescriptors(pid), ceiling) << "limit " << limit;

  // The refused link stays good: once consoles close, it opens.
  ASSERT_GE(open.size(), 3u);
  const size_t before = OpenDescriptors(pid);
  for (int k = 0; k < 3; ++k) {
    close(open.back());
    open.pop_back();
  }
  for (int i = 0; i < 250 && OpenDescriptors(pid) + 8 > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string again;
  int retried = open_console(refused_link, again);
  ASSERT_GE(retried, 0) << again;
  EXPECT_THAT(again, ::testing::StartsWith("HTTP/1.1 101 "));
  if (again.starts_with("HTTP/1.1 101 ")) {
    EXPECT_TRUE(ReadUntil(retried, again, "# ")) << again;
  }
  open.push_back(retried);

  // The agent's own work still finds descriptors.
  std::string root2 = a_.Root("db01");
  ToolAnswer created = a_.Call("jail.create", R"({"name":"db01","root":")" + root2 + R"("})");
  EXPECT_FALSE(created.is_error) << created.raw;
  ToolAnswer stopped = a_.Call("jail.stop", R"({"id":"db01"})");
  EXPECT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_THAT(a_.proc->Log(), ::testing::Not(::testing::HasSubstr("jail watching stopped")));
  for (int fd : open) close(fd);
}

// The soft descriptor limit whose ceiling (the limit less its reserve) is
// `ceiling`, or 0.
rlim_t LimitForCeiling(size_t ceiling) {
  for (rlim_t limit = ceiling; limit < 4 * ceiling + 1024; ++limit) {
    if (limit - std::min<rlim_t>(256, limit / 4) == ceiling) return limit;
  }
  return 0;
}

// A console takes several descriptors at once: with room below the ceiling
// for only a few (fewer than a console takes), it is refused before its
// link is used, and the link opens the console once there is room again.
TEST_F(JailConsole, AConsoleIsRefusedUnlessAllItsDescriptorsFitBelowTheCeiling) {
  std::string root = a_.Root("web01");
  a_.Jailsim({"create", "web01", root});
  const pid_t pid = a_.proc->pid();
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0) << std::strerror(errno);
  ToolAnswer attach = a_.Call("jail.console.attach", R"({"id":"web01"})");
  const base::json::Value* link = attach.value.Find("path");
  ASSERT_TRUE(!attach.is_error && link != nullptr) << attach.raw;
  // The connection first. Whether the agent takes it before the limit
  // drops or after (then below the ceiling, leaving three), a pipe fits and
  // a console does not.
  int fd = DialLoopback(a_.port);
  ASSERT_GE(fd, 0);
  // Room for four.
  std::set<int> open = OpenNumbers(pid);
  int ceiling = 0;
  for (int free_below = 0; free_below < 4; ++ceiling) {
    if (!open.count(ceiling)) ++free_below;
  }
  rlimit low{LimitForCeiling(static_cast<size_t>(ceiling)), saved.rlim_max};
  ASSERT_GT(low.rlim_cur, 0u);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  const std::string req = UpgradeRequest(link->as_string());
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, got, "\r\n\r\n")) << got;
  close(fd);
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 503 ")) << "ceiling " << ceiling;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0) << std::strerror(errno);

  // The link was not used up by the refusal.
  fd = DialLoopback(a_.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  got.clear();
  EXPECT_TRUE(ReadUntil(fd, got, "\r\n\r\n")) << got;
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 "));
  if (got.starts_with("HTTP/1.1 101 ")) {
    EXPECT_TRUE(ReadUntil(fd, got, "# ")) << got;
  }
  close(fd);
}

TEST_F(JailConsole, AJailThatDoesNotRunHasNoConsole) {
  ToolAnswer attach = a_.Call("jail.console.attach", R"({"id":"db"})");
  EXPECT_TRUE(attach.is_error);
  EXPECT_EQ(attach.error(), "jail.console.attach: no console");
  EXPECT_TRUE(std::filesystem::is_empty(fixture_ + "/var/run/tarnwick-jail"));
}

}  // namespace
}  // namespace tarnwick::e2e
