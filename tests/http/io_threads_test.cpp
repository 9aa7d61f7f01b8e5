// The engine's I/O threads: short requests answered where they arrive,
// connections spread evenly over the threads, refusals answered from the
// head without the body, idle connections that hold no thread, bodies with
// a deadline, and a
// listener that backs off at the descriptor limit and keeps serving.
#include "http/server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/test_util.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using testutil::Dial;
using testutil::ReadFor;
using testutil::ReadResponse;
using testutil::SendAll;
using testutil::TestServer;
using testutil::WaitClosed;

// Entries of a /proc directory of this process.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(IoThreads, ShortRequestsAreAnsweredWhereTheyArrive) {
  std::mutex mu;
  std::vector<std::string> classified;
  ServerOptions o;
  o.is_short = [&](const Request& r, std::string_view body) {
    std::lock_guard lock(mu);
    classified.push_back(r.path + ":" + std::string(body));
    return r.path != "/long";
  };
  o.handler = [](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    if (r.path == "/big") {
      // Far more than a socket takes at once: the loop writes it as the
      // client reads.
      (void)w.Write(std::string(4 << 20, 'b'));
      return;
    }
    auto taken = w.Hijack();
    (void)w.Write(r.path + " " + (body.ok() ? *body : body.error().message()) + " " +
                  (taken.ok() ? "taken" : taken.error().message()));
  };
  TestServer s(o);
  int fd = Dial(s.port());
  // Pipelined, with bodies by length and by chunks.
  SendAll(fd,
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
          "GET /long HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  for (int i = 0; i < 4; ++i) got += ReadResponse(fd);
  EXPECT_NE(got.find("\r\n\r\n/a abc http: Hijack of a request marked short"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n/b de http: Hijack of a request marked short"), std::string::npos) << got;
  // The one not marked short runs on a thread, where Hijack is allowed: the
  // connection is gone with it.
  EXPECT_EQ(got.find("/long"), std::string::npos) << got;
  EXPECT_EQ(got.find("/c "), std::string::npos) << got;
  ::close(fd);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(classified, (std::vector<std::string>{"/a:abc", "/b:de", "/long:"}));
  }

  fd = Dial(s.port());
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the socket fills before the client reads
  std::string both = ReadResponse(fd);
  if (both.find("marked short") == std::string::npos) both += ReadFor(fd, 5000ms, nullptr, "marked short");
  EXPECT_NE(both.find("Transfer-Encoding: chunked"), std::string::npos);
  size_t bs = 0;
  for (char c : both) bs += c == 'b';
  EXPECT_GE(bs, size_t{4} << 20);
  EXPECT_NE(both.find("\r\n\r\n/c "), std::string::npos);
  ::close(fd);
}

// A client that opens many connections in a row finds them spread evenly
// over the I/O threads, not all on the one that happened to be idle when
// it connected: the answers an event gives to all of them at once are then
// written side by side.
TEST(IoThreads, ConnectionsOpenedInARowAreSpreadEvenlyOverTheThreads) {
  // The engine runs one I/O thread per CPU this process may use.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int threads = CPU_COUNT(&cpus);
  if (threads < 2) GTEST_SKIP() << "one I/O thread: nothing to spread over";

  std::mutex mu;
  std::map<std::thread::id, int> ids;  // the I/O threads, numbered as they answer
  ServerOptions o;
  o.is_short = [](const Request&, std::string_view) { return true; };  // answered on the I/O thread
  o.handler = [&](Request&, ResponseWriter& w) {
    int n;
    {
      std::lock_guard lock(mu);
      n = ids.emplace(std::this_thread::get_id(), static_cast<int>(ids.size())).first->second;
    }
    (void)w.Write("thread " + std::to_string(n) + ";");
  };
  TestServer s(o);
  constexpr int kPerThread = 4;
  std::vector<int> fds;
  std::map<std::string, int> served;  // connections per thread, as answered
  for (int i = 0; i < threads * kPerThread; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Kept open: each counts against its thread while the next ones come.
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = ReadResponse(fd);
    size_t at = answer.find("\r\n\r\nthread ");
    ASSERT_NE(at, std::string::npos) << answer;
    ++served[answer.substr(at + 4, answer.find(';', at) - at - 4)];
  }
  EXPECT_EQ(served.size(), static_cast<size_t>(threads));
  for (const auto& [thread, n] : served) EXPECT_EQ(n, kPerThread) << thread;
  for (int fd : fds) ::close(fd);
}

TEST(IoThreads, IdleKeepAliveConnectionsHoldNoThread) {
  std::atomic<int> served{0};
  ServerOptions o;
  o.handler = [&](Request&, ResponseWriter& w) {
    ++served;
    (void)w.Write("ok");
  };
  TestServer s(o);
  int first = Dial(s.port());
  SendAll(first, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadResponse(first);
  const size_t before = CountEntries("/proc/self/task");
  constexpr int kConns = 300;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    // Each has been through a handler on a thread of its own, and is idle
    // since.
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ReadResponse(fd).find("\r\n\r\nok"), std::string::npos);
    fds.push_back(fd);
  }
  const size_t after = CountEntries("/proc/self/task");
  EXPECT_LT(after, before + 32) << "threads before " << before << ", after " << after;
  for (int fd : fds) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadResponse(fd).find("\r\n\r\nok"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(served.load(), 2 * kConns + 1);
  ::close(first);
}

TEST(IoThreads, ABodyThatStopsComingIsCut) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.handler = [&](Request& r, ResponseWriter& w) {
    ++calls;
    (void)w.Write(r.ReadBody(1 << 20).ok() ? "read" : "failed");
  };
  o.read_body_timeout = 300ms;
  TestServer s(o);
  for (const char* head : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    int fd = Dial(s.port());
    SendAll(fd, head);
    EXPECT_TRUE(WaitClosed(fd, 5000ms)) << head;
    ::close(fd);
  }
  EXPECT_EQ(calls.load(), 0);
}

// The server's end of the connection whose client end is `client`, or -1.
int ServerEnd(int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
          peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        found = fd;
      }
    }
    ::closedir(d);
  }
  return found;
}

TEST(IoThreads, NothingPastACompleteHeadIsReadBeforeItIsDecidedOn) {
  std::atomic<int> server_end{-1};
  std::atomic<int> unread{-1};
  ServerOptions o;
  o.handler = [](Request& r, ResponseWriter& w) {
    // The first request holds the connection's I/O thread while the
    // second one arrives whole.
    if (r.path == "/first") std::this_thread::sleep_for(300ms);
    Error(w, "no", 401);
  };
  o.answers_from_head = [&](const Request& r) {
    int n = -1;
    if (r.path == "/second") ::ioctl(server_end.load(), FIONREAD, &n);
    unread = n;
    return true;
  };
  TestServer s(o);
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  server_end = ServerEnd(fd);
  ASSERT_GE(server_end.load(), 0);
  // 100 KiB of body with the head: what the server has read of it when it
  // decides is at most the one read that completed the head.
  constexpr int kBody = 100 * 1024;
  SendAll(fd, "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                  std::string(kBody, 'b'));
  std::string answers = ReadFor(fd, 5000ms, nullptr, "no\nHTTP/1.1 401");
  EXPECT_GE(unread.load(), kBody - 16 * 1024) << answers;
  ::close(fd);
}

TEST(IoThreads, AChunkedBodyPastThePreReadLimitGoesToItsHandlerBeforeItEnds) {
  ServerOptions o;
  o.handler = [](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    Error(w, body.ok() ? "read" : body.error().message(), body.ok() ? 200 : 413);
  };
  TestServer s(o);
  int fd = Dial(s.port());
  // Past the 1 MiB the I/O thread reads ahead, the body stops without its
  // last chunk: the handler has it by then, and refuses it.
  std::string body;
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 17; ++i) body += "10000\r\n" + piece + "\r\n";
  std::thread sender([&] { SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body); });
  std::string answer = ReadFor(fd, 5000ms, nullptr, "too large\n");
  sender.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
  ::close(fd);
}

TEST(IoThreads, ARequestAnsweredFromItsHeadHasItsBodyNeitherReadNorKept) {
  std::atomic<int> classified{0};
  ServerOptions o;
  o.answers_from_head = [](const Request& r) { return r.headers.Get("Authorization") != "yes"; };
  o.is_short = [&](const Request&, std::string_view) {
    ++classified;
    return false;
  };
  o.handler = [](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1 << 20);
    std::string text = body.ok() ? "read " + std::to_string(body->size()) : "no body";
    Error(w, text, r.headers.Get("Authorization") == "yes" ? 200 : 401);
  };
  TestServer s(o);
  const std::string big(1048575, 'x');
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    int fd = Dial(s.port());
    SendAll(fd, std::string("POST / HTTP/1.1\r\nHost: x\r\n") + expect + "Content-Length: 1048575\r\n\r\n");
    // Answered before a byte of the body is sent, and never invited.
    bool eof = false;
    std::string answer = ReadResponse(fd, &eof);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << expect << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\nno body\n"), std::string::npos) << answer;
    // The body that comes anyway is dropped as it arrives, and the
    // connection ends.
    SendAll(fd, big);
    EXPECT_TRUE(eof || WaitClosed(fd)) << expect;
    ::close(fd);
  }
  EXPECT_EQ(classified.load(), 0);

  // Without a body the connection goes on, and an admitted request has its
  // body read and is classified as usual.
  int fd = Dial(s.port());
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n"
              "Content-Length: 3\r\n\r\nabc");
  std::string both = ReadFor(fd, 5000ms, nullptr, "read 3\n");
  EXPECT_EQ(both.rfind("HTTP/1.1 401 ", 0), 0u) << both;
  EXPECT_NE(both.find("\r\n\r\nread 3\n"), std::string::npos) << both;
  EXPECT_EQ(classified.load(), 1);
  ::close(fd);
}

TEST(IoThreads, AtTheDescriptorLimitTheListenerWaitsAndServingGoesOn) {
  ServerOptions o;
  o.handler = [](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); };
  TestServer s(o);
  int kept = Dial(s.port());
  SendAll(kept, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadResponse(kept).find("ok /first"), std::string::npos);

  // The sanitizers need descriptors of their own to check a virtual call
  // they have not seen yet: the handler's thread finishes with the first
  // request before the limit is lowered.
  std::this_thread::sleep_for(200ms);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = CountEntries("/proc/self/fd") + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Clients take the last descriptors; the server cannot accept them.
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) {
    int fd = Dial(s.port());
    if (fd >= 0) waiting.push_back(fd);
  }
  // Let the listener run into the limit, then lift it again.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The connection the server has is still served.
  SendAll(kept, "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadResponse(kept).find("ok /kept"), std::string::npos);
  // With descriptors to be had again, the waiting clients are taken in.
  for (int fd : waiting) {
    SendAll(fd, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadResponse(fd).find("ok /late"), std::string::npos);
    ::close(fd);
  }
  ::close(kept);
}

}  // namespace
}  // namespace tarnwick::http
