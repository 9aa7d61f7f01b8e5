// Threading: the connection thread is the only one that calls nghttp2 (the
// data read callback included, which runs inside nghttp2_session_mem_send).
// Everything a handler thread and the connection thread share sits in an
// H2Stream and is guarded by the connection's mutex `mu_`; a handler thread
// waits on its stream's `cv` and wakes the connection thread through an
// eventfd. Handlers run on the server's thread cache. The
// mutex is never held across an nghttp2 call that may run a callback which
// takes it.
#include "http/h2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "http/response.h"
#include "http/wire.h"

namespace tarnwick::http::detail {

namespace {

// Streams the client may open at once (advertised; nghttp2 refuses more).
constexpr uint32_t kMaxConcurrentStreams = 250;
// Handler threads one connection may have: streams the client reset whose
// handlers are still returning count too, so resetting cannot pile up
// threads without bound.
constexpr size_t kMaxHandlerThreads = 2 * kMaxConcurrentStreams;
// Per-stream receive window: the most a client can send ahead of what the
// handler has read.
constexpr int32_t kStreamWindow = 256 * 1024;
// Connection receive window (data is released at once at this level; the
// stream windows bound memory).
constexpr int32_t kConnectionWindow = 1024 * 1024;
// Answer bytes a handler may have waiting before its Write waits too.
constexpr size_t kMaxPendingOut = 64 * 1024;
// Encoded frames gathered before writing them to the socket.
constexpr size_t kMaxOutBuffer = 64 * 1024;
// Request body bytes still accepted (and dropped) after the answer was
// complete, before the client is told to stop sending with a reset. Some
// clients drop an answer that a reset follows too closely.
constexpr size_t kMaxDiscard = 256 * 1024;
// Bytes read from the socket per call.
constexpr size_t kReadChunk = 16 * 1024;

const base::Error& ErrStreamClosed() {
  static const base::Error err = base::Error::New("http2: stream closed");
  return err;
}

// Fields that belong to an HTTP/1.1 connection and are malformed on HTTP/2.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

class H2Conn;

class H2Request final : public Request {
 public:
  base::Result<std::string> ReadBody(size_t limit) override;
  std::shared_ptr<base::Context> context() const override { return ctx; }

  std::shared_ptr<base::Context> ctx = base::Context::Background();
  std::optional<base::Result<std::string>> body;
  H2Conn* conn = nullptr;
  struct H2Stream* stream = nullptr;
};

struct H2Stream {
  int32_t id = 0;
  H2Request req;
  size_t header_bytes = 0;
  // Body bytes dropped after the handler finished; set once the client was
  // told to stop (connection thread only).
  size_t discarded = 0;
  bool stopped = false;
  // Set when the request headers are complete and its handler started.
  bool started = false;

  // --- guarded by H2Conn::mu_ ---
  // Request body bytes received and not yet read by the handler.
  std::string in;
  bool in_done = false;
  // Bytes the handler read, to be released to the client's window.
  size_t credit = 0;
  bool continue_wanted = false;
  // nghttp2 closed the stream (answer done, or reset by either side).
  bool closed = false;
  bool handler_done = false;

  // The answer's head, once the handler committed it.
  bool head_ready = false;
  bool head_submitted = false;
  bool head_has_body = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Answer body bytes not yet taken by nghttp2.
  std::string out;
  size_t out_pos = 0;
  bool out_eof = false;
  bool eof_taken = false;
  bool deferred = false;
  // The head was submitted, and may not be encoded yet.
  bool head_unsent = false;
  // Body bytes of this stream are being encoded; after the encoding call,
  // sent_mark is the connection's output offset past them.
  bool mark_pending = false;
  uint64_t sent_mark = 0;
  uint32_t reset_code = 0;
  bool reset_wanted = false;
  bool queued = false;  // on the connection's list of streams with work
  // The handler waits on this (with H2Conn::mu_) for body bytes, for room
  // to write, and for its answer to reach the socket.
  std::condition_variable cv;

  size_t pending_out() const { return out.size() - out_pos; }
};

class H2Writer final : public ResponseBase {
 public:
  H2Writer(H2Conn* conn, H2Stream* st, bool head, Now now) : ResponseBase(head, std::move(now)), conn_(conn), st_(st) {}
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    return base::Error::New("http: Hijack is not supported on HTTP/2");
  }
  // Completes the answer after the handler returned without waking the
  // connection thread for each piece: the handler's end wakes it once.
  base::Error FinishQuietly() {
    quiet_ = true;
    return Finish();
  }

 protected:
  base::Error SendHead(int status, Headers& headers, int64_t content_length) override;
  base::Error SendBody(std::string_view data) override;
  base::Error SendFlush() override;
  base::Error SendEnd(bool complete) override;
  void HeadAnswered() override { st_->req.ctx->Cancel(); }

 private:
  H2Conn* conn_;
  H2Stream* st_;
  bool quiet_ = false;
};

class H2Conn {
 public:
  H2Conn(const std::shared_ptr<ServerState>& state, Stream& stream, uint64_t id)
      : state_(state), s_(stream), id_(id) {}
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  void Run();

  // --- called by handler threads ---
  base::Result<std::string> ReadBody(H2Stream& st, size_t limit);
  // With `wake` false these leave the connection thread asleep; a later
  // call wakes it.
  base::Error SubmitHead(H2Stream& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                         bool has_body, bool wake);
  base::Error AppendBody(H2Stream& st, std::string_view data, bool wake);
  base::Error WaitSent(H2Stream& st);
  // Marks the end of the answer's body. The handler does not wait for it:
  // the connection thread sends the rest, and resets the stream if the
  // client takes none of it for the write timeout.
  void EndBody(H2Stream& st, bool wake);
  void Reset(H2Stream& st, uint32_t code, bool wake = true);
  const ServerOptions& opts() const { return state_->opts; }

 private:
  bool Setup();
  void Teardown();
  // Marks `st` as having work for the connection thread and wakes it
  // (unless `wake` is false: the caller wakes it later). Needs mu_.
  void QueueLocked(H2Stream& st, bool wake = true);
  void ProcessQueued();
  void ReapFinished();
  bool FillOutput();
  bool WriteOutput();
  // False when the connection must end (end of stream, error).
  bool ReadInput();
  // Admits a request stream; its handler starts at the end of the read
  // (LaunchAdmitted), so body bytes that arrived with the headers are
  // already there for it.
  void StartHandler(const std::shared_ptr<H2Stream>& st);
  void LaunchAdmitted();
  void RunHandler(std::shared_ptr<H2Stream> st);
  // Ends the session with GOAWAY `code` and pushes out what is pending.
  void Terminate(uint32_t code);
  // Whether everything the handler handed over has reached the socket.
  bool SentLocked(const H2Stream& st) const;
  // Resets finished streams whose client has taken nothing of their rest
  // for the write timeout; returns when to look again.
  Deadline CheckDraining();

  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);

  std::shared_ptr<ServerState> state_;
  Stream& s_;
  uint64_t id_;
  nghttp2_session* session_ = nullptr;
  int wake_fd_ = -1;
  bool registered_ = false;
  bool torn_down_ = false;

  // --- connection thread only ---
  // Streams nghttp2 knows (until closed), by id.
  std::map<int32_t, std::shared_ptr<H2Stream>> open_;
  // Streams whose handler finished while their answer was not all taken,
  // or while their client was still sending.
  std::map<int32_t, Deadline> draining_;  // when the client last took some of the answer
  // Streams admitted during the current read, handlers not yet started.
  std::vector<std::shared_ptr<H2Stream>> admitted_;
  // Streams whose body bytes the current encoding call took.
  std::vector<std::shared_ptr<H2Stream>> marks_;
  std::string outbuf_;
  size_t outpos_ = 0;
  uint64_t gen_total_ = 0;
  uint32_t terminate_code_ = 0;

  // --- guarded by mu_ ---
  std::mutex mu_;
  std::vector<std::shared_ptr<H2Stream>> queue_;
  std::vector<int32_t> finished_;
  std::map<int32_t, std::shared_ptr<H2Stream>> live_;  // streams whose handler runs
  // Handlers still running; Teardown waits for none.
  size_t running_ = 0;
  std::condition_variable running_cv_;
  // Handlers waiting for their bytes to reach the socket.
  std::vector<H2Stream*> sent_waiters_;
  uint64_t sent_total_ = 0;
  bool wake_pending_ = false;
  bool dead_ = false;
};

base::Result<std::string> H2Request::ReadBody(size_t limit) {
  if (!body) body.emplace(conn->ReadBody(*stream, limit));
  return *body;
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

base::Error H2Writer::SendBody(std::string_view data) { return conn_->AppendBody(*st_, data, !quiet_); }

base::Error H2Writer::SendFlush() { return conn_->WaitSent(*st_); }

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

H2Conn::~H2Conn() {
  // Run ends with Teardown; this covers a Run cut short by an exception,
  // so no handler is left holding this connection.
  if (!torn_down_) Teardown();
  if (registered_) state_->Unregister(id_);
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void H2Conn::QueueLocked(H2Stream& st, bool wake) {
  if (!st.queued) {
    st.queued = true;
    // The stream is alive as long as live_ or open_ hold it; live_ is
    // guarded by mu_, which we hold.
    auto it = live_.find(st.id);
    if (it != live_.end()) queue_.push_back(it->second);
  }
  if (wake && !wake_pending_) {
    wake_pending_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

base::Result<std::string> H2Conn::ReadBody(H2Stream& st, size_t limit) {
  std::string declared = st.req.headers.Get("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(declared.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n > limit) return ErrBodyTooLarge();
  }
  std::string body;
  std::unique_lock lock(mu_);
  if (!st.in_done && base::EqualFoldASCII(st.req.headers.Get("Expect"), "100-continue") && !st.head_ready) {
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
    st.cv.wait(lock);
  }
}

base::Error H2Conn::SubmitHead(H2Stream& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                               bool has_body, bool wake) {
  std::lock_guard lock(mu_);
  if (st.closed || dead_) return ErrStreamClosed();
  st.status = status;
  st.fields = std::move(fields);
  st.head_has_body = has_body;
  st.head_ready = true;
  QueueLocked(st, wake);
  return {};
}

base::Error H2Conn::AppendBody(H2Stream& st, std::string_view data, bool wake) {
  {
    std::lock_guard lock(mu_);
    if (st.closed || dead_) return ErrStreamClosed();
    st.out.append(data);
    QueueLocked(st, wake);
    if (st.pending_out() <= kMaxPendingOut) return {};
  }
  // Too much waiting already: this write waits for the client like a
  // flush does.
  return WaitSent(st);
}

bool H2Conn::SentLocked(const H2Stream& st) const {
  if (!st.head_submitted || st.head_unsent || st.pending_out() > 0 || st.mark_pending) return false;
  return sent_total_ >= st.sent_mark;
}

void H2Conn::EndBody(H2Stream& st, bool wake) {
  std::lock_guard lock(mu_);
  st.out_eof = true;
  QueueLocked(st, wake);
}

base::Error H2Conn::WaitSent(H2Stream& st) {
  std::unique_lock lock(mu_);
  QueueLocked(st);
  Deadline deadline = DeadlineAfter(state_->opts.write_timeout);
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

void H2Conn::RunHandler(std::shared_ptr<H2Stream> st) {
  // The clock holds no reference to the server state: a job must not own
  // the last one (see ThreadCache).
  H2Writer writer(this, st.get(), st->req.method == "HEAD", [state = state_.get()] { return state->Now(); });
  if (!CallHandler(state_->opts.handler, st->req, writer)) {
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
  // One wake-up for the whole rest of the answer.
  QueueLocked(*st);
  finished_.push_back(st->id);
  --running_;
  running_cv_.notify_all();
}

void H2Conn::StartHandler(const std::shared_ptr<H2Stream>& st) {
  {
    std::lock_guard lock(mu_);
    if (live_.size() >= kMaxHandlerThreads) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    live_[st->id] = st;
    ++running_;
  }
  st->started = true;
  admitted_.push_back(st);
}

void H2Conn::LaunchAdmitted() {
  for (auto& st : admitted_) {
    if (state_->threads.Run([this, st] { RunHandler(st); })) continue;
    std::lock_guard lock(mu_);
    live_.erase(st->id);
    --running_;
    running_cv_.notify_all();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
  }
  admitted_.clear();
}

void H2Conn::ProcessQueued() {
  std::vector<std::shared_ptr<H2Stream>> work;
  {
    std::lock_guard lock(mu_);
    work.swap(queue_);
    if (wake_pending_) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
      wake_pending_ = false;
    }
  }
  for (auto& st : work) {
    bool submit_head = false;
    bool send_continue = false;
    bool resume = false;
    bool reset = false;
    uint32_t reset_code = 0;
    size_t credit = 0;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    bool has_body = false;
    {
      std::lock_guard lock(mu_);
      st->queued = false;
      if (st->closed) {
        st->credit = 0;
        continue;
      }
      if (st->continue_wanted && !st->head_ready) send_continue = true;
      st->continue_wanted = false;
      if (st->head_ready && !st->head_submitted) {
        submit_head = true;
        status = st->status;
        fields = std::move(st->fields);
        has_body = st->head_has_body;
        st->head_submitted = true;
        st->head_unsent = true;
      }
      if (st->deferred && (st->pending_out() > 0 || st->out_eof)) {
        st->deferred = false;
        resume = true;
      }
      if (st->reset_wanted) {
        reset = true;
        reset_code = st->reset_code;
        st->reset_wanted = false;
      }
      credit = st->credit;
      st->credit = 0;
    }
    if (send_continue) {
      nghttp2_nv nv = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
    }
    if (submit_head) {
      std::string status_text = std::to_string(status);
      std::vector<nghttp2_nv> nva;
      nva.reserve(fields.size() + 1);
      auto add = [&](const std::string& n, const std::string& v) {
        nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string kStatus = ":status";
      add(kStatus, status_text);
      for (const auto& [n, v] : fields) add(n, v);
      nghttp2_data_provider provider{};
      provider.source.ptr = st.get();
      provider.read_callback = &H2Conn::ReadData;
      int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), has_body ? &provider : nullptr);
      if (rv != 0) reset = true, reset_code = NGHTTP2_INTERNAL_ERROR;
    }
    if (credit > 0) nghttp2_session_consume_stream(session_, st->id, credit);
    if (resume) nghttp2_session_resume_data(session_, st->id);
    if (reset) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, reset_code);
  }
}

void H2Conn::ReapFinished() {
  std::lock_guard lock(mu_);
  for (int32_t id : finished_) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    const H2Stream& st = *it->second;
    if (!st.closed && st.head_has_body && !st.eof_taken) draining_[id] = Clock::now();
    live_.erase(it);
  }
  finished_.clear();
}

Deadline H2Conn::CheckDraining() {
  Deadline next = kNoDeadline;
  Deadline now = Clock::now();
  for (auto it = draining_.begin(); it != draining_.end();) {
    auto open = open_.find(it->first);
    bool done = open == open_.end();
    if (!done) {
      std::lock_guard lock(mu_);
      done = open->second->closed || open->second->eof_taken;
    }
    if (done) {
      it = draining_.erase(it);
      continue;
    }
    Deadline limit = it->second + state_->opts.write_timeout;
    if (now >= limit) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, it->first, NGHTTP2_CANCEL);
      it = draining_.erase(it);
      continue;
    }
    next = std::min(next, limit);
    ++it;
  }
  return next;
}

bool H2Conn::FillOutput() {
  // Streams whose bytes an encoding call took are covered once the call
  // returns: a DATA frame (or, for a call that found nothing to send, the
  // HEADERS before it) is encoded whole by then.
  auto settle_marks = [&] {
    if (marks_.empty()) return;
    std::lock_guard lock(mu_);
    for (auto& st : marks_) {
      st->mark_pending = false;
      st->sent_mark = std::max(st->sent_mark, gen_total_);
      st->cv.notify_all();
    }
    marks_.clear();
  };
  bool ok = true;
  while (outbuf_.size() - outpos_ < kMaxOutBuffer) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n > 0) {
      outbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      gen_total_ += static_cast<uint64_t>(n);
    }
    settle_marks();
    if (n == 0) break;
  }
  settle_marks();
  if (ok && !nghttp2_session_want_write(session_)) {
    // Everything encodable is encoded, submitted heads included.
    std::lock_guard lock(mu_);
    for (auto& [id, st] : live_) {
      if (st->head_unsent) {
        st->head_unsent = false;
        st->sent_mark = std::max(st->sent_mark, gen_total_);
        st->cv.notify_all();
      }
    }
  }
  return ok;
}

bool H2Conn::WriteOutput() {
  while (outpos_ < outbuf_.size()) {
    auto n = s_.WriteSome(std::string_view(outbuf_).substr(outpos_));
    if (!n.ok()) return false;
    if (*n == 0) break;
    outpos_ += *n;
    std::lock_guard lock(mu_);
    sent_total_ += *n;
    for (H2Stream* st : sent_waiters_) {
      if (sent_total_ >= st->sent_mark) st->cv.notify_all();
    }
  }
  if (outpos_ == outbuf_.size()) {
    outbuf_.clear();
    outpos_ = 0;
  }
  return true;
}

bool H2Conn::ReadInput() {
  char buf[kReadChunk];
  bool more = true;
  // A bounded number of reads per round, so output gets its turn.
  for (int i = 0; i < 16 && more; ++i) {
    auto n = s_.Read(buf, sizeof buf, Clock::now());
    if (!n.ok()) {
      more = base::Is(n.error(), ErrTimeout());
      break;
    }
    if (*n == 0) {
      more = false;
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *n);
    if (rv < 0) {
      uint32_t code = terminate_code_ != 0 ? terminate_code_ : static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR);
      if (rv == NGHTTP2_ERR_FLOODED) code = NGHTTP2_ENHANCE_YOUR_CALM;
      LaunchAdmitted();
      Terminate(code);
      return false;
    }
  }
  LaunchAdmitted();
  return more;
}

void H2Conn::Terminate(uint32_t code) {
  nghttp2_session_terminate_session(session_, code);
  // Best effort: the GOAWAY goes out if the socket takes it promptly.
  Deadline deadline = DeadlineAfter(std::chrono::milliseconds(1000));
  while (FillOutput() && outpos_ < outbuf_.size() && Clock::now() < deadline) {
    if (!WriteOutput()) break;
    if (outpos_ < outbuf_.size()) {
      pollfd p{s_.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
}

ssize_t H2Conn::ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  // Asked for body bytes: the stream's HEADERS frame has been encoded.
  auto it = self->open_.find(stream_id);
  if (it != self->open_.end()) self->marks_.push_back(it->second);
  auto draining = self->draining_.find(stream_id);
  if (draining != self->draining_.end()) draining->second = Clock::now();
  std::lock_guard lock(self->mu_);
  st->head_unsent = false;
  st->mark_pending = true;
  size_t n = std::min(length, st->pending_out());
  if (n == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  if (st->out_pos == st->out.size()) {
    st->out.clear();
    st->out_pos = 0;
  }
  if (st->pending_out() == 0 && st->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->eof_taken = true;
  }
  st->cv.notify_all();
  return static_cast<ssize_t>(n);
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->req.conn = self;
  st->req.stream = st.get();
  self->open_[st->id] = st;
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(frame->hd.stream_id);
  if (it == self->open_.end()) return 0;
  H2Stream& st = *it->second;
  // The same accounting as HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE.
  st.header_bytes += namelen + valuelen + 32;
  if (st.header_bytes > self->state_->opts.max_header_bytes) {
    self->terminate_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (st.started) return 0;  // trailers: counted, not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st.req.method = std::string(v);
  } else if (n == ":path") {
    st.req.target = std::string(v);
  } else if (n == ":authority") {
    st.req.host = std::string(v);
  } else if (!n.empty() && n[0] != ':') {
    st.req.headers.Add(n, v);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(frame->hd.stream_id);
  if (it == self->open_.end()) return 0;
  auto st = it->second;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    H2Request& r = st->req;
    if (r.host.empty()) r.host = r.headers.Get("Host");
    r.proto = "HTTP/2.0";
    r.remote_addr = self->s_.remote_addr();
    r.tls = self->s_.tls();
    if (!SplitTarget(r.target, &r.path, &r.raw_query) || r.target == "*") {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    if (end_stream) st->in_done = true;
    self->StartHandler(st);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    std::lock_guard lock(self->mu_);
    st->in_done = true;
    st->cv.notify_all();
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* user) {
  auto* self = static_cast<H2Conn*>(user);
  nghttp2_session_consume_connection(session, len);
  auto it = self->open_.find(stream_id);
  bool keep = false;
  if (it != self->open_.end() && it->second->started) {
    std::lock_guard lock(self->mu_);
    H2Stream& st = *it->second;
    if (!st.handler_done) {
      st.in.append(reinterpret_cast<const char*>(data), len);
      keep = true;
      st.cv.notify_all();
    }
  }
  // Data nobody will read is released at once.
  if (!keep) nghttp2_session_consume_stream(session, stream_id, len);
  if (!keep && it != self->open_.end() && it->second->started && !it->second->stopped) {
    H2Stream& st = *it->second;
    st.discarded += len;
    bool answered;
    {
      std::lock_guard lock(self->mu_);
      answered = st.handler_done && st.head_submitted && !st.head_unsent &&
                 (!st.head_has_body || (st.eof_taken && !st.mark_pending));
    }
    if (answered && st.discarded > kMaxDiscard) {
      // The answer is out and the client keeps sending: tell it to stop.
      st.stopped = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(stream_id);
  if (it == self->open_.end()) return 0;
  auto st = it->second;
  self->open_.erase(it);
  {
    std::lock_guard lock(self->mu_);
    st->closed = true;
    st->cv.notify_all();
  }
  // A stream that ends before its handler is done was reset: the handler
  // stops.
  st->req.ctx->Cancel();
  return 0;
}

bool H2Conn::Setup() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  uint32_t header_list = static_cast<uint32_t>(std::min<size_t>(state_->opts.max_header_bytes, UINT32_MAX));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void H2Conn::Run() {
  if (!Setup()) return;
  registered_ = state_->Register(id_, [this]() -> std::shared_ptr<base::Context> {
    s_.Shutdown();
    return nullptr;
  });
  if (!registered_) return;

  auto idle_timeout = state_->opts.read_header_timeout;
  Deadline idle_since = Clock::now();
  Deadline stalled_since = kNoDeadline;
  while (true) {
    ProcessQueued();
    ReapFinished();
    if (!FillOutput()) break;
    // After encoding, so that resets of answered streams follow their
    // answers at once.
    Deadline draining_check = CheckDraining();
    if (nghttp2_session_want_write(session_) && !FillOutput()) break;
    size_t before = outpos_;
    if (!WriteOutput()) break;
    bool pending = outpos_ < outbuf_.size();
    if (!pending || outpos_ != before) stalled_since = pending ? Clock::now() : kNoDeadline;
    if (pending && stalled_since == kNoDeadline) stalled_since = Clock::now();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && !pending) break;

    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = open_.empty() && live_.empty();
    }
    if (!idle) idle_since = Clock::now();
    Deadline wake_at = kNoDeadline;
    if (idle) wake_at = idle_since + idle_timeout;
    if (pending) wake_at = std::min(wake_at, stalled_since + state_->opts.write_timeout);
    wake_at = std::min(wake_at, draining_check);
    int timeout_ms = -1;
    if (wake_at != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<long long>(left + 1, 0));
    }
    pollfd fds[2] = {{s_.fd(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (s_.shut_down()) break;
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadInput()) break;
    }
    Deadline now = Clock::now();
    if (pending && now >= stalled_since + state_->opts.write_timeout) break;  // the client stopped reading
    if (idle && now >= idle_since + idle_timeout) {
      Terminate(NGHTTP2_NO_ERROR);
      break;
    }
  }
  Teardown();
}

void H2Conn::Teardown() {
  torn_down_ = true;
  s_.Shutdown();
  std::vector<std::shared_ptr<base::Context>> fire;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    for (auto& [id, st] : live_) {
      st->closed = true;
      fire.push_back(st->req.ctx);
      st->cv.notify_all();
    }
  }
  for (auto& ctx : fire) ctx->Cancel();
  std::unique_lock lock(mu_);
  running_cv_.wait(lock, [&] { return running_ == 0; });
  live_.clear();
  queue_.clear();
  lock.unlock();
  open_.clear();
}

}  // namespace

void ServeH2(const std::shared_ptr<ServerState>& state, Stream& stream, uint64_t id) {
  H2Conn conn(state, stream, id);
  conn.Run();
}

}  // namespace tarnwick::http::detail
