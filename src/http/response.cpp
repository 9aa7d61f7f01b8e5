/*
 * Implements what every transport's answer shares, plus the hand-off of a deferred answer.
 * ResponseBase keeps body bytes in buf_ until Commit sends the head. That happens once the buffer
 * outgrows kBufferBeforeStreaming, on Flush, or in Finish, and only Finish's commit may add a
 * Content-Length equal to the bytes written. failed_ keeps the first error, which Write and Flush
 * then return. Deferred's state moves from kWaiting to kCompleted or kOver under mu_; the
 * completer, the context's cancel callback and the transport's Park and Take race on it, and
 * whichever ends the wait runs the parked wake after unlocking.
 */
#include "http/response.h"

#include <charconv>
#include <exception>
#include <utility>

#include "base/log.h"

#include "http/wire.h"

namespace tarnwick::http::detail {

// A function-local static is built once, on first call, and each caller gets the same object back.
const base::Error& ErrBodyNotAllowed() {
  static const base::Error err =
      base::Error::New("http: request method or response status code does not allow body");
  return err;
}
const base::Error& ErrContentLength() {
  static const base::Error err = base::Error::New("http: wrote more than the declared Content-Length");
  return err;
}
const base::Error& ErrHeadAnswered() {
  static const base::Error err = base::Error::New("http: the answer to HEAD is complete");
  return err;
}

const base::Error& ErrDeferred() {
  static const base::Error err = base::Error::New("http: the answer was deferred");
  return err;
}

bool Deferred::Complete(Answer answer) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Refused when the wait already ended, when the answer is empty, or when the request's context
    // is done; a second Complete finds kCompleted and fails.
    if (state_ != State::kWaiting || !answer || ctx_->Done()) return false;
    answer_ = std::move(answer);
    state_ = State::kCompleted;
    wake = std::move(wake_);
  }
  // The moved-out callback runs after the lock is released, and since wake_ is now empty it cannot
  // run twice.
  if (wake) wake();
  return true;
}

void Deferred::Run(std::function<void()> job) {
  // Without a poster the job runs at once on the caller's thread.
  if (!post_) return job();
  // Runs once: on the loop, or, when the loop drops it at its stop, where
  // it is let go.
  struct Once {
    std::function<void()> job;
    // Runs the job if the loop destroys the posted task without running it, when the last copy of
    // `once` goes.
    ~Once() {
      if (job) job();
    }
  };
  auto once = std::make_shared<Once>();
  once->job = std::move(job);
  // std::exchange empties job before calling it, so the destructor finds nothing and the job runs
  // only once.
  if (post_([once] { std::exchange(once->job, nullptr)(); })) return;
  std::exchange(once->job, nullptr)();
}

bool Deferred::Park(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    // Completed or over already: the transport takes the answer now, and `wake` is never stored.
    if (state_ != State::kWaiting) return true;
    wake_ = std::move(wake);
  }
  // Registered only now, so that a context that fired already wakes the
  // parked transport at once.
  std::weak_ptr<Deferred> weak = weak_from_this();
  // The callback holds a weak pointer, so a registration outliving the Deferred does nothing.
  ctx_->OnCancel([weak] {
    if (auto self = weak.lock()) self->Cancelled();
  });
  return false;
}

void Deferred::Cancelled() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kWaiting) return;
    state_ = State::kOver;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

Completion::Answer Deferred::Take() {
  std::lock_guard lock(mu_);
  // Any state becomes kOver, so later Complete and Cancelled calls change nothing.
  state_ = State::kOver;
  wake_ = nullptr;
  return std::move(answer_);
}

namespace {

// A Content-Length value the handler set, or -1 when it is not a plain
// decimal number.
int64_t ParseLength(std::string_view s) {
  int64_t v = -1;
  if (s.empty()) return -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing text and out-of-range values: "12a" stops at 'a' and yields -1; "-5" parses
  // but fails v < 0.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return -1;
  return v;
}

}  // namespace

bool CallHandler(const Handler& handler, Request& r, ResponseWriter& w) {
  try {
    handler(r, w);
    return true;
  } catch (const std::exception& e) {
    base::Logf("http: handler for a request from {} failed: {}", r.remote_addr, e.what());
  } catch (...) {
    base::Logf("http: handler for a request from {} failed", r.remote_addr);
  }
  return false;
}

std::shared_ptr<Completion> ResponseBase::Defer() {
  // Deferring is possible only before the header is written, before any failure, and once.
  if (wrote_header_ || failed_ || deferred_) return nullptr;
  auto ctx = DeferContext();
  if (!ctx) return nullptr;
  deferred_ = std::make_shared<Deferred>(std::move(ctx), header_, DeferPoster());
  // Nothing more goes through this writer: the answer comes through the
  // completion.
  (void)Fail(ErrDeferred());
  return deferred_;
}

ResponseBase::ResponseBase(bool head, Now now) : head_(head), now_(std::move(now)) {}

void ResponseBase::WriteHeader(int status) {
  if (wrote_header_) return;
  // A code outside the three-digit range cannot be written on the wire.
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
}

base::Error ResponseBase::Fail(base::Error err) {
  if (!failed_) failed_ = err;
  return failed_;
}

base::Error ResponseBase::Commit(bool final) {
  committed_ = true;
  body_allowed_ = StatusAllowsBody(status_);
  if (!header_.Has("Date")) header_.Set("Date", FormatHttpDate(now_()));
  header_.Del("Transfer-Encoding");
  if (!body_allowed_) {
    // A 304 keeps its Content-Length, as HTTP lets it describe the resource; other bodiless
    // statuses lose it and any buffered bytes.
    if (status_ != 304) header_.Del("Content-Length");
    buf_.clear();
  } else if (header_.Has("Content-Length")) {
    declared_ = ParseLength(header_.Get("Content-Length"));
    if (declared_ < 0) header_.Del("Content-Length");
  }
  // A 200 finishing with 11 bytes buffered and no Content-Length gets "Content-Length: 11"; a HEAD
  // with nothing written gets none.
  if (final && body_allowed_ && declared_ < 0 && !(head_ && written_ == 0)) {
    declared_ = written_;
    header_.Set("Content-Length", std::to_string(written_));
  }
  int64_t length = body_allowed_ ? declared_ : 0;
  // Reached when the header was lowered after the writes: 11 bytes buffered, then Content-Length
  // 5, sends 5.
  if (declared_ >= 0 && static_cast<int64_t>(buf_.size()) > declared_) {
    // The handler wrote more than it declared before anything went out:
    // send what it declared and refuse the rest.
    buf_.resize(static_cast<size_t>(declared_));
    written_ = declared_;
  }
  if (auto err = SendHead(status_, header_, length)) return Fail(err);
  if (!buf_.empty()) {
    std::string pending;
    pending.swap(buf_);
    if (auto err = SendBody(pending)) return Fail(err);
  }
  return {};
}

base::Error ResponseBase::Write(std::string_view data) {
  if (failed_) return failed_;
  if (!wrote_header_) WriteHeader(200);
  if (!StatusAllowsBody(status_)) return ErrBodyNotAllowed();
  int64_t declared = declared_;
  // Until commit the handler may still change the header, so the limit is read again on every
  // write.
  if (!committed_ && header_.Has("Content-Length")) declared = ParseLength(header_.Get("Content-Length"));
  // With 10 declared and 8 written, a 3-byte write is refused and not recorded, so a smaller write
  // may still follow.
  if (declared >= 0 && written_ + static_cast<int64_t>(data.size()) > declared) return ErrContentLength();
  written_ += static_cast<int64_t>(data.size());
  if (head_ || data.empty()) return {};
  if (!committed_) {
    buf_.append(data);
    if (buf_.size() > kBufferBeforeStreaming) return Commit(false);
    return {};
  }
  if (auto err = SendBody(data)) return Fail(err);
  return {};
}

base::Error ResponseBase::Flush() {
  if (failed_) return failed_;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    if (auto err = Commit(false)) return err;
  }
  if (auto err = SendFlush()) return Fail(err);
  // For HEAD the flushed head is the whole answer; ErrHeadAnswered ends the handler's later
  // writes.
  if (head_) {
    HeadAnswered();
    return Fail(ErrHeadAnswered());
  }
  return {};
}

base::Error ResponseBase::Finish() {
  // ErrHeadAnswered alone does not stop Finish, which still ends the exchange.
  if (failed_ && !base::Is(failed_, ErrHeadAnswered())) return failed_;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    if (auto err = Commit(true)) return err;
  }
  // With 100 declared and 60 written, SendEnd is told the answer is incomplete.
  bool complete = head_ || !body_allowed_ || declared_ < 0 || written_ >= declared_;
  if (auto err = SendEnd(complete)) return Fail(err);
  return {};
}

}  // namespace tarnwick::http::detail
