#include "http/h1.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <charconv>
#include <stdexcept>

#include "base/text.h"
#include "http/response.h"
#include "http/wire.h"

namespace tarnwick::http::detail {

namespace {

namespace bhttp = boost::beast::http;

// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// An unread request body up to this size is read and dropped after the
// handler, so the connection can serve the next request; a longer one
// closes the connection instead (reading it could take long).
constexpr size_t kMaxDiscard = 256 * 1024;

const base::Error& ErrUnexpectedEof() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}
const base::Error& ErrMalformedChunked() {
  static const base::Error err = base::Error::New("http: malformed chunked encoding");
  return err;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (base::EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

class H1Conn;

class H1Request final : public Request {
 public:
  explicit H1Request(H1Conn* conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t limit) override;
  std::shared_ptr<base::Context> context() const override { return ctx_; }

  std::shared_ptr<base::Context> ctx_ = base::Context::Background();
  std::optional<base::Result<std::string>> body_;

 private:
  H1Conn* conn_;
};

class H1Writer final : public ResponseBase {
 public:
  H1Writer(H1Conn* conn, H1Request* req, bool head, Now now)
      : ResponseBase(head, std::move(now)), conn_(conn), req_(req) {}
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override;
  using ResponseBase::committed;

 protected:
  base::Error SendHead(int status, Headers& headers, int64_t content_length) override;
  base::Error SendBody(std::string_view data) override;
  base::Error SendFlush() override;
  base::Error SendEnd(bool complete) override;
  void HeadAnswered() override { req_->ctx_->Cancel(); }

 private:
  base::Error WriteOut();
  H1Conn* conn_;
  H1Request* req_;
  std::string out_;
  bool chunked_ = false;
};

// A connection taken over by its handler: the bytes already read past the
// request's headers come first, then the socket, with no deadlines.
class H1Hijacked final : public HijackedConn {
 public:
  H1Hijacked(std::unique_ptr<Stream> stream, std::string pending)
      : stream_(std::move(stream)), pending_(std::move(pending)) {}
  ~H1Hijacked() override { stream_->Shutdown(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ < pending_.size()) {
      size_t k = std::min(n, pending_.size() - pos_);
      pending_.copy(buf, k, pos_);
      pos_ += k;
      if (pos_ == pending_.size()) std::string().swap(pending_), pos_ = 0;
      return k;
    }
    return stream_->Read(buf, n, kNoDeadline);
  }
  base::Error Write(std::string_view data) override { return stream_->Write(data, kNoDeadline); }
  void Close() override { stream_->Shutdown(); }

 private:
  std::unique_ptr<Stream> stream_;
  std::string pending_;
  size_t pos_ = 0;
};

class H1Conn {
 public:
  H1Conn(const std::shared_ptr<ServerState>& state, std::unique_ptr<Stream>& stream, uint64_t id)
      : state_(state), stream_(stream), id_(id) {}
  // The kill function registered by Run points at this object: it must be
  // gone before the object is.
  ~H1Conn() {
    if (slot_ != nullptr) state_->watcher->Remove(slot_);
    if (!hijacked_) state_->Unregister(id_);
  }
  H1Conn(const H1Conn&) = delete;
  H1Conn& operator=(const H1Conn&) = delete;

  // The connection loop; true when the connection was taken over.
  bool Run();

  // Pieces used by the request, writer and taken-over connection.
  Stream& stream() { return *stream_; }
  const ServerOptions& opts() const { return state_->opts; }
  void CloseAfter() { close_after_ = true; }
  bool close_after() const { return close_after_; }
  bool http11() const { return http11_; }
  base::Result<std::string> ReadBody(H1Request& req, size_t limit);
  base::Result<std::unique_ptr<HijackedConn>> Hijack(H1Request& req);
  // A failed write ends the connection and tells the handler at once.
  void WriteFailed(H1Request& req) {
    close_after_ = true;
    stream_->Shutdown();
    req.ctx_->Cancel();
  }

 private:
  // Reads more bytes into in_; 0 on end of stream. `idle`: nothing is
  // expected to have arrived yet.
  base::Result<size_t> Fill(Deadline deadline, bool idle = false);
  // Reads the next request's head; kNeedMore means the connection ended
  // (or timed out) before it was complete.
  HeadParser::Status ReadHead(HeadParser& head);
  // Answers a request the engine refuses itself, then the connection ends.
  void Refuse(int status, std::string_view detail);
  // Reads body bytes into *out until the body ends (true) or *out would
  // pass `limit` (false; *out then holds limit+1 bytes).
  base::Result<bool> ConsumeBody(std::string* out, size_t limit, Deadline deadline);
  void StartWatching(H1Request& req);
  void SetCurrent(std::shared_ptr<base::Context> ctx) {
    std::lock_guard lock(ctx_mu_);
    current_ = std::move(ctx);
  }

  std::shared_ptr<ServerState> state_;
  std::unique_ptr<Stream>& stream_;
  uint64_t id_;
  std::string in_;
  size_t pos_ = 0;
  bool close_after_ = false;
  bool http11_ = true;

  // The request body still to come: chunked, or this many bytes.
  bool chunked_ = false;
  uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool watching_ = false;
  // This connection's place in the disconnect watcher, taken at the first
  // watch.
  DisconnectWatcher::Slot* slot_ = nullptr;
  bool hijacked_ = false;
  H1Writer* writer_ = nullptr;

  std::mutex ctx_mu_;
  std::shared_ptr<base::Context> current_;
};

base::Result<std::string> H1Request::ReadBody(size_t limit) {
  if (!body_) body_.emplace(conn_->ReadBody(*this, limit));
  return *body_;
}

base::Result<size_t> H1Conn::Fill(Deadline deadline, bool idle) {
  if (pos_ > 0 && pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
  // Read into a scratch buffer and append only what arrived: growing in_
  // by a whole chunk first would zero-fill it on every read.
  char chunk[kReadChunk];
  auto r = idle ? stream_->ReadWhenReady(chunk, kReadChunk, deadline) : stream_->Read(chunk, kReadChunk, deadline);
  if (r.ok()) in_.append(chunk, *r);
  return r;
}

HeadParser::Status H1Conn::ReadHead(HeadParser& head) {
  // Drop what earlier requests consumed.
  in_.erase(0, pos_);
  pos_ = 0;
  auto timeout = state_->opts.read_header_timeout;
  if (in_.empty()) {
    // Idle between requests: the same limit applies to the wait for the
    // first byte.
    auto r = Fill(DeadlineAfter(timeout), true);
    if (!r.ok() || *r == 0) return HeadParser::Status::kNeedMore;
  }
  Deadline deadline = DeadlineAfter(timeout);
  while (true) {
    size_t used = 0;
    auto status = head.Put(std::string_view(in_).substr(pos_), &used);
    pos_ += used;
    if (status != HeadParser::Status::kNeedMore) return status;
    if (in_.size() - pos_ > state_->opts.max_header_bytes + kReadChunk) return HeadParser::Status::kTooLarge;
    auto r = Fill(deadline);
    if (!r.ok() || *r == 0) return HeadParser::Status::kNeedMore;
  }
}

void H1Conn::Refuse(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)stream_->Write(out, DeadlineAfter(state_->opts.write_timeout));
  close_after_ = true;
}

base::Result<bool> H1Conn::ConsumeBody(std::string* out, size_t limit, Deadline deadline) {
  while (!body_done_) {
    if (pos_ == in_.size()) {
      auto r = Fill(deadline);
      if (!r.ok()) return r.error();
      if (*r == 0) return ErrUnexpectedEof();
    }
    std::string_view avail(in_.data() + pos_, in_.size() - pos_);
    size_t room = limit + 1 - out->size();
    if (chunked_) {
      size_t used = 0;
      auto status = decoder_.Feed(avail, out, room, &used);
      pos_ += used;
      if (status == ChunkedDecoder::Status::kError) return ErrMalformedChunked();
      if (status == ChunkedDecoder::Status::kDone) body_done_ = true;
    } else {
      size_t n = std::min<uint64_t>({avail.size(), remaining_, room});
      out->append(avail.substr(0, n));
      pos_ += n;
      remaining_ -= n;
      if (remaining_ == 0) body_done_ = true;
    }
    if (out->size() > limit) return false;
  }
  return true;
}

base::Result<std::string> H1Conn::ReadBody(H1Request& req, size_t limit) {
  if (body_done_) return std::string();
  if (!chunked_ && remaining_ > limit) {
    // Refused before a byte of it is invited or read.
    close_after_ = true;
    return ErrBodyTooLarge();
  }
  if (expect_continue_) {
    expect_continue_ = false;
    if (!writer_->committed()) {
      auto err = stream_->Write("HTTP/1.1 100 Continue\r\n\r\n", DeadlineAfter(state_->opts.write_timeout));
      if (err) {
        WriteFailed(req);
        return err;
      }
    }
  }
  std::string body;
  auto done = ConsumeBody(&body, limit, kNoDeadline);
  if (!done.ok()) {
    close_after_ = true;
    return done.error();
  }
  if (!*done) {
    close_after_ = true;
    return ErrBodyTooLarge();
  }
  StartWatching(req);
  return body;
}

void H1Conn::StartWatching(H1Request& req) {
  // Watched even when the next request is already buffered: a client that
  // pipelines and then leaves is gone all the same.
  if (watching_ || !state_->watcher) return;
  watching_ = true;
  if (slot_ == nullptr) slot_ = state_->watcher->Add(stream_.get());
  std::weak_ptr<base::Context> weak = req.ctx_;
  state_->watcher->Watch(slot_, [weak] {
    if (auto ctx = weak.lock()) ctx->Cancel();
  });
}

base::Result<std::unique_ptr<HijackedConn>> H1Conn::Hijack(H1Request& req) {
  if (writer_->header_written()) return base::Error::New("http: Hijack after the answer began");
  if (slot_ != nullptr) {
    state_->watcher->Remove(slot_);
    slot_ = nullptr;
    watching_ = false;
  }
  if (!state_->Release(id_)) return ErrServerClosed();
  SetCurrent(nullptr);
  hijacked_ = true;
  std::string pending = in_.substr(pos_);
  in_.clear();
  pos_ = 0;
  (void)req;
  return std::unique_ptr<HijackedConn>(new H1Hijacked(std::move(stream_), std::move(pending)));
}

base::Result<std::unique_ptr<HijackedConn>> H1Writer::Hijack() { return conn_->Hijack(*req_); }

base::Error H1Writer::SendHead(int status, Headers& headers, int64_t content_length) {
  bool body_allowed = StatusAllowsBody(status);
  if (HasToken(headers.Get("Connection"), "close")) conn_->CloseAfter();
  if (body_allowed && !head() && content_length < 0) {
    if (conn_->http11()) {
      chunked_ = true;
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      conn_->CloseAfter();
    }
  }
  if (conn_->close_after()) {
    headers.Set("Connection", "close");
  } else if (!conn_->http11()) {
    headers.Set("Connection", "keep-alive");
  }
  std::string_view text = StatusText(status);
  out_ = "HTTP/1.1 " + std::to_string(status) + " ";
  if (text.empty()) {
    out_ += "status code " + std::to_string(status);
  } else {
    out_ += text;
  }
  out_ += "\r\n";
  for (const auto& [name, value] : headers.entries()) {
    if (!IsToken(name)) continue;
    out_ += name;
    out_ += ": ";
    out_ += SanitizeHeaderValue(value);
    out_ += "\r\n";
  }
  if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
  out_ += "\r\n";
  if (out_.size() > kBufferBeforeStreaming) return WriteOut();
  return {};
}

base::Error H1Writer::SendBody(std::string_view data) {
  if (chunked_) {
    char size[32];
    auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
    out_.append(size, res.ptr);
    out_ += "\r\n";
    out_ += data;
    out_ += "\r\n";
  } else {
    out_ += data;
  }
  if (out_.size() >= kBufferBeforeStreaming) return WriteOut();
  return {};
}

base::Error H1Writer::SendFlush() { return WriteOut(); }

base::Error H1Writer::SendEnd(bool complete) {
  if (!complete) {
    // The client counts bytes against the Content-Length: the only honest
    // end of a short answer is the end of the connection.
    conn_->CloseAfter();
  } else if (chunked_) {
    out_ += "0\r\n\r\n";
  }
  return WriteOut();
}

base::Error H1Writer::WriteOut() {
  if (out_.empty()) return {};
  auto err = conn_->stream().Write(out_, DeadlineAfter(conn_->opts().write_timeout));
  out_.clear();
  if (err) conn_->WriteFailed(*req_);
  return err;
}

bool H1Conn::Run() {
  KillFn kill = [this]() -> std::shared_ptr<base::Context> {
    stream_->Shutdown();
    std::lock_guard lock(ctx_mu_);
    return current_;
  };
  if (!state_->Register(id_, kill)) return false;

  while (!close_after_) {
    HeadParser head(state_->opts.max_header_bytes);
    switch (ReadHead(head)) {
      case HeadParser::Status::kDone:
        break;
      case HeadParser::Status::kNeedMore:
        return false;
      case HeadParser::Status::kBadRequest:
        Refuse(400, {});
        return false;
      case HeadParser::Status::kTooLarge:
        Refuse(431, {});
        return false;
      case HeadParser::Status::kBadVersion:
        Refuse(505, "unsupported protocol version");
        return false;
    }
    auto& parser = head.parser();
    const auto& msg = parser.get();
    unsigned version = msg.version();
    if (version != 10 && version != 11) {
      Refuse(505, "unsupported protocol version");
      return false;
    }
    http11_ = version == 11;

    H1Request req(this);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = http11_ ? "HTTP/1.1" : "HTTP/1.0";
    req.remote_addr = stream_->remote_addr();
    req.tls = stream_->tls();
    int hosts = 0;
    for (const auto& field : msg) {
      req.headers.Add(field.name_string(), field.value());
      if (base::EqualFoldASCII(field.name_string(), "Host")) ++hosts;
    }
    if (!SplitTarget(req.target, &req.path, &req.raw_query)) {
      Refuse(400, "bad request target");
      return false;
    }
    if (hosts > 1) {
      Refuse(400, "too many Host headers");
      return false;
    }
    if (http11_ && hosts == 0) {
      Refuse(400, "missing required Host header");
      return false;
    }
    req.host = req.headers.Get("Host");
    // Only plain "chunked" is understood; anything else is refused rather
    // than read in a way another server in front might not.
    auto encodings = req.headers.Values("Transfer-Encoding");
    if (!encodings.empty() && (encodings.size() != 1 || !base::EqualFoldASCII(encodings[0], "chunked"))) {
      Refuse(501, "unsupported transfer encoding");
      return false;
    }
    chunked_ = parser.chunked();
    remaining_ = chunked_ ? 0 : parser.content_length().value_or(0);
    body_done_ = !chunked_ && remaining_ == 0;
    decoder_ = ChunkedDecoder();
    expect_continue_ = http11_ && !body_done_ && base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue");
    if (!parser.keep_alive()) close_after_ = true;

    H1Writer writer(this, &req, req.method == "HEAD", [state = state_.get()] { return state->Now(); });
    writer_ = &writer;
    SetCurrent(req.ctx_);
    if (body_done_) StartWatching(req);
    // Close may have run between reading the request and recording its
    // context: the request must not start then.
    bool handler_failed = !stream_->shut_down() && !CallHandler(state_->opts.handler, req, writer);
    if (watching_) {
      state_->watcher->Unwatch(slot_);
      watching_ = false;
    }
    writer_ = nullptr;
    if (hijacked_) {
      req.ctx_->Cancel();
      return true;
    }
    SetCurrent(nullptr);
    if (handler_failed) {
      // Whatever the handler left behind is no answer: the client sees the
      // connection end rather than a truncated success.
      req.ctx_->Cancel();
      return false;
    }
    if (!stream_->shut_down() && !close_after_ && !body_done_ && !expect_continue_ &&
        (chunked_ || remaining_ <= kMaxDiscard)) {
      // Read the rest of a small unread body now, so this connection can
      // take the next request.
      std::string sink;
      auto done = ConsumeBody(&sink, kMaxDiscard, DeadlineAfter(state_->opts.read_header_timeout));
      if (!done.ok() || !*done) close_after_ = true;
    } else if (!body_done_) {
      close_after_ = true;
    }
    if (stream_->shut_down()) close_after_ = true;
    auto err = writer.Finish();
    req.ctx_->Cancel();
    if (err) return false;
  }
  return false;
}

}  // namespace

HeadParser::HeadParser(size_t max_header_bytes) {
  parser_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  parser_.body_limit(boost::none);
  parser_.eager(false);
}

HeadParser::Status HeadParser::Put(std::string_view in, size_t* used) {
  *used = 0;
  boost::system::error_code ec;
  try {
    *used = parser_.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    // One field longer than the field store takes.
    return Status::kTooLarge;
  } catch (const std::exception&) {
    return Status::kBadRequest;
  }
  if (!ec && parser_.is_header_done()) return Status::kDone;
  if (ec == bhttp::error::header_limit) return Status::kTooLarge;
  if (ec == bhttp::error::bad_version) return Status::kBadVersion;
  if (ec && ec != bhttp::error::need_more) return Status::kBadRequest;
  return Status::kNeedMore;
}

bool ServeH1(const std::shared_ptr<ServerState>& state, std::unique_ptr<Stream>& stream, uint64_t id) {
  H1Conn conn(state, stream, id);
  return conn.Run();
}

}  // namespace tarnwick::http::detail
