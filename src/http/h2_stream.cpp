// The handler's side of an HTTP/2 stream: its body, its answer handed to the
// loop, and the waits for the client (see h2_conn.h).
#include "http/h2_conn.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "http/thread_cache.h"

namespace tarnwick::http::detail::h2 {

const base::Error& ErrStreamClosed() {
  static const base::Error err = base::Error::New("http2: stream closed");
  return err;
}

base::Result<std::string> H2Request::ReadBody(size_t limit) {
  if (!body) body.emplace(conn->ReadBody(*stream, limit));
  return *body;
}

Deferred::Poster H2Writer::DeferPoster() {
  return [loop = conn_->loop()](std::function<void()> task) { return loop->Post(std::move(task)); };
}

base::Error H2Writer::SendHead(int status, Headers& headers, int64_t content_length) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers.entries()) {
    if (!IsToken(name)) continue;
    std::string lower = base::ToLowerASCII(name);
    if (ConnectionSpecific(lower)) continue;
    fields.emplace_back(std::move(lower), SanitizeHeaderValue(value));
  }
  bool has_body = !head() && StatusAllowsBody(status) && content_length != 0;
  return conn_->SubmitHead(*st_, status, std::move(fields), has_body, !quiet_);
}

base::Error H2Writer::SendBody(std::string_view data) { return conn_->AppendBody(*st_, data, !quiet_, !on_loop_); }

base::Error H2Writer::SendFlush() { return on_loop_ ? base::Error() : conn_->WaitSent(*st_); }

base::Error H2Writer::SendEnd(bool complete) {
  if (!complete) {
    // Fewer bytes than the declared length: the client must not take the
    // answer as whole.
    conn_->Reset(*st_, NGHTTP2_INTERNAL_ERROR, !quiet_);
    return {};
  }
  conn_->EndBody(*st_, !quiet_);
  return {};
}

void H2Conn::QueueLocked(H2Stream& st, bool wake) {
  if (!st.queued) {
    st.queued = true;
    // The stream is alive as long as live_ or open_ hold it; live_ is
    // guarded by mu_, which we hold.
    auto it = live_.find(st.id);
    if (it != live_.end()) queue_.push_back(it->second);
  }
  if (wake && !wake_pending_ && !dead_) {
    wake_pending_ = true;
    // A stopped loop refuses: the connection is ending anyway.
    (void)loop_->Post([self = shared_from_this()] { self->Pump(); });
  }
}

base::Result<std::string> H2Conn::ReadBody(H2Stream& st, size_t limit) {
  // Answered from its head, or its path takes none: it may not be read.
  if (st.skip_body) return ErrBodyTooLarge();
  std::string declared = st.req.headers.Get("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n > limit) return ErrBodyTooLarge();
  }
  std::string body;
  std::unique_lock lock(mu_);
  if (!st.in_done && base::EqualFoldASCII(st.req.headers.Get("Expect"), "100-continue") &&
      st.head == H2Stream::Head::kNone) {
    st.continue_wanted = true;
    QueueLocked(st);
  }
  while (true) {
    if (!st.in.empty()) {
      size_t take = std::min(st.in.size(), limit + 1 - body.size());
      body.append(st.in, 0, take);
      st.in.erase(0, take);
      st.credit += take;
      QueueLocked(st);
      if (body.size() > limit) return ErrBodyTooLarge();
    }
    if (st.in_done && st.in.empty()) return body;
    if (st.closed || dead_) return ErrStreamClosed();
    // A client that stops sending its body holds the handler no longer
    // than it would on HTTP/1.1.
    if (st.cv.wait_until(lock, st.body_deadline) == std::cv_status::timeout && st.in.empty() && !st.in_done &&
        !st.closed && !dead_) {
      return ErrTimeout();
    }
  }
}

base::Error H2Conn::SubmitHead(H2Stream& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                               bool has_body, bool wake) {
  std::lock_guard lock(mu_);
  if (st.closed || dead_) return ErrStreamClosed();
  st.status = status;
  st.fields = std::move(fields);
  st.head_has_body = has_body;
  st.head = H2Stream::Head::kReady;
  QueueLocked(st, wake);
  return {};
}

base::Error H2Conn::AppendBody(H2Stream& st, std::string_view data, bool wake, bool may_wait) {
  {
    std::lock_guard lock(mu_);
    if (st.closed || dead_) return ErrStreamClosed();
    st.out.append(data);
    QueueLocked(st, wake);
    if (!may_wait || st.pending_out() <= kMaxPendingOut) return {};
  }
  // Too much waiting already: this write waits for the client like a
  // flush does.
  return WaitSent(st);
}

bool H2Conn::SentLocked(const H2Stream& st) const {
  if (st.head != H2Stream::Head::kEncoded || st.pending_out() > 0 || st.mark_pending) return false;
  return sent_total_ >= st.sent_mark;
}

void H2Conn::EndBody(H2Stream& st, bool wake) {
  std::lock_guard lock(mu_);
  if (st.body_end == H2Stream::BodyEnd::kOpen) st.body_end = H2Stream::BodyEnd::kEnded;
  QueueLocked(st, wake);
}

base::Error H2Conn::WaitSent(H2Stream& st) {
  std::unique_lock lock(mu_);
  QueueLocked(st);
  Deadline deadline = state_->After(state_->opts.write_timeout);
  sent_waiters_.push_back(&st);
  auto leave = [&] {
    sent_waiters_.erase(std::remove(sent_waiters_.begin(), sent_waiters_.end(), &st), sent_waiters_.end());
  };
  while (!SentLocked(st)) {
    if (st.closed || dead_) {
      leave();
      return ErrStreamClosed();
    }
    if (st.cv.wait_until(lock, deadline) == std::cv_status::timeout && !SentLocked(st)) {
      // The client does not take the answer: give the stream up.
      leave();
      st.reset_wanted = true;
      st.reset_code = NGHTTP2_CANCEL;
      QueueLocked(st);
      auto ctx = st.req.ctx;
      lock.unlock();
      ctx->Cancel();
      return ErrTimeout();
    }
  }
  leave();
  return {};
}

void H2Conn::Reset(H2Stream& st, uint32_t code, bool wake) {
  std::lock_guard lock(mu_);
  st.reset_wanted = true;
  st.reset_code = code;
  QueueLocked(st, wake);
}

void H2Conn::RunHandler(std::shared_ptr<H2Stream> st, bool on_loop) {
  H2Writer writer(this, st.get(), st->req.method == "HEAD", on_loop, true,
                  [state = state_.get()] { return state->Now(); });
  bool ok = CallHandler(state_->opts.handler, st->req, writer);
  if (ok && writer.deferred()) {
    bool end_wait;
    {
      // Under mu_: a draining connection looks for waiting answers.
      std::lock_guard lock(mu_);
      st->deferred_answer = writer.deferred();
      end_wait = ending_waits_;
    }
    if (end_wait) writer.deferred()->EndWait();
    return ParkDeferred(st, on_loop);
  }
  FinishHandler(st, writer, ok, on_loop);
}

void H2Conn::ParkDeferred(const std::shared_ptr<H2Stream>& st, bool on_loop) {
  // Weak: a completion kept by its completer must not keep the connection.
  auto wake = [weak = weak_from_this(), weak_st = std::weak_ptr<H2Stream>(st), loop = loop_] {
    // A stopped loop refuses: the connection ends with it.
    (void)loop->Post([weak, weak_st] {
      auto self = weak.lock();
      auto stream = weak_st.lock();
      if (!self || !stream) return;
      self->AnswerDeferred(stream);
      self->Pump();
    });
  };
  if (!st->deferred_answer->Park(wake)) return;
  // Completed already: on the loop it is written at once, from a handler's
  // thread it goes to the loop.
  if (on_loop) return AnswerDeferred(st);
  wake();
}

void H2Conn::AnswerDeferred(const std::shared_ptr<H2Stream>& st) {
  std::shared_ptr<Deferred> deferred = std::move(st->deferred_answer);
  if (!deferred) return;
  Completion::Answer answer = deferred->Take();
  H2Writer writer(this, st.get(), st->req.method == "HEAD", true, false,
                  [state = state_.get()] { return state->Now(); });
  writer.header() = deferred->headers();
  bool ok = false;
  if (answer) {
    try {
      answer(writer);
      ok = true;
    } catch (const std::exception& e) {
      base::Logf("http: deferred answer to {} failed: {}", st->req.remote_addr, e.what());
    } catch (...) {
      base::Logf("http: deferred answer to {} failed", st->req.remote_addr);
    }
  }
  // Without an answer the stream closed already (or the connection
  // ends): the reset below changes nothing on the wire.
  FinishHandler(st, writer, ok, true);
}

void H2Conn::FinishHandler(const std::shared_ptr<H2Stream>& st, H2Writer& writer, bool ok, bool on_loop) {
  if (!ok) {
    // No answer, not a truncated success: the stream is reset.
    Reset(*st, NGHTTP2_INTERNAL_ERROR, false);
  } else {
    (void)writer.FinishQuietly();
  }
  st->req.ctx->Cancel();
  std::lock_guard lock(mu_);
  st->handler_done = true;
  // Release what the handler left unread (a client still sending is told
  // to stop once the answer is out: see CheckDraining).
  st->credit += st->in.size();
  std::string().swap(st->in);
  // One wake-up for the whole rest of the answer (the loop itself goes on
  // after a handler it ran).
  QueueLocked(*st, !on_loop);
  finished_.push_back(st->id);
  --running_;
}

}  // namespace tarnwick::http::detail::h2
