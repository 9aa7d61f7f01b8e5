// The HTTP/2 connection on its I/O thread's loop (see h2_conn.h).
#include "http/h2_conn.h"


#include <algorithm>

#include "http/thread_cache.h"

namespace tarnwick::http::detail::h2 {

// Runs only once the loop and every handler thread have let go, since handler tasks capture
// shared_from_this(). The session is deleted before the stream it read from is released, and
// ConnDone comes after both.
H2Conn::~H2Conn() {
  // The last reference: no handler runs any more.
  state_->Unregister(id_);
  if (session_ != nullptr) nghttp2_session_del(session_);
  stream_.reset();
  state_->ConnDone();
}

// Called during a read of the socket. The stream is only admitted here; its handler starts in
// LaunchAdmitted after the read, once body bytes that came with the headers are in place.
void H2Conn::StartHandler(const std::shared_ptr<H2Stream>& st) {
  {
    std::lock_guard lock(mu_);
    // live_ still holds streams whose handlers have not been reaped, reset ones included. With
    // kMaxHandlerThreads at 500, a 501st stream is refused with REFUSED_STREAM, which HTTP/2
    // defines as not processed.
    if (live_.size() >= kMaxHandlerThreads) {
      SubmitReset(st->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    live_[st->id] = st;
    ++running_;
  }
  st->started = true;
  // Leaving unstarted_ lifts the head/body deadline that CheckUnstarted enforces.
  unstarted_.erase(st->id);
  admitted_.push_back(st);
}

void H2Conn::LaunchAdmitted() {
  // Takes the whole list, so admitted_ is empty again before any handler runs.
  std::vector<std::shared_ptr<H2Stream>> admitted;
  admitted.swap(admitted_);
  for (auto& st : admitted) {
    // Nothing else touches a stream's body before its handler starts. A
    // request answered from its head runs here, like a short one.
    const auto& is_short = state_->opts.is_short;
    // A stream answered from its head always runs here. Any other stream runs here only when its
    // body is whole or skipped and is_short says yes. For example, a GET whose HEADERS carried
    // END_STREAM has in_done set and can run inline.
    if (st->from_head || ((st->in_done || st->skip_body) && is_short && is_short(st->req, st->in))) {
      RunHandler(st, true);
      continue;
    }
    // When the thread cache cannot take the handler, the live_ entry and running_ count taken in
    // StartHandler are undone and the stream is refused.
    if (SharedThreads().Run([self = shared_from_this(), st] { self->RunHandler(st, false); })) continue;
    {
      std::lock_guard lock(mu_);
      live_.erase(st->id);
      --running_;
    }
    SubmitReset(st->id, NGHTTP2_REFUSED_STREAM);
  }
}

void H2Conn::ProcessQueued() {
  std::vector<std::shared_ptr<H2Stream>> work;
  {
    std::lock_guard lock(mu_);
    // Swapping under mu_ lets handlers queue new work while this batch is processed. Those later
    // items are picked up through their own wake-up.
    work.swap(queue_);
    // Before the work: what a handler queues from here on needs a wake-up
    // of its own.
    wake_pending_ = false;
  }
  if (state_->opts.seams.h2_work_taken) state_->opts.seams.h2_work_taken();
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
      // Every decision is taken under mu_ and acted on after it is released, because the nghttp2
      // calls below may run callbacks that take mu_.
      std::lock_guard lock(mu_);
      st->queued = false;
      // A closed stream has no window left to reopen, so its credit is dropped.
      if (st->closed) {
        st->credit = 0;
        continue;
      }
      // The interim 100 is sent only while no answer head is committed. A head already on its way
      // makes it pointless.
      if (st->continue_wanted && st->head == H2Stream::Head::kNone) send_continue = true;
      st->continue_wanted = false;
      if (st->head == H2Stream::Head::kReady) {
        submit_head = true;
        status = st->status;
        fields = std::move(st->fields);
        has_body = st->head_has_body;
        st->head = H2Stream::Head::kSubmitted;
      }
      // nghttp2 is resumed only when ReadData now has bytes or an end to report; otherwise it
      // would just defer again.
      if (st->deferred && (st->pending_out() > 0 || st->body_end != H2Stream::BodyEnd::kOpen)) {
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
      nghttp2_nv nv = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(kStatusName.data())),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(kContinueStatus.data())),
                       kStatusName.size(), kContinueStatus.size(), NGHTTP2_NV_FLAG_NONE};
      Check(nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr));
    }
    if (submit_head) {
      // nghttp2_submit_response copies the name/value pairs, so status_text and fields may end
      // with this iteration.
      std::string status_text = std::to_string(status);
      std::vector<nghttp2_nv> nva;
      nva.reserve(fields.size() + 1);
      auto add = [&](std::string_view n, std::string_view v) {
        nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      };
      add(kStatusName, status_text);
      for (const auto& [n, v] : fields) add(n, v);
      // The provider hands nghttp2 the stream itself; ReadData pulls the body from its out buffer.
      // Without a provider, the head carries END_STREAM.
      nghttp2_data_provider provider{};
      provider.source.ptr = st.get();
      provider.read_callback = &H2Conn::ReadData;
      int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), has_body ? &provider : nullptr);
      if (rv != 0) reset = true, reset_code = NGHTTP2_INTERNAL_ERROR;
    }
    // Bytes the handler read reopen the stream window and, up to conn_held, the connection window.
    // For example, 10 KiB read with 10 KiB held grows both windows by 10 KiB.
    if (credit > 0) {
      Check(nghttp2_session_consume_stream(session_, st->id, credit));
      ReleaseConnection(*st, credit);
    }
    if (resume) Check(nghttp2_session_resume_data(session_, st->id));
    if (reset) SubmitReset(st->id, reset_code);
  }
}

void H2Conn::ReapFinished() {
  std::lock_guard lock(mu_);
  for (int32_t id : finished_) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    const H2Stream& st = *it->second;
    // A finished handler whose stream is still open with body not yet taken by nghttp2 is timed
    // from now, so CheckDraining can reset it if the client stalls. Leaving live_ frees its slot
    // under kMaxHandlerThreads.
    if (!st.closed && st.head_has_body && st.body_end != H2Stream::BodyEnd::kTaken) draining_[id] = state_->SteadyNow();
    live_.erase(it);
  }
  finished_.clear();
}

Deadline H2Conn::CheckDraining() {
  Deadline next = kNoDeadline;
  Deadline now = state_->SteadyNow();
  for (auto it = draining_.begin(); it != draining_.end();) {
    auto open = open_.find(it->first);
    // A stream gone from open_ has been closed by nghttp2, so there is nothing left to drain.
    bool done = open == open_.end();
    if (!done) {
      // closed and body_end are guarded by mu_.
      std::lock_guard lock(mu_);
      done = open->second->closed || open->second->body_end == H2Stream::BodyEnd::kTaken;
    }
    if (done) {
      it = draining_.erase(it);
      continue;
    }
    // For example, with a time of 10 s and a 30 s write timeout, the stream is reset at 40 s
    // unless it finishes first. Until then, 40 s is reported as when to look again.
    Deadline limit = it->second + state_->opts.write_timeout;
    if (now >= limit) {
      SubmitReset(it->first, NGHTTP2_CANCEL);
      it = draining_.erase(it);
      continue;
    }
    next = std::min(next, limit);
    ++it;
  }
  return next;
}

bool H2Conn::CheckUnstarted(Deadline* next) {
  Deadline now = state_->SteadyNow();
  for (auto it = unstarted_.begin(); it != unstarted_.end();) {
    if (now < it->second) {
      *next = std::min(*next, it->second);
      ++it;
      continue;
    }
    auto open = open_.find(it->first);
    // A head still coming holds the whole connection (nothing else may be
    // sent until it is complete): the connection ends, as on HTTP/1.1.
    if (open == open_.end() || open->second->req.proto.empty()) return false;
    H2Stream& st = *open->second;
    st.awaiting_body = false;
    {
      std::lock_guard lock(mu_);
      // Swapping with an empty string frees the gathered body's storage; clear() could keep its
      // capacity.
      std::string().swap(st.in);
    }
    // Everything held for this stream goes back to the connection window, so other streams are not
    // starved by a body nobody will read.
    ReleaseConnection(st, SIZE_MAX);
    SubmitReset(st.id, NGHTTP2_CANCEL);
    it = unstarted_.erase(it);
  }
  return true;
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
  // A single call may return more than the remaining room, so outbuf_ can exceed kMaxOutBuffer;
  // the loop only stops adding once it has.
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
  // When nghttp2 has nothing left to encode, every submitted head of a live stream is encoded, so
  // its waiters can count on it.
  if (ok && !nghttp2_session_want_write(session_)) {
    // Everything encodable is encoded, submitted heads included.
    std::lock_guard lock(mu_);
    for (auto& [id, st] : live_) {
      if (st->head == H2Stream::Head::kSubmitted) {
        st->head = H2Stream::Head::kEncoded;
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
    // Zero means the socket takes nothing more for now; the rest waits for writability.
    if (*n == 0) break;
    outpos_ += *n;
    std::lock_guard lock(mu_);
    sent_total_ += *n;
    for (H2Stream* st : sent_waiters_) {
      // A waiter is woken once the connection's written total reaches the offset past that
      // stream's bytes.
      if (sent_total_ >= st->sent_mark) st->cv.notify_all();
    }
  }
  // The buffer is emptied only when fully written, so outpos_ stays a valid index into it.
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
  for (int i = 0; i < kReadsPerRound && more; ++i) {
    auto n = s_.Read(buf, sizeof buf, state_->SteadyNow());
    if (!n.ok()) {
      // Read is given the current time, so a timeout means nothing to read now, not a dead
      // connection; EOF and other errors return false.
      more = base::Is(n.error(), ErrTimeout());
      break;
    }
    if (*n == 0) {
      more = false;
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *n);
    if (rv < 0) {
      // A callback may have set terminate_code_ for the GOAWAY; nghttp2's flood detection takes
      // ENHANCE_YOUR_CALM instead.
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
  Check(nghttp2_session_terminate_session(session_, code));
  // Best effort: the GOAWAY goes out if the socket takes it now.
  if (FillOutput()) (void)WriteOutput();
}

void H2Conn::Start() {
  // The drain callback posts to the loop and holds only a weak pointer, so a drain arriving after
  // the connection is gone does nothing.
  auto drain = [weak = weak_from_this(), loop = loop_] {
    (void)loop->Post([weak] {
      if (auto self = weak.lock()) self->OnDrain();
    });
  };
  registered_ = state_->Register(
      id_,
      [this]() -> std::shared_ptr<base::Context> {
        s_.Shutdown();
        KillStreams();
        return nullptr;
      },
      drain);
  // Setup comes after registration, and either failing ends the connection.
  if (!registered_ || !Setup()) return Teardown();
  // The idle clock starts at once: a client that opens no stream within the header timeout gets
  // GOAWAY.
  idle_since_ = state_->SteadyNow();
  Pump();
}

void H2Conn::OnDrain() {
  if (torn_down_ || going_away_) return;
  going_away_ = true;
  // No stream beyond those the client has opened; they are answered, then
  // the connection ends (Pump).
  Check(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0));
  // A deferred answer still waiting is asked for now, as on HTTP/1.1.
  std::vector<std::shared_ptr<Deferred>> waiting;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a handler that defers after this moment also has its wait ended.
    ending_waits_ = true;
    for (auto& [id, st] : live_) {
      if (st->deferred_answer) waiting.push_back(st->deferred_answer);
    }
  }
  // Outside mu_: a completer may answer at once, from this thread.
  for (auto& deferred : waiting) deferred->EndWait();
  Pump();
}

void H2Conn::OnEvent(uint32_t events) {
  if (torn_down_) return;
  // The socket may have been shut down by the server's kill callback, on another thread.
  if (s_.shut_down()) return Teardown();
  if ((events & (kReadable | kPeerClosed | kHangUp | kError)) && !ReadInput()) return Teardown();
  Pump();
}

void H2Conn::OnDeadline() {
  if (torn_down_) return;
  Deadline now = state_->SteadyNow();
  // The client stopped reading.
  if (stalled_since_ != kNoDeadline && now >= stalled_since_ + state_->opts.write_timeout) return Teardown();
  if (idle_since_ != kNoDeadline && now >= idle_since_ + state_->opts.read_header_timeout) {
    Terminate(NGHTTP2_NO_ERROR);
    return Teardown();
  }
  Pump();
}

void H2Conn::Pump() {
  if (torn_down_) return;
  // Handler work goes first, so heads and bodies queued since the last round are encoded in this
  // one.
  ProcessQueued();
  ReapFinished();
  if (!FillOutput()) return Teardown();
  // After encoding, so that resets of answered streams follow their
  // answers at once.
  Deadline draining_check = CheckDraining();
  if (!CheckUnstarted(&draining_check)) {
    Terminate(NGHTTP2_NO_ERROR);
    return Teardown();
  }
  // A second encoding pass picks up the resets just submitted by the checks.
  if (nghttp2_session_want_write(session_) && !FillOutput()) return Teardown();
  size_t before = outpos_;
  if (!WriteOutput() || failed_) return Teardown();
  bool pending = outpos_ < outbuf_.size();
  if (!pending) {
    stalled_since_ = kNoDeadline;
  } else if (outpos_ != before || stalled_since_ == kNoDeadline) {
    stalled_since_ = state_->SteadyNow();
  }
  // nghttp2 wants neither reading nor writing and nothing is left in the buffer, so the session is
  // over.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && !pending) return Teardown();

  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = open_.empty() && live_.empty();
  }
  if (!idle) {
    idle_since_ = kNoDeadline;
  } else if (idle_since_ == kNoDeadline) {
    idle_since_ = state_->SteadyNow();
  }
  // A draining connection ends once no stream remains and its output is flushed.
  if (going_away_ && idle && !pending) return Teardown();
  Deadline wake_at = draining_check;
  if (idle) wake_at = std::min(wake_at, idle_since_ + state_->opts.read_header_timeout);
  if (pending) wake_at = std::min(wake_at, stalled_since_ + state_->opts.write_timeout);
  loop_->SetDeadline(this, wake_at);
  // Writability is watched only while output waits, and the loop is told only when the set
  // changes.
  uint32_t events = kReadable | kPeerClosed | (pending ? kWritable : 0u);
  if (events != watched_) {
    watched_ = events;
    loop_->Watch(this, s_.fd(), events);
  }
}

void H2Conn::KillStreams() {
  std::vector<std::shared_ptr<base::Context>> fire;
  {
    std::lock_guard lock(mu_);
    // dead_ is set with the streams closed under one lock, so a handler checking under mu_ sees
    // both together.
    dead_ = true;
    for (auto& [id, st] : live_) {
      st->closed = true;
      fire.push_back(st->req.ctx);
      st->cv.notify_all();
    }
  }
  // Contexts are cancelled after mu_ is released, from copied pointers, so whatever a cancellation
  // runs does not run under mu_.
  for (auto& ctx : fire) ctx->Cancel();
}

void H2Conn::Teardown() {
  // Teardown runs at most once, whichever of events, deadlines or Pump triggers it.
  if (torn_down_) return;
  torn_down_ = true;
  s_.Shutdown();
  KillStreams();
  // Handlers still running hold the connection; nghttp2 is not touched
  // again (Pump returns at once from now on).
  loop_->Drop(this, s_.fd());
}

}  // namespace tarnwick::http::detail::h2

namespace tarnwick::http::detail {

void StartH2(std::shared_ptr<ServerState> state, const std::shared_ptr<EventLoop>& loop,
             std::unique_ptr<Stream> stream, uint64_t id, EventLoop::Share share) {
  // The descriptor is taken before the stream moves into the connection.
  int fd = stream->fd();
  auto conn = std::make_shared<h2::H2Conn>(std::move(state), loop, std::move(stream), id, std::move(share));
  // Start runs only once the loop holds the connection, since Pump sets the loop's deadline and
  // watch for it.
  if (!loop->Adopt(conn, fd, kReadable | kPeerClosed)) return;
  conn->Start();
}

}  // namespace tarnwick::http::detail
