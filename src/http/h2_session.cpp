// The HTTP/2 session's set-up and nghttp2's callbacks, which run on the
// loop's thread inside nghttp2_session_mem_recv and _mem_send (see
// h2_conn.h).
#include "base/text.h"
#include "http/h2_conn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tarnwick::http::detail::h2 {

// Called by nghttp2 while it builds frames in mem_send. It copies at most `length` bytes of the
// stream's queued body, starting at out_pos. For example, with length 16384 and 20000 bytes
// queued, the first call copies 16384. The next call copies the remaining 3616, empties out, and
// adds EOF if the body has ended.
ssize_t H2Conn::ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  // Asked for body bytes: the stream's HEADERS frame has been encoded.
  auto it = self->open_.find(stream_id);
  // mark_pending, set below, keeps SentLocked false for this stream until its sent mark is brought
  // up to date from marks_.
  if (it != self->open_.end()) self->marks_.push_back(it->second);
  auto draining = self->draining_.find(stream_id);
  // A draining stream that is still asked for data counts as making progress as of now.
  if (draining != self->draining_.end()) draining->second = self->state_->SteadyNow();
  // out, out_pos, head and body_end are shared with the handler's thread, so they are read and
  // changed under mu_.
  std::lock_guard lock(self->mu_);
  st->head = H2Stream::Head::kEncoded;
  st->mark_pending = true;
  size_t n = std::min(length, st->pending_out());
  // Nothing is queued yet and the body may still grow. nghttp2 stops asking for this stream until
  // the data is resumed, and `deferred` records that a resume is owed.
  if (n == 0 && st->body_end == H2Stream::BodyEnd::kOpen) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  // The buffer is cleared once it is fully taken, so it does not grow with the whole body. Until
  // then, out_pos marks where the next copy starts.
  if (st->out_pos == st->out.size()) {
    st->out.clear();
    st->out_pos = 0;
  }
  // EOF is added only when nothing is left and the handler has ended the body. This can happen
  // with n == 0, which sends an empty final DATA frame. kTaken then tells the other checks that
  // the end has reached nghttp2.
  if (st->pending_out() == 0 && st->body_end != H2Stream::BodyEnd::kOpen) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->body_end = H2Stream::BodyEnd::kTaken;
  }
  // Wakes writers waiting in WaitSent or AppendBody so they check again how much is still pending.
  st->cv.notify_all();
  return static_cast<ssize_t>(n);
}

// Only a request's first HEADERS frame creates a stream; trailers and other frames return at once.
int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->req.conn = self;
  st->req.stream = st.get();
  self->open_[st->id] = st;
  // The stream must finish its head before read_header_timeout passes.
  self->unstarted_[st->id] = self->state_->After(self->state_->opts.read_header_timeout);
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(frame->hd.stream_id);
  if (it == self->open_.end()) return 0;
  H2Stream& st = *it->second;
  // The same accounting as HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE.
  st.header_bytes += namelen + valuelen + kHeaderFieldOverhead;
  // Over the limit, the whole connection fails: returning CALLBACK_FAILURE makes mem_recv fail,
  // and terminate_code_ gives the reason.
  if (st.header_bytes > self->state_->opts.max_header_bytes) {
    self->terminate_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // Trailers still count toward max_header_bytes, together with the head's own fields.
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

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(frame->hd.stream_id);
  if (it == self->open_.end()) return 0;
  auto st = it->second;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    H2Request& r = st->req;
    // :authority takes precedence, and a Host field is used only when it is absent.
    if (r.host.empty()) r.host = r.headers.Get("Host");
    r.proto = "HTTP/2.0";
    st->body_deadline = self->state_->After(self->state_->opts.read_body_timeout);
    r.remote_addr = self->s_.remote_addr();
    r.tls = self->s_.tls();
    // On a bad target the stream is reset, but it stays in open_ until OnStreamClose removes it.
    if (!SplitTarget(r.target, &r.path, &r.raw_query) || r.target == "*") {
      self->SubmitReset(st->id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    const ServerOptions& o = self->state_->opts;
    st->from_head = o.answers_from_head && o.answers_from_head(r);
    if (st->from_head || (o.takes_no_body && o.takes_no_body(r))) {
      // Decided on the head alone: the answer goes at once, and whatever
      // body comes is dropped as it arrives, never kept.
      st->skip_body = true;
      st->in_done = end_stream;
      self->StartHandler(st);
    } else if (end_stream) {
      st->in_done = true;
      self->StartHandler(st);
    } else if (base::EqualFoldASCII(r.headers.Get("Expect"), "100-continue")) {
      // The client sends its body only once the handler asks for it.
      self->StartHandler(st);
    } else {
      // The handler waits for the body, either its end or a full window, and the body timeout now
      // applies in place of the header timeout.
      st->awaiting_body = true;
      self->unstarted_[st->id] = st->body_deadline;
    }
    return 0;
  }
  // The request ends with its last DATA frame or with trailers. Either way, waiting readers see
  // in_done, and a stream held for its body starts now.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    {
      std::lock_guard lock(self->mu_);
      st->in_done = true;
      st->cv.notify_all();
    }
    if (st->awaiting_body) {
      st->awaiting_body = false;
      self->StartHandler(st);
    }
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(stream_id);
  bool keep = false;
  // Bytes are kept only for a stream whose handler may still read them, and only until that
  // handler finishes.
  if (it != self->open_.end() && !it->second->skip_body && (it->second->started || it->second->awaiting_body)) {
    std::lock_guard lock(self->mu_);
    H2Stream& st = *it->second;
    if (!st.handler_done) {
      st.in.append(reinterpret_cast<const char*>(data), len);
      keep = true;
      st.cv.notify_all();
    }
  }
  // Windows open only as bytes are consumed, so a client stalls once kStreamWindow bytes are
  // buffered. The handler must start so that reading can free the window.
  if (keep && it->second->awaiting_body && it->second->in.size() >= static_cast<size_t>(kStreamWindow)) {
    // The client cannot send more before a handler reads: a body this long
    // is a thread's to read.
    it->second->awaiting_body = false;
    self->StartHandler(it->second);
  }
  // Data nobody will read is released at once; data kept holds the
  // connection's window too until its handler reads it.
  if (keep) {
    // conn_held counts bytes whose connection window stays closed until ReleaseConnection returns
    // it.
    it->second->conn_held += len;
  } else {
    self->Check(nghttp2_session_consume_connection(session, len));
    self->Check(nghttp2_session_consume_stream(session, stream_id, len));
  }
  // After its handler started, a stream's dropped bytes are counted, so a client that keeps
  // sending after the full answer can be stopped.
  if (!keep && it != self->open_.end() && it->second->started && !it->second->stopped) {
    H2Stream& st = *it->second;
    st.discarded += len;
    bool answered;
    {
      std::lock_guard lock(self->mu_);
      answered = st.handler_done && st.head == H2Stream::Head::kEncoded &&
                 (!st.head_has_body || (st.body_end == H2Stream::BodyEnd::kTaken && !st.mark_pending));
    }
    // stopped makes sure this reset is submitted at most once.
    if (answered && st.discarded > kMaxDiscard) {
      // The answer is out and the client keeps sending: tell it to stop.
      st.stopped = true;
      self->SubmitReset(stream_id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto it = self->open_.find(stream_id);
  if (it == self->open_.end()) return 0;
  // This copy keeps the stream alive after it is erased from open_.
  auto st = it->second;
  self->open_.erase(it);
  self->unstarted_.erase(stream_id);
  // What the stream kept goes back to the connection: its handler reads
  // no more of it.
  self->ReleaseConnection(*st, SIZE_MAX);
  {
    std::lock_guard lock(self->mu_);
    // With closed set, ReadBody and WaitSent wake and return ErrStreamClosed.
    st->closed = true;
    st->cv.notify_all();
  }
  // A stream that ends before its handler is done was reset: the handler
  // stops.
  st->req.ctx->Cancel();
  return 0;
}

// Builds the server session with this object as every callback's `user`. It then queues the local
// settings and widens the connection window, and returns false if any step fails.
bool H2Conn::Setup() {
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
  // Windows are reopened only by this code's consume calls, so a slow handler holds back its
  // client.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // The setting is 32 bits, so a larger limit is capped at UINT32_MAX.
  uint32_t header_list = static_cast<uint32_t>(std::min<size_t>(state_->opts.max_header_bytes, UINT32_MAX));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  // Stream 0 is the connection: its receive window is set to kConnectionWindow.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

}  // namespace tarnwick::http::detail::h2
