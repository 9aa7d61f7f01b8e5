// The web console over raw sockets: the HTTP engine serving the broker's
// handler on loopback, a client written here byte by byte, and fake shells
// whose other end the test holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "console/broker.h"
#include "console/fixture.h"
#include "console/web.h"
#include "console/ws.h"
#include "http/server.h"

namespace tarnwick::console {
namespace {

using testutil::ClosedWithin;
using testutil::ReadUntil;
using testutil::SendAll;

constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// A frame as the server wrote it, with its raw header.
struct WireFrame {
  std::string header;
  uint8_t opcode = 0;
  std::string payload;
};

// A raw WebSocket client: every read waits at most a few seconds.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  int fd() const { return fd_.get(); }

  // Sends a request for `target` and returns the answer's head and body as
  // far as they came (the whole of a plain answer, the head of a 101).
  std::string Request(const std::string& method, const std::string& target, bool with_key = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_key)
      req += std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") + kKey + "\r\n";
    req += "Sec-WebSocket-Version: 13\r\n\r\n";
    SendAll(fd(), req);
    ReadUntil(fd(), buf_, "\r\n\r\n");
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return buf_;
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (head.starts_with("HTTP/1.1 101")) return head;
    // A plain answer: its body by Content-Length.
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos && method != "HEAD") {
      size_t n = std::stoul(head.substr(cl + 16));
      while (buf_.size() < n && Fill()) {
      }
      head += buf_.substr(0, n);
      buf_.erase(0, std::min(n, buf_.size()));
    }
    return head;
  }

  void Send(uint8_t opcode, const std::string& payload, bool masked = true) {
    SendAll(fd(), Encode(static_cast<uint8_t>(0x80 | opcode), payload, masked));
  }

  // A client frame whose first byte (FIN, the reserved bits, the opcode) is
  // `b0`, the length in its smallest form.
  static std::string Encode(uint8_t b0, const std::string& payload, bool masked = true) {
    std::string out;
    out += static_cast<char>(b0);
    uint64_t n = payload.size();
    char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (n < 126) {
      out += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(mask_bit | 126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(mask_bit | 127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
    }
    const char key[4] = {'\x12', '\x9a', '\x00', '\x7f'};
    if (masked) out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
  }

  // The next server frame, or nothing when the connection ends or the wait
  // runs out first.
  std::optional<WireFrame> Next() {
    if (!Want(2)) return std::nullopt;
    auto b1 = static_cast<unsigned char>(buf_[1]);
    size_t hl = 2 + (b1 == 126 ? 2 : b1 == 127 ? 8 : 0);
    if (!Want(hl)) return std::nullopt;
    uint64_t n = b1 & 0x7F;
    if (hl > 2) {
      n = 0;
      for (size_t i = 2; i < hl; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[i]);
    }
    if (!Want(hl + n)) return std::nullopt;
    WireFrame f{buf_.substr(0, hl), static_cast<uint8_t>(buf_[0] & 0x0F), buf_.substr(hl, n)};
    buf_.erase(0, hl + n);
    return f;
  }

  // Whether the server closed the connection with nothing more sent.
  bool EndsWithNothingMore() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    struct pollfd p {fd(), POLLIN, 0};
    if (::poll(&p, 1, testutil::kWaitMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd(), tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool Want(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  base::UniqueFd fd_;
  std::string buf_;
};

class WebTest : public ::testing::Test {
 protected:
  WebTest() {
    BrokerHooks hooks;
    hooks.start_thread = [this](std::function<void()> body) {
      if (fail_threads_) throw std::system_error(EAGAIN, std::generic_category(), "thread start");
      return std::thread(std::move(body));
    };
    broker_ = std::make_unique<Broker>(
        run_.dir(), [](const JailRef&) { return true; }, [this] { return now_.load(); }, base::RandomBytes,
        testutil::HostFiles(), hooks);
    http::ServerOptions opts;
    opts.handler = broker_->Handler();
    opts.now = base::SystemTime().wall;
    opts.steady = base::SystemTime().steady;
    server_ = std::make_unique<http::Server>(std::move(opts));
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = static_cast<uint16_t>(std::stoi(server_->BoundAddress().substr(10)));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~WebTest() override {
    (void)server_->Close();
    serving_.join();
    server_.reset();
    broker_.reset();
  }

  // A fresh ticket path for the jail's console.
  std::string Ticket() {
    base::Result<std::string> sock = broker_->Ensure("web", {5, "web"}, shells_.shell());
    EXPECT_TRUE(sock.ok());
    base::Result<std::string> p = broker_->Web(*sock, now_.load());
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : "";
  }

  // An upgraded client and the test's end of its shell.
  std::pair<std::unique_ptr<Client>, base::UniqueFd> Open() {
    auto c = std::make_unique<Client>(port_);
    std::string head = c->Request("GET", Ticket());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    return {std::move(c), shells_.Next()};
  }

  std::atomic<bool> fail_threads_{false};
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::now()};
  testutil::RunDir run_;
  testutil::FakeShells shells_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(WebTest, TheUpgradeAnswer) {
  Client c(port_);
  std::string head = c.Request("GET", Ticket());
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(shells_.Next());
}

TEST_F(WebTest, TicketPathsHaveFortyThreeUrlSafeCharacters) {
  std::string path = Ticket();
  ASSERT_TRUE(path.starts_with("/console/"));
  EXPECT_EQ(path.size(), 9u + 43u);
  EXPECT_EQ(path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
            std::string::npos);
  EXPECT_EQ(broker_->Web(run_.root() + "/web.console", now_.load()).error().message(),
            "that console is not on this host");
  EXPECT_EQ(broker_->Web(run_.dir() + "/other.console", now_.load()).error().message(),
            "that console is not on this host");
}

TEST_F(WebTest, RefusalsThatLeaveTheTicketUsable) {
  std::string path = Ticket();
  struct Case {
    const char* method;
    bool key;
    const char* answer;
  } cases[] = {
      {"HEAD", true, "HTTP/1.1 404 "},
      {"POST", true, "HTTP/1.1 404 "},
      {"GET", false, "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Client client(port_);
    std::string answer = client.Request(c.method, path, c.key);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    if (std::string(c.method) == "GET") {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nno Sec-WebSocket-Key\n")) << answer;
    } else if (std::string(c.method) == "POST") {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nno such console\n")) << answer;
    }
  }
  Client c(port_);
  EXPECT_TRUE(c.Request("GET", path).starts_with("HTTP/1.1 101 ")) << "still usable";
}

TEST_F(WebTest, ATicketOpensOnceAndOnlyWithinItsMinute) {
  std::string path = Ticket();
  {
    Client c(port_);
    EXPECT_TRUE(c.Request("GET", path).starts_with("HTTP/1.1 101 "));
  }
  Client again(port_);
  std::string answer = again.Request("GET", path);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  EXPECT_TRUE(answer.ends_with("no such console\n")) << answer;

  auto issued = now_.load();
  std::string late = Ticket();
  now_ = issued + std::chrono::seconds(59);
  std::string in_time = Ticket();
  now_ = now_.load() + std::chrono::seconds(1);  // 60 s after `late` was issued
  Client c1(port_);
  EXPECT_TRUE(c1.Request("GET", late).starts_with("HTTP/1.1 404 "));
  now_ = issued;  // the expired ticket was removed by that look-up
  Client c2(port_);
  EXPECT_TRUE(c2.Request("GET", late).starts_with("HTTP/1.1 404 "));
  now_ = issued + std::chrono::seconds(118);
  Client c3(port_);
  EXPECT_TRUE(c3.Request("GET", in_time).starts_with("HTTP/1.1 101 "));
}

TEST_F(WebTest, MalformedTicketsAreRefused) {
  std::string good = Ticket().substr(9);
  for (std::string t : std::vector<std::string>{good.substr(0, 15), good.substr(0, 42) + "=", good.substr(0, 42) + "+",
                                                good + "/x", "", std::string(129, 'a')}) {
    SCOPED_TRACE(t);
    Client c(port_);
    std::string answer = c.Request("GET", "/console/" + t);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  }
  Client c(port_);
  EXPECT_TRUE(c.Request("GET", "/console/" + good).starts_with("HTTP/1.1 101 ")) << "untouched by the refusals";
}

TEST_F(WebTest, AConsoleNobodyServesAnswers502) {
  ASSERT_TRUE(broker_->Ensure("web", {5, "web"}, shells_.shell()).ok());
  // A socket file in the run directory that nothing listens on.
  std::string dead = run_.dir() + "/gone.console";
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  base::Result<std::string> path = broker_->Web(dead, now_.load());
  ASSERT_TRUE(path.ok());
  Client c(port_);
  std::string answer = c.Request("GET", *path);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
  EXPECT_TRUE(answer.ends_with("the console is not open\n")) << answer;
}

TEST_F(WebTest, TextAndBinaryFramesReachTheShellAsRawBytes) {
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  c->Send(kOpText, "ls\n", true);
  c->Send(kOpText, "ls\n", false);
  c->Send(kOpBinary, std::string(70000, 'b'), true);
  std::string got;
  EXPECT_TRUE(ReadUntil(shell.get(), got, std::string(70000, 'b')));
  EXPECT_EQ(got, "ls\nls\n" + std::string(70000, 'b'));
}

TEST_F(WebTest, PingsAreAnsweredWithTheirPayload) {
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  c->Send(kOpPing, "hello");
  std::optional<WireFrame> pong = c->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header, "\x8a\x05");
  EXPECT_EQ(pong->payload, "hello");
  std::string big(125, 'p');  // the most a control frame may carry
  c->Send(kOpPing, big);
  pong = c->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header, "\x8a\x7d");
  EXPECT_EQ(pong->payload, big);
  // A pong from the client is ignored.
  c->Send(kOpPong, "x");
  c->Send(kOpText, "after\n");
  std::string got;
  EXPECT_TRUE(ReadUntil(shell.get(), got, "after\n"));
  EXPECT_EQ(got, "after\n");
}

TEST_F(WebTest, ShellOutputArrivesInFramesOfAtMost32768Bytes) {
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  std::string out(100000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&, fd = shell.get()] { SendAll(fd, out); });
  std::string got;
  size_t frames = 0;
  while (got.size() < out.size()) {
    std::optional<WireFrame> f = c->Next();
    if (!f) break;
    EXPECT_EQ(f->opcode, kOpBinary);
    EXPECT_EQ(static_cast<unsigned char>(f->header[0]), 0x82u) << "FIN, never masked";
    EXPECT_LE(f->payload.size(), 32768u);
    got += f->payload;
    ++frames;
  }
  writer.join();
  EXPECT_TRUE(got == out);
  EXPECT_GE(frames, 4u);
}

// The close handshake: a close frame is answered with a close frame that
// echoes its code (none when it had none), then the connection and the
// shell end.
TEST_F(WebTest, ACloseFrameIsAnsweredInKindAndEndsSessionAndShell) {
  struct Case {
    const char* trace;
    std::string payload;  // of the client's close
    std::string header, answer;
  } cases[] = {
      {"normal closure", "\x03\xe8", "\x88\x02", "\x03\xe8"},
      {"going away with a reason", "\x03\xe9" "bye", "\x88\x02", "\x03\xe9"},
      {"no status", "", std::string("\x88\x00", 2), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.trace);
    auto [c, shell] = Open();
    ASSERT_TRUE(shell);
    c->Send(kOpClose, k.payload);
    std::optional<WireFrame> close = c->Next();
    ASSERT_TRUE(close) << "no close frame in answer";
    EXPECT_EQ(close->header, k.header);
    EXPECT_EQ(close->payload, k.answer);
    EXPECT_TRUE(c->EndsWithNothingMore());
    EXPECT_TRUE(ClosedWithin(shell.get()));
  }
}

// What reaches `fd` until its peer closes it, or nothing when it stays open
// past the wait.
std::optional<std::string> ReadToEnd(int fd) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testutil::kWaitMs);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    struct pollfd p {fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(WebTest, FramesTheProtocolForbidsCloseWithTheirCodeAndEndTheShell) {
  const std::string kProtocolError = "\x03\xea", kInvalidData = "\x03\xef";  // 1002, 1007
  const std::string text_start = Client::Encode(0x01, "ab");
  struct Case {
    const char* trace;
    std::string wire;
    std::string code;
    std::string shell_gets;  // of the frames before the bad one
  } cases[] = {
      {"RSV1 set", Client::Encode(0xC1, "ls\n"), kProtocolError, ""},
      {"reserved opcode", Client::Encode(0x83, "ls\n"), kProtocolError, ""},
      {"reserved control opcode", Client::Encode(0x8B, ""), kProtocolError, ""},
      {"continuation with no start", Client::Encode(0x80, "ls\n"), kProtocolError, ""},
      {"a new message inside a fragmented one", text_start + Client::Encode(0x81, "cd"), kProtocolError, "ab"},
      {"fragmented ping", Client::Encode(0x09, "p"), kProtocolError, ""},
      {"ping of 126 bytes", Client::Encode(0x89, std::string(126, 'p')), kProtocolError, ""},
      {"close of one byte", Client::Encode(0x88, "\x0f"), kProtocolError, ""},
      {"close code 1005", Client::Encode(0x88, "\x03\xed"), kProtocolError, ""},
      {"text not UTF-8", Client::Encode(0x81, "ls\xff\n", false), kInvalidData, ""},
      {"fragments whose join is not UTF-8", Client::Encode(0x01, "a\xe2") + Client::Encode(0x80, "(\n"),
       kInvalidData, "a\xe2"},
      {"close reason not UTF-8", Client::Encode(0x88, "\x03\xe8\xc0\xaf"), kInvalidData, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.trace);
    auto [c, shell] = Open();
    ASSERT_TRUE(shell);
    // A good frame after the bad one must not reach the shell.
    SendAll(c->fd(), k.wire + Client::Encode(0x81, "after\n"));
    std::optional<WireFrame> close = c->Next();
    EXPECT_TRUE(close) << "no close frame";
    if (close) {
      EXPECT_EQ(close->header, "\x88\x02");
      EXPECT_EQ(close->payload, k.code);
      EXPECT_TRUE(c->EndsWithNothingMore());
    }
    std::optional<std::string> got = ReadToEnd(shell.get());
    EXPECT_TRUE(got) << "the shell's connection stayed open";
    if (got) {
      EXPECT_EQ(*got, k.shell_gets);
    }
  }
}

// A client connection that keeps every frame written to it. Its Close,
// which the session calls right after its last frame, first hands the
// shell more output and waits until the pump has read it and had time to
// pass it on: a frame written after the close frame shows here.
class RecordingConn final : public http::HijackedConn {
 public:
  RecordingConn(std::string incoming, int shell, int shell_peer)
      : incoming_(std::move(incoming)), shell_(shell), shell_peer_(shell_peer) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, incoming_.size());
    std::memcpy(buf, incoming_.data(), n);
    incoming_.erase(0, n);
    return n;
  }
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::FromErrno(EPIPE);
    frames_.emplace_back(data);
    return {};
  }
  void Close() override {
    SendAll(shell_peer_, "output after the end\n");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(testutil::kWaitMs);
    int unread = 1;
    while ((::ioctl(shell_, FIONREAD, &unread) != 0 || unread > 0) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::string incoming_;
  int shell_, shell_peer_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> frames_;
};

// No shell output follows the close frame that ends a session, however
// late it comes before the connection closes.
TEST(ProxyConsole, NothingFollowsTheCloseFrame) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd shell(pair[0]), peer(pair[1]);
  RecordingConn client(Client::Encode(0xC1, "ls\n"), shell.get(), peer.get());
  detail::ProxyConsole(client, shell.get(), "test", [](std::function<void()> body) -> base::Result<std::thread> {
    return std::thread(std::move(body));
  });
  std::vector<std::string> frames = client.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), std::string("\x88\x02\x03\xea")) << frames.size() << " frames";
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(WebTest, AFrameOverTheLimitEndsTheSession) {
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  std::string header = "\x82\xff";
  uint64_t n = kMaxPayload + 1;
  for (int i = 7; i >= 0; --i) header += static_cast<char>(n >> (8 * i));
  header += "abcd";
  SendAll(c->fd(), header);
  EXPECT_TRUE(c->EndsWithNothingMore());
  EXPECT_TRUE(ClosedWithin(shell.get()));
}

TEST_F(WebTest, TheShellEndingClosesTheWebSocketAtOnce) {
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  SendAll(shell.get(), "logout\r\n");
  shell.reset();
  std::optional<WireFrame> out = c->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload, "logout\r\n");
  std::optional<WireFrame> close = c->Next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->payload, "\x03\xe8");
  EXPECT_TRUE(c->EndsWithNothingMore());
}

TEST_F(WebTest, AThreadThatCannotStartEndsOnlyThatSession) {
  std::string ticket = Ticket();
  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  auto said = [&](std::string_view what) {
    std::lock_guard lock(mu);
    for (const std::string& line : logged) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  };
  fail_threads_ = true;
  {
    Client c(port_);
    std::string head = c.Request("GET", ticket);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_TRUE(testutil::ClosedWithin(c.fd()));
  }
  // The session's own line, from the console and not from the HTTP engine
  // finding an exception in its handler.
  const std::string line = " console: " + run_.path("web") + ": connection closed: cannot start a thread: thread start";
  bool found = false;
  for (int waited = 0; waited < testutil::kWaitMs && !(found = said(line)); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
  // The broker accepted the same connection and could not start its thread
  // either; had threads come back first, it would have started a shell for
  // that dead connection, which the next session would take for its own.
  const std::string broker_line = " console: jail web: connection closed: cannot start a thread: thread start";
  found = false;
  for (int waited = 0; waited < testutil::kWaitMs && !(found = said(broker_line)); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(said("http:"));
  fail_threads_ = false;
  base::SetLogSink({});
  // The console keeps serving.
  auto [c, shell] = Open();
  ASSERT_TRUE(shell);
  c->Send(kOpText, "ls\n", true);
  std::string got;
  EXPECT_TRUE(ReadUntil(shell.get(), got, "ls\n"));
}

}  // namespace
}  // namespace tarnwick::console
