// Answering on an HTTP/1.1 connection: the writer, a request run on the
// loop or handed to a cached thread and back, a taken-over connection, and
// a deferred answer parked, taken and resumed (see h1_conn.h).
#include "http/h1_conn.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "http/thread_cache.h"

namespace tarnwick::http::detail::h1 {

namespace {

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

}  // namespace

bool Conn::RunOnLoop() {
  return AnswerOnLoop([this](H1Writer& w) { return CallHandler(state_->opts.handler, *req_, w); }, Headers(), true);
}

bool Conn::AnswerOnLoop(const std::function<bool(H1Writer&)>& write, const Headers& headers, bool may_defer) {
  on_loop_ = true;
  H1Request& req = *req_;
  H1Writer writer(this, &req, req.method == "HEAD", may_defer, [state = state_.get()] { return state->Now(); });
  writer.header() = headers;
  writer_ = &writer;
  bool ok = write(writer);
  writer_ = nullptr;
  if (ok && writer.deferred()) {
    on_loop_ = false;
    deferred_ = writer.deferred();
    head_.reset();
    std::string().swap(body_);
    TrimInput();
    return ParkDeferred();
  }
  if (ok) ok = !writer.Finish();
  req.over_->Cancel();
  on_loop_ = false;
  ResetRequest();
  if (!ok) {
    // No answer, not a truncated success: the connection ends.
    Close();
    return false;
  }
  phase_ = Phase::kWriting;
  return true;
}

bool Conn::ParkDeferred() {
  phase_ = Phase::kDeferred;
  // Close fires the request's context, which ends the wait.
  SetCurrent(req_->over_);
  std::weak_ptr<Conn> weak = weak_from_this();
  bool ready = deferred_->Park([weak, loop = loop_] {
    // A stopped loop refuses: the connection ends with it.
    (void)loop->Post([weak] {
      if (auto self = weak.lock()) self->DeferredReady();
    });
  });
  if (ready) return TakeDeferred();
  WatchFor(DeferredEvents());
  return false;
}

void Conn::DeferredReady() {
  if (phase_ != Phase::kDeferred) return;
  if (TakeDeferred()) Process();
}

bool Conn::TakeDeferred() {
  Completion::Answer answer = deferred_->Take();
  Headers headers = deferred_->headers();
  deferred_.reset();
  SetCurrent(nullptr);
  if (!answer || stream_->shut_down()) {
    // The client left or the server closes: there is nobody to answer.
    req_->over_->Cancel();
    Close();
    return false;
  }
  WatchFor(kReadEvents);
  return AnswerOnLoop(
      [&answer, this](H1Writer& w) {
        try {
          answer(w);
          return true;
        } catch (const std::exception& e) {
          base::Logf("http: deferred answer to {} failed: {}", req_->remote_addr, e.what());
        } catch (...) {
          base::Logf("http: deferred answer to {} failed", req_->remote_addr);
        }
        return false;
      },
      headers, false);
}

void Conn::HandOff() {
  phase_ = Phase::kAway;
  auto self = std::static_pointer_cast<Conn>(loop_->Release(this, stream_->fd()));
  watched_ = 0;
  // Without a thread the request cannot be served; the connection ends.
  (void)SharedThreads().Run([self] { self->ServeHandedOff(); });
}

bool Conn::WriteNow() {
  // The connection ends once this answer is out (AnswerSent lingers).
  if (close_after_) stream_->WritingLast();
  while (out_pos_ < out_.size()) {
    auto n = stream_->WriteSome(std::string_view(out_).substr(out_pos_));
    if (!n.ok()) {
      close_after_ = true;
      out_pos_ = out_.size();
      break;
    }
    if (*n == 0) return false;
    out_pos_ += *n;
  }
  std::string().swap(out_);
  out_pos_ = 0;
  return true;
}

void Conn::DeferredEvent(uint32_t events) {
  if (events & (kError | kHangUp)) {
    // Reset: the answer has nobody to go to.
    req_->over_->Cancel();
    return Close();
  }
  bool ended = (events & kPeerClosed) != 0;
  if (!ended && stream_->tls()) {
    // TLS's close_notify comes as a record: read to see it. Bytes of a
    // next request are kept for after the answer; from then on only the
    // end of the connection is watched.
    size_t had = in_.size();
    ended = !ReadAvailable();
    if (!ended && in_.size() > had) WatchFor(kPeerClosed);
  }
  if (!ended) return;
  // The client ended its sending side, as one that leaves does too (the
  // two look alike until a write).
  WatchFor(0);
  EndDeferredWait();
}

void Conn::EndDeferredWait() {
  close_after_ = true;
  deferred_->EndWait();
}

// --- on the thread a request was handed to ---

void Conn::ServeHandedOff() {
  H1Request& req = *req_;
  H1Writer writer(this, &req, req.method == "HEAD", true, [state = state_.get()] { return state->Now(); });
  writer_ = &writer;
  SetCurrent(req.over_);
  departure_ends_exchange_.store(false);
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
    req.over_->Cancel();
    return;
  }
  bool deferred = !handler_failed && writer.deferred() != nullptr;
  if (!deferred) SetCurrent(nullptr);
  if (handler_failed) {
    // Whatever the handler left behind is no answer: the client sees the
    // connection end rather than a truncated success.
    req.over_->Cancel();
    return;
  }
  if (!stream_->shut_down() && !close_after_ && !body_done_ && !expect_continue_ &&
      (chunked_ || remaining_ <= kMaxDiscard)) {
    // Read the rest of a small unread body now, so this connection can
    // take the next request.
    std::string sink;
    auto done =
        ConsumeBody(&sink, kMaxDiscard, std::min(body_deadline_, state_->After(state_->opts.read_header_timeout)));
    if (!done.ok() || !*done) close_after_ = true;
  } else if (!body_done_) {
    close_after_ = true;
  }
  if (stream_->shut_down()) close_after_ = true;
  if (deferred) {
    // The thread goes back to the cache; the connection waits for the
    // answer in its loop.
    deferred_ = writer.deferred();
    head_.reset();
    std::string().swap(body_);
    TrimInput();
    auto self = shared_from_this();
    (void)loop_->Post([self] { self->ResumeDeferred(); });
    return;
  }
  auto err = writer.Finish();
  req.over_->Cancel();
  if (err) return;
  ResetRequest();
  auto self = shared_from_this();
  // A stopped loop refuses the task: the connection ends with it.
  (void)loop_->Post([self] { self->Resume(); });
}

void Conn::Resume() {
  if (!loop_->Adopt(shared_from_this(), stream_->fd(), kReadEvents)) return;
  watched_ = kReadEvents;
  if (stream_->shut_down()) return Close();
  if (close_after_ || draining_) return StartLinger();
  phase_ = Phase::kHead;
  // Bytes the handler's thread left in the TLS layer raise no readiness.
  if (stream_->tls() && !ReadAvailable()) eof_ = true;
  Process();
}

void Conn::ResumeDeferred() {
  if (!loop_->Adopt(shared_from_this(), stream_->fd(), kPeerClosed)) return;
  watched_ = kPeerClosed;
  if (stream_->shut_down()) {
    req_->over_->Cancel();
    return Close();
  }
  if (draining_) EndDeferredWait();
  if (ParkDeferred()) Process();
}

base::Result<std::unique_ptr<HijackedConn>> Conn::Hijack(H1Request& req) {
  if (on_loop_) return base::Error::New("http: Hijack of a request marked short");
  if (writer_->header_written() || writer_->deferred()) return base::Error::New("http: Hijack after the answer began");
  if (slot_ != nullptr) {
    state_->watcher->Remove(slot_);
    slot_ = nullptr;
    watching_ = false;
  }
  if (!state_->Release(id_)) return ErrServerClosed();
  SetCurrent(nullptr);
  hijacked_ = true;
  share_.Reset();  // the connection leaves the loop
  std::string pending = in_.substr(pos_);
  in_.clear();
  pos_ = 0;
  (void)req;
  return std::unique_ptr<HijackedConn>(new H1Hijacked(std::move(stream_), std::move(pending)));
}

base::Result<std::unique_ptr<HijackedConn>> H1Writer::Hijack() { return conn_->Hijack(*req_); }

std::shared_ptr<Completion> H1Writer::Defer() {
  auto c = ResponseBase::Defer();
  if (!c) return c;
  conn_->Deferring();
  return c;
}

Deferred::Poster H1Writer::DeferPoster() {
  return [loop = conn_->loop()](std::function<void()> task) { return loop->Post(std::move(task)); };
}

std::shared_ptr<base::Context> H1Writer::DeferContext() {
  if (!may_defer_ || conn_->hijacked()) return nullptr;
  return req_->over_;
}

base::Error H1Writer::SendHead(int status, Headers& headers, int64_t content_length) {
  bool body_allowed = StatusAllowsBody(status);
  if (HasToken(headers.Peek("Connection"), "close")) conn_->CloseAfter();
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
  out_ = SerializeHead(status, headers, chunked_);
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
  if (conn_->on_loop()) {
    // The loop writes the answer once the handler is done.
    conn_->QueueAnswer(out_);
    out_.clear();
    return {};
  }
  auto err = conn_->stream().Write(out_, conn_->state().After(conn_->opts().write_timeout));
  out_.clear();
  if (err) conn_->WriteFailed(*req_);
  return err;
}

}  // namespace tarnwick::http::detail::h1
