// Shell output through the web console against the same output read
// straight from the shell's terminal, in one run:
//   direct: a console shell (system shell starter, simulated jail) runs the
//           command; its terminal master is read until the shell ends;
//   web:    the same through the whole console: the broker's socket, the
//           WebSocket bridge of the HTTP engine on loopback and a client
//           reading binary frames until the close frame.
// The command prints B bytes (default 100 MiB: `head -c B /dev/zero`) and
// exits. Rounds alternate direct and web (default 5 each) so drift in the
// machine's load hits both alike; the figures are each kind's median
// throughput and the median over the rounds of web/direct. The goal is a
// ratio of at least 0.8: the console's copying should cost little beside
// the terminal itself.
//
// Usage: console_bench [-bytes B] [-rounds R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "console/broker.h"
#include "console/shell.h"
#include "console/ws.h"
#include "http/server.h"
#include "linux/files.h"
#include "platform/files.h"
#include "sim/host.h"
#include "sim/state.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "console_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Command(uint64_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero; exit\n"; }

// Bytes the shell printed, from the command to its end; seconds taken.
std::pair<uint64_t, double> Direct(const console::Shell& shell, int jid, uint64_t bytes) {
  base::Result<std::unique_ptr<console::ShellStream>> s = shell(jid);
  if (!s.ok()) Die("shell: " + s.error().message());
  std::vector<char> buf(32768);
  auto start = Clock::now();
  if (base::Error e = (*s)->Write(Command(bytes))) Die("write: " + e.message());
  uint64_t total = 0;
  for (;;) {
    base::Result<size_t> n = (*s)->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*s)->Close();
  return {total, secs};
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) Die("send");
    data.remove_prefix(static_cast<size_t>(put));
  }
}

std::pair<uint64_t, double> Web(console::Broker& broker, const std::string& sock, uint16_t port, uint64_t bytes) {
  base::Result<std::string> path = broker.Web(sock, std::chrono::system_clock::now());
  if (!path.ok()) Die("ticket: " + path.error().message());
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  SendAll(fd.get(), "GET " + *path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The answer's head, byte by byte so no frame byte is taken with it.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (::recv(fd.get(), &c, 1, 0) != 1) Die("upgrade: " + head);
    head += c;
  }
  if (!head.starts_with("HTTP/1.1 101 ")) Die("upgrade: " + head);
  // The client's one frame, masked as a browser sends it.
  std::string cmd = Command(bytes);
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | cmd.size());
  frame += std::string("\0\0\0\0", 4);  // a zero mask leaves the bytes as they are
  frame += cmd;
  auto start = Clock::now();
  SendAll(fd.get(), frame);
  int conn = fd.get();
  console::FrameReader reader([conn](char* buf, size_t n) -> base::Result<size_t> {
    ssize_t got = ::recv(conn, buf, n, 0);
    if (got < 0) return base::Error::FromErrno(errno);
    return static_cast<size_t>(got);
  });
  uint64_t total = 0;
  for (;;) {
    base::Result<console::Frame> f = reader.Next();
    if (!f.ok() || f->opcode == console::kOpClose) break;
    total += f->payload.size();
  }
  return {total, std::chrono::duration<double>(Clock::now() - start).count()};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 100ull << 20;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-bytes") {
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "-rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      Die("usage: console_bench [-bytes B] [-rounds R]");
    }
  }
  if (rounds < 1 || bytes == 0) Die("usage: console_bench [-bytes B] [-rounds R]");

  std::string work = "/tmp/console-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work + "/root");
  {
    sim::Store store(work + "/sim");
    sim::SimTerminals terminals(store);
    int jid = 0;
    base::Error err = store.Update([&](sim::State& s) { jid = s.AddPersistentJail("bench", work + "/root"); });
    if (err) Die(err.message());
    console::Shell shell = console::Login(terminals);
    const std::unique_ptr<platform::Files> files = linux::NewFiles();
    console::Broker broker(work + "/run", [](const console::JailRef&) { return true; }, base::SystemTime().wall,
                           base::RandomBytes, *files);
    base::Result<std::string> sock = broker.Ensure("bench", {jid, "bench"}, shell);
    if (!sock.ok()) Die("ensure: " + sock.error().message());
    http::ServerOptions opts;
    opts.handler = broker.Handler();
    opts.now = base::SystemTime().wall;
    opts.steady = base::SystemTime().steady;
    http::Server server(std::move(opts));
    if (base::Error e = server.Listen("127.0.0.1:0")) Die(e.message());
    std::string addr = server.BoundAddress();
    auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    std::thread serving([&server] { (void)server.Serve(); });

    std::vector<double> direct_rates, web_rates, ratios;
    for (int r = 0; r < rounds; ++r) {
      auto [dn, ds] = Direct(shell, jid, bytes);
      auto [wn, wsecs] = Web(broker, *sock, port, bytes);
      if (dn < bytes || wn < bytes) Die("short output: " + std::to_string(dn) + " / " + std::to_string(wn));
      double d = static_cast<double>(dn) / ds / (1 << 20);
      double w = static_cast<double>(wn) / wsecs / (1 << 20);
      direct_rates.push_back(d);
      web_rates.push_back(w);
      ratios.push_back(w / d);
      std::printf("round %d: direct %.1f MiB/s, web %.1f MiB/s, web/direct %.2f\n", r + 1, d, w, w / d);
    }
    std::printf("output %llu bytes, %d rounds\n", static_cast<unsigned long long>(bytes), rounds);
    std::printf("direct (terminal read)   median %.1f MiB/s\n", Median(direct_rates));
    std::printf("web (WebSocket frames)   median %.1f MiB/s\n", Median(web_rates));
    std::printf("web/direct               median %.2f (goal >= 0.80)\n", Median(ratios));
    (void)server.Close();
    serving.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
