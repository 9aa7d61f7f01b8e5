// The web console: a ticket's "GET /console/{ticket}" is upgraded to a
// WebSocket bridged to the console socket the ticket was issued for.
//
// A session ends when the client closes, sends a close frame or a bad
// frame, or the shell side ends; both connections are then closed once.
// When the shell side ends first the client gets a close frame (1000) just
// before its connection closes, so it learns at once that the shell is gone;
// a frame the protocol forbids gets one with the code that names the fault
// (1002, or 1007 for text that is not UTF-8); a close frame from the client
// is answered with one echoing its code. No frame follows a close frame.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/descriptors.h"
#include "base/file.h"
#include "base/log.h"
#include "console/broker.h"
#include "console/ticket.h"
#include "console/web.h"
#include "console/ws.h"

namespace tarnwick::console {

namespace {

// Shell output is forwarded one frame per read of at most this many bytes.
constexpr std::size_t kOutputChunk = 32768;
constexpr std::string_view kPrefix = "/console/";

// Descriptors one console takes in the agent, with room to spare.
constexpr int kConsoleDescriptors = 8;
constexpr std::string_view kTooManyConsoles = "too many consoles are open; close one and try again";

base::UniqueFd DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

namespace detail {

void ProxyConsole(http::HijackedConn& client, int shell, const std::string& path, const ThreadStarter& start) {
  std::once_flag closed;
  auto close_all = [&] {
    std::call_once(closed, [&] {
      client.Close();
      ::shutdown(shell, SHUT_RDWR);
    });
  };
  std::mutex send_mu;
  bool finished = false;  // guarded by send_mu
  std::string frame;
  auto write_frame = [&](uint8_t opcode, std::string_view payload) -> bool {
    frame.clear();
    return !EncodeFrame(frame, opcode, payload) && !client.Write(frame);
  };
  // Whether the frame went out; none does once the session is finishing.
  auto send = [&](uint8_t opcode, std::string_view payload) -> bool {
    std::lock_guard lock(send_mu);
    return !finished && write_frame(opcode, payload);
  };
  // The first side to end decides the session's last frame: a close frame
  // with `payload`, or none.
  auto finish_with = [&](const std::optional<std::string>& payload) {
    std::lock_guard lock(send_mu);
    if (std::exchange(finished, true)) return;
    if (payload) (void)write_frame(kOpClose, *payload);
  };
  // The same with a close code, none for 0.
  auto finish = [&](uint16_t code) {
    finish_with(code != 0 ? std::optional<std::string>(ClosePayload(code)) : std::nullopt);
  };

  base::Result<std::thread> pump = start([&] {
    char buf[kOutputChunk];
    bool client_gone = false;
    for (;;) {
      ssize_t n = ::recv(shell, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!send(kOpBinary, std::string_view(buf, static_cast<std::size_t>(n)))) {
        client_gone = true;
        break;
      }
    }
    finish(client_gone ? 0 : kCloseNormal);
    close_all();
  });
  if (!pump.ok()) {
    base::Logf("console: {}: connection closed: {}", path, pump.error().message());
    close_all();
    return;
  }

  FrameReader reader([&client](char* buf, std::size_t n) { return client.Read(buf, n); });
  std::optional<std::string> last;  // the close frame that ends the session, if any
  for (;;) {
    base::Result<Frame> f = reader.Next();
    if (!f.ok()) {
      if (uint16_t code = CloseCode(f.error())) last = ClosePayload(code);
      break;
    }
    uint8_t op = f->opcode;
    if (op == kOpContinuation || op == kOpText || op == kOpBinary) {
      if (!SendAll(shell, f->payload)) break;
    } else if (op == kOpClose) {
      // A close is answered with a close (RFC 6455 5.5.1), echoing the
      // client's code (the reader let only codes a peer may send through),
      // so the client sees a clean close rather than a dropped connection.
      last = f->payload.substr(0, std::min<std::size_t>(f->payload.size(), 2));
      break;
    } else if (op == kOpPing) {
      if (!send(kOpPong, f->payload)) break;
    }
  }
  finish_with(last);
  close_all();
  pump->join();
}

}  // namespace detail

void Broker::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET") return http::Error(w, "no such console", 404);
  std::string_view ticket = r.path;
  if (ticket.starts_with(kPrefix)) ticket.remove_prefix(kPrefix.size());
  if (!TicketOK(ticket)) return http::Error(w, "no such console", 404);
  std::string key = r.headers.Get("Sec-WebSocket-Key");
  if (key.empty() || key.find_first_of("\r\n") != std::string::npos) {
    return http::Error(w, "no Sec-WebSocket-Key", 400);
  }
  // A console takes descriptors of its own (both ends of its socket, the
  // terminal, the shell's): refused while they would reach into those kept
  // for the agent's own work, with the link still good for a later try.
  if (!base::RoomBelowCeiling(kConsoleDescriptors)) return http::Error(w, kTooManyConsoles, 503);
  std::optional<std::string> path = TakeWeb(ticket, now_());
  if (!path) return http::Error(w, "no such console", 404);
  base::UniqueFd shell = DialUnix(*path);
  if (!shell) return http::Error(w, "the console is not open", 502);
  if (shell.get() >= base::DescriptorCeiling()) return http::Error(w, kTooManyConsoles, 503);
  base::Result<std::unique_ptr<http::HijackedConn>> taken = w.Hijack();
  if (!taken.ok()) {
    shell.reset();
    if (!w.header_written()) http::Error(w, "the console is not open", 500);
    return;
  }
  http::HijackedConn& client = **taken;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  if (client.Write(head)) {
    client.Close();
    return;
  }
  detail::ProxyConsole(client, shell.get(), *path,
                       [this](std::function<void()> body) { return StartThread(std::move(body)); });
}

}  // namespace tarnwick::console
