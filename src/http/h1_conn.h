// The HTTP/1.1 connection's parts, shared by its three files: h1_conn.cpp
// (the connection on its I/O thread's loop: its events, working through
// the bytes read, its lingering close), h1_body.cpp (reading a request's
// body, by the I/O thread ahead of the handler or by the handler's thread)
// and h1_writer.cpp (answering: the writer, a request run on the loop or
// handed to a thread, and a deferred answer parked, taken and resumed).
// See h1.h for the behaviour.
//
// Threading: exactly one thread touches a Conn at a time, its loop's or
// the one a request was handed to (see Conn); what the server's kill
// function and the disconnect watcher reach from other threads is guarded
// by `ctx_mu_` or atomic.
#pragma once

#include "http/h1.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/h1_wire.h"
#include "http/response.h"
#include "http/wire.h"

namespace tarnwick::http::detail::h1 {

// Bytes asked of the socket per read.
inline constexpr size_t kReadChunk = 16 * 1024;
// An unread request body up to this size is read and dropped after the
// handler, so the connection can serve the next request; a longer one
// closes the connection instead (reading it could take long).
inline constexpr size_t kMaxDiscard = 256 * 1024;
// Request bodies up to this size are read by the I/O thread before the
// handler runs (this service takes none larger), so a slow sender holds no
// thread; a longer one is left to the handler's thread.
inline constexpr size_t kMaxPreRead = 1 << 20;
// Reads per readiness event, so one busy client cannot starve the others
// of its I/O thread.
inline constexpr int kReadsPerEvent = 8;
// After an answer on a connection that will not be reused, what the client
// still sends is read and dropped for at most this long and this much:
// closing with unread bytes would reset the connection and destroy the
// answer in flight. Enough for a client that writes a whole oversized body
// before it reads the refusal, bounded so no client can keep it up.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
inline constexpr size_t kLingerBytes = 64 << 20;

inline constexpr uint32_t kReadEvents = kReadable | kPeerClosed;
inline constexpr uint32_t kWriteEvents = kWritable;

class Conn;

class H1Request final : public Request {
 public:
  explicit H1Request(Conn* conn) : conn_(conn) {}
  base::Result<std::string> ReadBody(size_t limit) override;
  std::shared_ptr<base::Context> context() const override { return ctx_; }

  // Fires when the exchange is over: the client reset the connection, a
  // write failed, the server closed, or the answer is done. A deferred
  // answer lives until then.
  std::shared_ptr<base::Context> over_ = base::Context::Background();
  // The handler's: fires with over_, and also when the client ends its
  // sending side while the handler runs (the disconnect watcher cannot
  // tell that from leaving), so that a handler stops waiting; an answer it
  // defers after that is still asked for at once (Conn::Deferring).
  std::shared_ptr<base::Context> ctx_ = base::Context::WithCancel(over_);
  std::optional<base::Result<std::string>> body_;

 private:
  Conn* conn_;
};

class H1Writer final : public ResponseBase {
 public:
  // `may_defer`: the writer of a handler (not of an answer that was
  // deferred already).
  H1Writer(Conn* conn, H1Request* req, bool head, bool may_defer, Now now)
      : ResponseBase(head, std::move(now)), conn_(conn), req_(req), may_defer_(may_defer) {}
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override;
  std::shared_ptr<Completion> Defer() override;
  using ResponseBase::committed;

 protected:
  base::Error SendHead(int status, Headers& headers, int64_t content_length) override;
  base::Error SendBody(std::string_view data) override;
  base::Error SendFlush() override;
  base::Error SendEnd(bool complete) override;
  void HeadAnswered() override { req_->ctx_->Cancel(); }
  std::shared_ptr<base::Context> DeferContext() override;
  Deferred::Poster DeferPoster() override;

 private:
  base::Error WriteOut();
  Conn* conn_;
  H1Request* req_;
  bool may_defer_;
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

// One connection from accept to close. It lives on its I/O thread's loop
// while it waits for bytes, for a deferred answer or for the socket to take
// its answer, and moves
// to a cached thread for a request whose handler may block (or for the
// whole of an HTTP/2 connection), coming back when the answer is complete.
// Exactly one thread touches it at a time: its loop's, or the one it was
// handed to (the hand-over goes through the loop's task queue).
class Conn final : public EventLoop::Handler, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerState> state, std::shared_ptr<EventLoop> loop, std::unique_ptr<Stream> stream,
       uint64_t id, EventLoop::Share share)
      : state_(std::move(state)),
        loop_(std::move(loop)),
        share_(std::move(share)),
        stream_(std::move(stream)),
        id_(id) {}
  // The kill function registered by Start points at this object: it must
  // be gone before the object is.
  ~Conn() override {
    // A deferred answer still waiting learns that nobody will read it.
    if (req_) req_->over_->Cancel();
    if (slot_ != nullptr) state_->watcher->Remove(slot_);
    if (hijacked_ || handed_to_h2_) return;
    state_->Unregister(id_);
    stream_.reset();
    state_->ConnDone();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On the loop's thread, once the loop holds the connection.
  void Start();
  void OnEvent(uint32_t events) override;
  void OnDeadline() override { Close(); }
  // The server drains (a posted task, on the loop): an idle connection, or
  // one whose request has not reached its handler, ends now; one whose
  // answer is on its way ends once it is written; a deferred answer still
  // waiting is asked for at once (EndDeferredWait).
  void OnDrain();

  // Pieces used by the request, writer and taken-over connection.
  Stream& stream() { return *stream_; }
  bool hijacked() const { return hijacked_; }
  const std::shared_ptr<EventLoop>& loop() const { return loop_; }
  const ServerOptions& opts() const { return state_->opts; }
  const ServerState& state() const { return *state_; }
  void CloseAfter() { close_after_ = true; }
  bool close_after() const { return close_after_; }
  bool http11() const { return http11_; }
  // Whether the handler runs on the I/O thread: its answer is gathered and
  // written by the loop, never waited for.
  bool on_loop() const { return on_loop_; }
  void QueueAnswer(std::string_view bytes) { out_ += bytes; }
  base::Result<std::string> ReadBody(H1Request& req, size_t limit);
  base::Result<std::unique_ptr<HijackedConn>> Hijack(H1Request& req);
  // A failed write ends the connection and tells the handler at once.
  // The handler defers its answer (on its thread). The client's end of
  // sending, seen by the disconnect watcher from here on while the
  // handler still runs, is its departure, which the deferred answer sees
  // too. Seen before, it fired the request's context only: the deferred
  // answer lives, and once the connection waits for it, its loop sees
  // that end as any (DeferredEvent), so the wait ends at once.
  void Deferring() { departure_ends_exchange_.store(true); }
  void WriteFailed(H1Request& req) {
    close_after_ = true;
    stream_->Shutdown();
    req.over_->Cancel();
  }

 private:
  // kDeferred: the handler deferred its answer; the connection waits for
  // it, watching only for the client's end (pipelined bytes stay unread
  // until the answer is out, but for TLS records read to see that end).
  enum class Phase { kHandshake, kHead, kBody, kAway, kDeferred, kWriting, kLinger };

  // --- the loop's thread ---
  void StepHandshake();
  // Reads what the socket has; false when the peer closed or failed.
  bool ReadAvailable();
  // Whether the last `added` bytes of in_ end a head (a blank line).
  bool HeadComplete(size_t added) const {
    size_t from = in_.size() - added;
    from = from > pos_ + 2 ? from - 2 : pos_;
    std::string_view fresh = std::string_view(in_).substr(from);
    return fresh.find("\n\r\n") != std::string_view::npos || fresh.find("\n\n") != std::string_view::npos;
  }
  // Works through the bytes read: heads, bodies, short requests and their
  // answers, until it must wait for the socket or a thread took over.
  void Process();
  // Sets up req_ from a complete head; false when it was refused (the
  // refusal is then queued in out_).
  bool BeginRequest();
  // Whether the handler answers req_ from its head alone (see
  // ServerOptions::answers_from_head).
  bool AnsweredFromHead() {
    return state_->opts.answers_from_head && state_->opts.answers_from_head(*req_);
  }
  // Whether req_'s path takes no body (see ServerOptions::takes_no_body).
  bool TakesNoBody() const { return state_->opts.takes_no_body && state_->opts.takes_no_body(*req_); }
  // Leaves req_'s body unread: none of it may be read, and a request that
  // came with one ends the connection after its answer.
  void SkipBody() {
    if (body_done_) return;
    body_skipped_ = true;
    body_done_ = true;
    expect_continue_ = false;
    close_after_ = true;
  }
  // Appends body bytes read by the I/O thread to body_.
  void KeepBody(std::string_view data);
  // After a request: input past it stays, in a buffer no larger than it
  // needs.
  void TrimInput();
  // Reads body bytes already in in_ into body_; false while more must come.
  bool PreRead();
  // Runs the request on the I/O thread; false when the connection ended
  // or waits for a deferred answer.
  bool RunOnLoop();
  // Runs `write` (the handler, or a deferred answer) on the I/O thread
  // with a writer holding `headers`, and queues its answer; false as
  // RunOnLoop. `write` is false when the handler threw.
  bool AnswerOnLoop(const std::function<bool(H1Writer&)>& write, const Headers& headers, bool may_defer);
  // After the handler deferred its answer, on the loop: waits for it, or
  // writes it when it came already; false as RunOnLoop.
  bool ParkDeferred();
  // The deferred answer came, or the wait ended without one (a posted
  // task, on the loop).
  void DeferredReady();
  // The socket of a connection waiting for its deferred answer: a reset
  // ends it; the client's end of sending ends the wait (see
  // Completion::context).
  void DeferredEvent(uint32_t events);
  // Ends the wait for the deferred answer without giving it up (the
  // client stopped sending, or the server drains): the completer answers
  // at once, and the connection closes once that answer is written.
  void EndDeferredWait();
  // What a connection waiting for its deferred answer watches: the
  // client's end, which over TLS is a record (close_notify) as well.
  uint32_t DeferredEvents() const { return stream_->tls() ? kReadable | kPeerClosed : kPeerClosed; }
  // Takes the deferred answer and queues it; false as RunOnLoop.
  bool TakeDeferred();
  // Hands the request to a cached thread.
  void HandOff();
  // Writes out_; true when all of it went out.
  bool WriteNow();
  // Continues after an answer went out whole.
  void AnswerSent();
  void StartLinger();
  void Close() { loop_->Drop(this, stream_->fd()); }
  void WatchFor(uint32_t events) {
    if (events == watched_) return;
    watched_ = events;
    loop_->Watch(this, stream_->fd(), events);
  }
  void Refuse(int status, std::string_view detail);
  void ResetRequest();

  // --- the thread a request was handed to ---
  void ServeHandedOff();
  // Back on the loop after a handed-off request.
  void Resume();
  // Back on the loop after a handed-off request whose answer was deferred.
  void ResumeDeferred();
  base::Result<bool> ConsumeBody(std::string* out, size_t limit, Deadline deadline);
  base::Result<size_t> Fill(Deadline deadline);
  void StartWatching(H1Request& req);
  void SetCurrent(std::shared_ptr<base::Context> ctx) {
    std::lock_guard lock(ctx_mu_);
    current_ = std::move(ctx);
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<EventLoop> loop_;
  EventLoop::Share share_;
  std::unique_ptr<Stream> stream_;
  uint64_t id_;
  Phase phase_ = Phase::kHead;
  // Waiting for the first byte of the next request.
  bool idle_ = false;
  uint32_t watched_ = kReadEvents;
  bool eof_ = false;
  std::string in_;
  size_t pos_ = 0;
  std::unique_ptr<HeadParser> head_;
  std::unique_ptr<H1Request> req_;
  bool close_after_ = false;
  // The server drains: no request after the one in progress (loop's
  // thread only).
  bool draining_ = false;
  bool http11_ = true;
  bool on_loop_ = false;
  // The first byte of a TLS connection was looked at (StepHandshake).
  bool tls_checked_ = false;
  std::string out_;
  size_t out_pos_ = 0;
  size_t lingered_ = 0;

  // The request body still to come: chunked, or this many bytes; body_
  // holds what the I/O thread read of it.
  bool chunked_ = false;
  uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool body_done_ = true;
  // The body was left unread (a request answered from its head, or whose
  // path takes none); it ends the connection.
  bool body_skipped_ = false;
  bool body_malformed_ = false;
  std::string body_;
  Deadline body_deadline_ = kNoDeadline;
  bool expect_continue_ = false;

  bool watching_ = false;
  // Whether the disconnect watcher, seeing the client's end, ends the
  // whole exchange (the handler deferred) or only the handler's context.
  std::atomic<bool> departure_ends_exchange_{false};
  // This connection's place in the disconnect watcher, taken at the first
  // watch.
  DisconnectWatcher::Slot* slot_ = nullptr;
  bool hijacked_ = false;
  bool handed_to_h2_ = false;
  H1Writer* writer_ = nullptr;
  // The answer the handler deferred, until it is taken.
  std::shared_ptr<Deferred> deferred_;

  std::mutex ctx_mu_;
  std::shared_ptr<base::Context> current_;
};

}  // namespace tarnwick::http::detail::h1
