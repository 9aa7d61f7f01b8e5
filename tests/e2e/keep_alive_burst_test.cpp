// A burst of audited tool calls over keep-alive connections, HTTP/1.1 and
// HTTP/2 at once on many connections: every call is answered and audited,
// and afterwards every connection still answers its next request. With the
// trail on, each call runs on a thread of its own and its connection (or,
// on HTTP/2, its answer) is handed back to an I/O thread; a hand-off lost
// there leaves a connection unanswered for good.
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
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
      const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                        "-subj /CN=localhost -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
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

// One HTTP/2 connection over TLS (ALPN "h2"), driven by nghttp2's client
// session; every wait is bounded.
class H2Conn {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    bool done = false;
    std::string request_body;
    size_t sent = 0;
  };

  explicit H2Conn(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char kAlpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    fd_ = DialLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (fd_ < 0 || SSL_connect(ssl_) != 1) return;
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") return;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnClose);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    ok_ = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
  }
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // Opens a stream for the request; its answer lands in answer(id).
  int32_t Submit(const std::string& method, const std::string& path, std::string body) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (method == "POST") {
      fields.insert(fields.end(), {{"authorization", std::string("Bearer ") + kToken},
                                   {"content-type", "application/json"},
                                   {"accept", "application/json, text/event-stream"}});
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto answer = std::make_unique<Answer>();
    answer->request_body = std::move(body);
    nghttp2_data_provider provider{};
    provider.source.ptr = answer.get();
    provider.read_callback = &H2Conn::ReadBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        method == "POST" ? &provider : nullptr, nullptr);
    if (id > 0) answers_[id] = std::move(answer);
    return id;
  }

  // Exchanges frames until every stream in `ids` has its whole answer;
  // false when that takes longer than the bound.
  bool WaitAll(const std::vector<int32_t>& ids) {
    const auto deadline = Clock::now() + kAnswerBound;
    auto all_done = [&] {
      for (int32_t id : ids) {
        if (!answers_.count(id) || !answers_[id]->done) return false;
      }
      return true;
    };
    while (true) {
      if (!Flush()) return false;
      if (all_done()) return true;
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
        return false;
      }
    }
  }

  const Answer& answer(int32_t id) { return *answers_[id]; }

 private:
  bool Flush() {
    const uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      if (SSL_write(ssl_, data, static_cast<int>(n)) != n) return false;
    }
    return n == 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* a = static_cast<Answer*>(source->ptr);
    size_t n = std::min(length, a->request_body.size() - a->sent);
    std::memcpy(buf, a->request_body.data() + a->sent, n);
    a->sent += n;
    if (a->sent == a->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->answers_.find(frame->hd.stream_id);
    if (it != self->answers_.end() && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      it->second->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->answers_.find(id);
    if (it != self->answers_.end()) it->second->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->answers_.find(id);
    if (it != self->answers_.end()) it->second->done = true;
    return 0;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool ok_ = false;
  std::map<int32_t, std::unique_ptr<Answer>> answers_;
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

  auto check = audit::testing::VerifyTrail(a.trail);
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
        H2Conn conn(a.port);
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

  auto check = audit::testing::VerifyTrail(a.trail);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, static_cast<size_t>(kConns * kRounds * kStreams));
}

}  // namespace
}  // namespace tarnwick::e2e
