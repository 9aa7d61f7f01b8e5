// The HTTP/1.1 connection on its I/O thread's loop: its start and events,
// working through the bytes read (heads, and the requests they begin), and
// its lingering close (see h1_conn.h).
#include "http/h1_conn.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/text.h"
#include "http/h2.h"

namespace tarnwick::http::detail::h1 {

void Conn::Start() {
  KillFn kill = [this]() -> std::shared_ptr<base::Context> {
    // The stream leaves under ctx_mu_ when HTTP/2 takes it over.
    std::lock_guard lock(ctx_mu_);
    if (stream_) stream_->Shutdown();
    return current_;
  };
  DrainFn drain = [weak = weak_from_this(), loop = loop_] {
    (void)loop->Post([weak] {
      if (auto self = weak.lock()) self->OnDrain();
    });
  };
  if (!state_->Register(id_, kill, drain)) return Close();
  // The handshake shares the header deadline: a client that stalls in it
  // is no different from one that stalls in its headers.
  loop_->SetDeadline(this, state_->After(state_->opts.read_header_timeout));
  if (stream_->tls()) {
    phase_ = Phase::kHandshake;
    return StepHandshake();
  }
  Process();
}

// What a client that speaks plain HTTP to the TLS port is told before the
// connection closes.
constexpr std::string_view kSpeaksHttps = "this port speaks HTTPS: send the request over TLS (https://)";

void Conn::StepHandshake() {
  if (!tls_checked_) {
    // A TLS client begins with a handshake record (content type 22); one
    // that begins with a letter sends a plain HTTP request, and is told so
    // rather than dropped by a failed handshake.
    char first = 0;
    ssize_t n = ::recv(stream_->fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Close();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WatchFor(kReadEvents);
      return Close();
    }
    tls_checked_ = true;
    if (first >= 'A' && first <= 'Z') {
      std::string answer = SerializeRefusal(400, kSpeaksHttps);
      // A few hundred bytes into an empty socket buffer: taken at once, or
      // the client is gone.
      (void)::send(stream_->fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return StartLinger();
    }
  }
  switch (stream_->HandshakeStep()) {
    case Stream::Handshaking::kWantRead:
      return WatchFor(kReadEvents);
    case Stream::Handshaking::kWantWrite:
      return WatchFor(kWriteEvents);
    case Stream::Handshaking::kFailed:
      return Close();
    case Stream::Handshaking::kDone:
      break;
  }
  if (stream_->alpn() == "h2") {
    // The HTTP/2 session takes the connection over, in this loop.
    phase_ = Phase::kAway;
    auto self = loop_->Release(this, stream_->fd());
    std::unique_ptr<Stream> stream;
    {
      std::lock_guard lock(ctx_mu_);
      stream = std::move(stream_);
    }
    handed_to_h2_ = true;
    StartH2(state_, loop_, std::move(stream), id_, std::move(share_));
    return;
  }
  phase_ = Phase::kHead;
  WatchFor(kReadEvents);
  // The client's first request may have come with its last handshake
  // message, and sit in the TLS layer already: no readiness would tell.
  if (!ReadAvailable()) eof_ = true;
  Process();
}

void Conn::OnEvent(uint32_t events) {
  switch (phase_) {
    case Phase::kHandshake:
      return StepHandshake();
    case Phase::kHead:
    case Phase::kBody:
      if (!ReadAvailable()) eof_ = true;
      return Process();
    case Phase::kWriting:
      if (events & (kError | kHangUp)) return Close();
      if (WriteNow()) {
        AnswerSent();
        if (phase_ == Phase::kHead) Process();
      }
      return;
    case Phase::kLinger:
      if (!stream_->DrainNow(&lingered_) || lingered_ >= kLingerBytes) Close();
      return;
    case Phase::kDeferred:
      return DeferredEvent(events);
    case Phase::kAway:
      return;
  }
}

void Conn::OnDrain() {
  // While the request is away on a handler's thread, only this flag is
  // touched here: Resume reads it on this thread when the answer is done.
  draining_ = true;
  switch (phase_) {
    case Phase::kHandshake:
    case Phase::kHead:
    case Phase::kBody:
      return Close();
    case Phase::kDeferred:
      return EndDeferredWait();
    case Phase::kWriting:
    case Phase::kAway:
    case Phase::kLinger:
      return;
  }
}

bool Conn::ReadAvailable() {
  thread_local char scratch[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    auto r = stream_->Read(scratch, sizeof scratch, kNow);
    if (!r.ok()) return base::Is(r.error(), ErrTimeout());
    if (*r == 0) return false;
    in_.append(scratch, *r);
    // A complete head is decided on before more is read: what comes after
    // it may be a body its answer will never need.
    if (phase_ == Phase::kHead && HeadComplete(*r)) return true;
    // A short read drains a plain socket; TLS hands out one record a read.
    if (*r < sizeof scratch && !stream_->tls()) return true;
  }
  return true;
}

void Conn::Process() {
  while (true) {
    if (phase_ == Phase::kHead) {
      if (pos_ == in_.size() && !head_) {
        // Idle between requests: nothing large is kept, and the header
        // limit applies to the wait for the first byte too.
        if (eof_ || stream_->shut_down()) return Close();
        std::string().swap(in_);
        pos_ = 0;
        if (!idle_) {
          idle_ = true;
          loop_->SetDeadline(this, state_->After(state_->opts.read_header_timeout));
        }
        return WatchFor(kReadEvents);
      }
      if (!head_) {
        // The first byte of a head: the head has the header limit of its own.
        idle_ = false;
        loop_->SetDeadline(this, state_->After(state_->opts.read_header_timeout));
        head_ = std::make_unique<HeadParser>(state_->opts.max_header_bytes);
      }
      size_t used = 0;
      auto status = head_->Put(std::string_view(in_).substr(pos_), &used);
      pos_ += used;
      switch (status) {
        case HeadParser::Status::kNeedMore:
          if (in_.size() - pos_ > state_->opts.max_header_bytes + kReadChunk) {
            Refuse(431, {});
            break;
          }
          if (eof_ || stream_->shut_down()) return Close();
          return WatchFor(kReadEvents);
        case HeadParser::Status::kDone:
          if (!BeginRequest()) break;
          if (bool from_head = AnsweredFromHead(); from_head || TakesNoBody()) {
            // Decided on the head alone, before a byte of the body is read:
            // the body is never kept. A request that came with one ends its
            // connection, and the lingering close drops the body as it
            // arrives.
            SkipBody();
            head_.reset();
            loop_->SetDeadline(this, kNoDeadline);
            if (!from_head && !(state_->opts.is_short && state_->opts.is_short(*req_, {}))) return HandOff();
            if (!RunOnLoop()) return;
            break;
          }
          phase_ = Phase::kBody;
          break;
        case HeadParser::Status::kBadRequest:
          Refuse(400, {});
          break;
        case HeadParser::Status::kTooLarge:
          Refuse(431, {});
          break;
        case HeadParser::Status::kBadVersion:
          Refuse(505, "unsupported protocol version");
          break;
      }
      if (phase_ == Phase::kHead) continue;
    }
    if (phase_ == Phase::kBody) {
      if (!PreRead()) {
        if (eof_ || stream_->shut_down()) return Close();
        loop_->SetDeadline(this, body_deadline_);
        return WatchFor(kReadEvents);
      }
      head_.reset();
      loop_->SetDeadline(this, kNoDeadline);
      bool can_run_here = body_done_ && !expect_continue_ && state_->opts.is_short &&
                          state_->opts.is_short(*req_, body_);
      if (!can_run_here) return HandOff();
      if (!RunOnLoop()) return;
    }
    if (phase_ == Phase::kWriting) {
      if (!WriteNow()) {
        loop_->SetDeadline(this, state_->After(state_->opts.write_timeout));
        return WatchFor(kWriteEvents);
      }
      AnswerSent();
      if (phase_ != Phase::kHead) return;
      continue;
    }
    return;
  }
}

bool Conn::BeginRequest() {
  const auto& parser = head_->parser();
  const auto& msg = parser.get();
  unsigned version = msg.version();
  if (version != 10 && version != 11) {
    Refuse(505, "unsupported protocol version");
    return false;
  }
  http11_ = version == 11;
  req_ = std::make_unique<H1Request>(this);
  H1Request& req = *req_;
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
  body_skipped_ = false;
  decoder_ = ChunkedDecoder();
  body_malformed_ = false;
  body_.clear();
  body_deadline_ = state_->After(state_->opts.read_body_timeout);
  expect_continue_ = http11_ && !body_done_ && base::EqualFoldASCII(req.headers.Peek("Expect"), "100-continue");
  if (!parser.keep_alive()) close_after_ = true;
  return true;
}

void Conn::AnswerSent() {
  loop_->SetDeadline(this, kNoDeadline);
  if (close_after_ || draining_ || stream_->shut_down()) return StartLinger();
  phase_ = Phase::kHead;
  WatchFor(kReadEvents);
}

void Conn::StartLinger() {
  phase_ = Phase::kLinger;
  // Nothing read from here on is kept: what the buffer holds goes now.
  std::string().swap(in_);
  pos_ = 0;
  if (!stream_->BeginLinger()) return Close();
  lingered_ = 0;
  loop_->SetDeadline(this, state_->After(kLingerTime));
  WatchFor(kReadable);
  if (!stream_->DrainNow(&lingered_) || lingered_ >= kLingerBytes) Close();
}

void Conn::Refuse(int status, std::string_view detail) {
  out_ += SerializeRefusal(status, detail);
  close_after_ = true;
  head_.reset();
  req_.reset();
  phase_ = Phase::kWriting;
}

void Conn::ResetRequest() {
  head_.reset();
  req_.reset();
  std::string().swap(body_);
  TrimInput();
}

}  // namespace tarnwick::http::detail::h1

namespace tarnwick::http::detail {

void StartConnection(std::shared_ptr<ServerState> state, const std::shared_ptr<EventLoop>& loop,
                     std::unique_ptr<Stream> stream, uint64_t id, EventLoop::Share share) {
  int fd = stream->fd();
  auto conn = std::make_shared<h1::Conn>(std::move(state), loop, std::move(stream), id, std::move(share));
  if (!loop->Adopt(conn, fd, h1::kReadEvents)) return;
  conn->Start();
}

}  // namespace tarnwick::http::detail
