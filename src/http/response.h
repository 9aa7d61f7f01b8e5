// What every answer has in common, whatever carries it (HTTP/1.1 or an
// HTTP/2 stream): the handler's headers, the status, buffering of small
// answers so they go out whole with a Content-Length, the switch to
// streaming once an answer outgrows the buffer or is flushed, HEAD answers
// without a body, and the checks against writing more than was declared.
// A transport supplies the four Send* steps.
//
// Threading: a writer belongs to the handler's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"

namespace tarnwick::http::detail {

// Writing a body after a status that has none (1xx, 204, 304).
const base::Error& ErrBodyNotAllowed();  // "http: request method or response status code does not allow body"
// Writing past the Content-Length the handler declared.
const base::Error& ErrContentLength();  // "http: wrote more than the declared Content-Length"
// A flush or write after a HEAD answer's head went out: there is no body to
// send, so a streaming handler (an event stream) ends there instead of
// pinging a client that will never see a byte.
const base::Error& ErrHeadAnswered();  // "http: the answer to HEAD is complete"

// A write after the handler deferred its answer.
const base::Error& ErrDeferred();  // "http: the answer was deferred"

// The engine's Completion: an answer a handler deferred, from Defer until
// the connection's I/O thread takes it, or the wait ends without one (the
// request's context fired: the client departed or the server closed).
// Its context() fires with the request's, and also when the client ended
// its sending side (EndWait): the completer stops waiting then, and the
// answer it gives is still written.
class Deferred final : public Completion, public std::enable_shared_from_this<Deferred> {
 public:
  // Hands a task to the connection's I/O thread; false when that thread's
  // loop has stopped (the task is then dropped).
  using Poster = std::function<bool(std::function<void()>)>;
  Deferred(std::shared_ptr<base::Context> ctx, Headers headers, Poster post = nullptr)
      : ctx_(std::move(ctx)), wait_(base::Context::WithCancel(ctx_)), headers_(std::move(headers)),
        post_(std::move(post)) {}
  using Completion::Complete;
  bool Complete(Answer answer) override;
  std::shared_ptr<base::Context> context() const override { return wait_; }
  void Run(std::function<void()> job) override;
  // The client half-closed: the completer is told to answer now.
  void EndWait() { wait_->Cancel(); }
  // The headers the handler set before it deferred.
  const Headers& headers() const { return headers_; }

  // The transport, once the handler has returned and the connection waits
  // in its loop: true when the wait is over already (Take now); otherwise
  // `wake` runs once, on the thread that completes the answer or fires the
  // context, and the transport calls Take then (on its I/O thread).
  bool Park(std::function<void()> wake);
  // Ends the wait: the answer, or null when there is none (the context
  // fired first). Complete returns false from then on.
  Answer Take();

 private:
  // The context fired: the wait is over without an answer.
  void Cancelled();

  const std::shared_ptr<base::Context> ctx_;  // the request's
  const std::shared_ptr<base::Context> wait_;
  const Headers headers_;
  const Poster post_;
  std::mutex mu_;
  enum class State { kWaiting, kCompleted, kOver };
  State state_ = State::kWaiting;
  Answer answer_;
  std::function<void()> wake_;
};

// Runs the handler for `r`; false when it threw (logged without the path,
// which may carry a one-time credential). Whatever it left behind is then
// no answer: the transport ends the exchange rather than present a
// truncated success.
bool CallHandler(const Handler& handler, Request& r, ResponseWriter& w);

class ResponseBase : public ResponseWriter {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  ResponseBase(bool head, Now now);

  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;
  bool header_written() const override { return wrote_header_; }
  std::shared_ptr<Completion> Defer() override;
  // The deferred answer, after the handler called Defer.
  const std::shared_ptr<Deferred>& deferred() const { return deferred_; }

  // Completes the answer after the handler returned: sends what is still
  // buffered (with a Content-Length when nothing went out yet) and ends the
  // body. Returns the first failure of the answer.
  base::Error Finish();

 protected:
  // Puts the status and headers on their way. `content_length` is the
  // body's size when known, -1 when the body streams.
  virtual base::Error SendHead(int status, Headers& headers, int64_t content_length) = 0;
  // Body bytes after SendHead; the transport may buffer them.
  virtual base::Error SendBody(std::string_view data) = 0;
  // Pushes what the transport buffered to the client.
  virtual base::Error SendFlush() = 0;
  // Ends the body; `complete` is false when fewer bytes than declared
  // were written (the client must not take the answer as whole).
  virtual base::Error SendEnd(bool complete) = 0;

  bool head() const { return head_; }
  bool committed() const { return committed_; }
  int status() const { return status_; }
  // Records a transport failure: every later write returns it.
  base::Error Fail(base::Error err);
  // Runs once the head of a HEAD answer went out on a Flush: the request
  // is over for its handler (the transport fires its context).
  virtual void HeadAnswered() {}
  // The context a deferred answer carries; null when this writer cannot
  // defer.
  virtual std::shared_ptr<base::Context> DeferContext() { return nullptr; }
  // How a deferred answer hands work to the connection's I/O thread
  // (Completion::Run); none runs it on the caller's thread.
  virtual Deferred::Poster DeferPoster() { return nullptr; }

 private:
  base::Error Commit(bool final);

  Headers header_;
  bool head_;
  Now now_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool body_allowed_ = true;
  std::string buf_;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  base::Error failed_;
  std::shared_ptr<Deferred> deferred_;
};

}  // namespace tarnwick::http::detail
