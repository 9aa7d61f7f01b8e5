#include "base/log.h"
#include "base/text.h"
#include "http/h1.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "http/h1_wire.h"
#include "http/h2.h"
#include "http/response.h"
#include "http/thread_cache.h"
#include "http/wire.h"

namespace tarnwick::http::detail {

namespace {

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

// Request bodies up to this size are read by the I/O thread before the
// handler runs (this service takes none larger), so a slow sender holds no
// thread; a longer one is left to the handler's thread.
constexpr size_t kMaxPreRead = 1 << 20;
// Reads per readiness event, so one busy client cannot starve the others
// of its I/O thread.
constexpr int kReadsPerEvent = 8;
// After an answer on a connection that will not be reused, what the client
// still sends is read and dropped for at most this long and this much:
// closing with unread bytes would reset the connection and destroy the
// answer in flight. Enough for a client that writes a whole oversized body
// before it reads the refusal, bounded so no client can keep it up.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 64 << 20;

constexpr uint32_t kReadEvents = kReadable | kPeerClosed;
constexpr uint32_t kWriteEvents = kWritable;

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
       uint64_t id)
      : state_(std::move(state)), loop_(std::move(loop)), stream_(std::move(stream)), id_(id) {}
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
  bool AnsweredFromHead() const {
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

base::Result<std::string> H1Request::ReadBody(size_t limit) {
  if (!body_) body_.emplace(conn_->ReadBody(*this, limit));
  return *body_;
}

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
    StartH2(state_, loop_, std::move(stream), id_);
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

bool Conn::PreRead() {
  // A client waiting for "100 Continue" sends nothing before the handler
  // asks; a body longer than this service takes is the handler's to refuse.
  if (body_done_ || expect_continue_ || (!chunked_ && remaining_ > kMaxPreRead)) return true;
  std::string_view avail(in_.data() + pos_, in_.size() - pos_);
  size_t room = kMaxPreRead + 1 - body_.size();
  if (chunked_) {
    size_t used = 0;
    auto status = decoder_.Feed(avail, &body_, room, &used);
    pos_ += used;
    // A malformed body is the handler's to see, as a failed read, and the
    // connection cannot go on past it.
    if (status == ChunkedDecoder::Status::kError) {
      body_malformed_ = true;
      body_done_ = true;
      close_after_ = true;
    }
    if (status == ChunkedDecoder::Status::kDone) body_done_ = true;
  } else {
    size_t n = std::min<uint64_t>(avail.size(), remaining_);
    KeepBody(avail.substr(0, n));
    pos_ += n;
    remaining_ -= n;
    body_done_ = remaining_ == 0;
  }
  // What went into body_ leaves in_ at once: a body is held once, not
  // twice.
  in_.erase(0, pos_);
  pos_ = 0;
  return body_done_ || body_.size() > kMaxPreRead;
}

void Conn::KeepBody(std::string_view data) {
  size_t need = body_.size() + data.size();
  if (need > body_.capacity()) {
    // Doubling, but never past the length the head declared: a body of
    // 1 MiB takes 1 MiB, not the 2 MiB that plain doubling can reach.
    body_.reserve(std::min<uint64_t>(std::max(need, 2 * body_.capacity()), body_.size() + remaining_));
  }
  body_.append(data);
}

void Conn::TrimInput() {
  if (pos_ > 0 && pos_ == in_.size()) {
    std::string().swap(in_);
  } else if (pos_ > 0 || in_.capacity() > kReadChunk * kReadsPerEvent) {
    in_ = in_.substr(pos_);
  }
  pos_ = 0;
}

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

base::Result<size_t> Conn::Fill(Deadline deadline) {
  if (pos_ > 0 && pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
  // Read into a scratch buffer and append only what arrived: growing in_
  // by a whole chunk first would zero-fill it on every read.
  char chunk[kReadChunk];
  auto r = stream_->Read(chunk, kReadChunk, deadline);
  if (r.ok()) in_.append(chunk, *r);
  return r;
}

base::Result<bool> Conn::ConsumeBody(std::string* out, size_t limit, Deadline deadline) {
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

base::Result<std::string> Conn::ReadBody(H1Request& req, size_t limit) {
  std::string body = std::move(body_);
  body_.clear();
  if (body.size() > limit) {
    close_after_ = true;
    return ErrBodyTooLarge();
  }
  if (body_skipped_) {
    // Answered from its head, or its path takes none: it may not be read.
    return ErrBodyTooLarge();
  }
  if (body_done_) {
    // Read whole by the I/O thread; a malformed chunked body stopped it.
    if (body_malformed_) return ErrMalformedChunked();
    return body;
  }
  if (!chunked_ && remaining_ > limit - body.size()) {
    // Refused before a byte more of it is invited or read.
    close_after_ = true;
    return ErrBodyTooLarge();
  }
  if (on_loop_) {
    // A request runs on the I/O thread with its whole body.
    close_after_ = true;
    return ErrBodyTooLarge();
  }
  if (expect_continue_) {
    expect_continue_ = false;
    if (!writer_->committed()) {
      auto err = stream_->Write(SerializeHead(100, {}, false), state_->After(state_->opts.write_timeout));
      if (err) {
        WriteFailed(req);
        return err;
      }
    }
  }
  auto done = ConsumeBody(&body, limit, body_deadline_);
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

void Conn::StartWatching(H1Request& req) {
  // Watched even when the next request is already buffered: a client that
  // pipelines and then leaves is gone all the same.
  if (watching_ || !state_->watcher) return;
  watching_ = true;
  if (slot_ == nullptr) slot_ = state_->watcher->Add(stream_.get());
  std::weak_ptr<base::Context> weak = req.ctx_;
  std::weak_ptr<base::Context> weak_over = req.over_;
  // The connection outlives its watch: Remove waits for a running callback.
  state_->watcher->Watch(slot_, [this, weak, weak_over] {
    if (auto ctx = departure_ends_exchange_.load() ? weak_over.lock() : weak.lock()) ctx->Cancel();
  });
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

}  // namespace

void StartConnection(std::shared_ptr<ServerState> state, const std::shared_ptr<EventLoop>& loop,
                     std::unique_ptr<Stream> stream, uint64_t id) {
  int fd = stream->fd();
  auto conn = std::make_shared<Conn>(std::move(state), loop, std::move(stream), id);
  if (!loop->Adopt(conn, fd, kReadEvents)) return;
  conn->Start();
}

}  // namespace tarnwick::http::detail
