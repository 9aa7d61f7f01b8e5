// A client of HTTP/2 over TLS (ALPN "h2") for the black-box tests, on
// nghttp2's client session, with every wait bounded.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/agent_harness.h"

namespace tarnwick::e2e {

// One HTTP/2 connection over TLS (ALPN "h2"), driven by nghttp2's client
// session; every wait is bounded.
class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names, as HTTP/2 sends them
    bool done = false;      // the stream closed
    bool answered = false;  // the server's answer ended (the stream may stay open)
    std::string request_body;
    size_t sent = 0;
    // The request's body never ends: after request_body, the stream waits
    // for more that never comes (a stalled client).
    bool stall = false;
  };

  // `token`, unless empty, goes with every POST.
  H2Client(int port, std::string token) : token_(std::move(token)) {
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
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::OnFrame);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    ok_ = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
  }
  ~H2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // Opens a stream for the request; its answer lands in answer(id).
  // `extra` header fields (lower-case names) go with it. A POST, or a
  // request with a body, or one that `stall`s (its body, sent as the
  // server's window allows, never ends), sends a body.
  int32_t Submit(const std::string& method, const std::string& path, std::string body,
                 const std::map<std::string, std::string>& extra = {}, bool stall = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (method == "POST") {
      if (!token_.empty()) fields.push_back({"authorization", "Bearer " + token_});
      fields.insert(fields.end(), {{"content-type", "application/json"},
                                   {"accept", "application/json, text/event-stream"}});
    }
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto answer = std::make_unique<Answer>();
    const bool has_body = method == "POST" || !body.empty() || stall;
    answer->request_body = std::move(body);
    answer->stall = stall;
    nghttp2_data_provider provider{};
    provider.source.ptr = answer.get();
    provider.read_callback = &H2Client::ReadBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        has_body ? &provider : nullptr, nullptr);
    if (id > 0) answers_[id] = std::move(answer);
    return id;
  }

  // Exchanges frames until every stream in `ids` has its whole answer (a
  // stream that stalls its body: until its answer ended);
  // false when that takes longer than `bound`.
  bool WaitAll(const std::vector<int32_t>& ids, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + bound;
    auto all_done = [&] {
      for (int32_t id : ids) {
        if (!answers_.count(id)) return false;
        const Answer& a = *answers_[id];
        if (!a.done && !(a.stall && a.answered)) return false;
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

  // Sends what is submitted without waiting for an answer; false when the
  // connection failed.
  bool Send() { return Flush(); }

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
    if (a->sent < a->request_body.size()) return static_cast<ssize_t>(n);
    if (a->stall) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->answers_.find(frame->hd.stream_id);
    if (it == self->answers_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      it->second->status = std::atoi(v.c_str());
    } else {
      it->second->headers[n] = v;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->answers_.find(id);
    if (it != self->answers_.end()) it->second->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->answers_.find(frame->hd.stream_id);
    bool last = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (it != self->answers_.end() && last && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      it->second->answered = true;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->answers_.find(id);
    if (it != self->answers_.end()) it->second->done = true;
    return 0;
  }

  using Clock = std::chrono::steady_clock;

  std::string token_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool ok_ = false;
  std::map<int32_t, std::unique_ptr<Answer>> answers_;
};

}  // namespace tarnwick::e2e
