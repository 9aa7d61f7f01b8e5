// The HTTP/2 session's parts, shared by its three files: h2_session.cpp
// (setting the session up, and nghttp2's callbacks), h2_conn.cpp (the
// connection on its I/O thread's loop: reading, encoding, writing, starting
// handlers, its end) and h2_stream.cpp (what a handler's Request and
// ResponseWriter do: reading the body, handing the answer over, waiting for
// it to be sent). See h2.h for the behaviour.
//
// Threading: the loop's thread is the only one that calls nghttp2 (the
// data read callback included, which runs inside nghttp2_session_mem_send).
// Everything a handler thread and the loop share sits in an H2Stream and is
// guarded by the connection's mutex `mu_`; a handler thread waits on its
// stream's `cv` and wakes the loop by posting Pump to it. Handler threads
// hold the connection by shared_ptr, so it outlives its end on the loop
// until the last of them returns. The mutex is never held across an
// nghttp2 call that may run a callback which takes it.
#pragma once

#include "http/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "http/wire.h"

namespace tarnwick::http::detail::h2 {

// Streams the client may open at once (advertised; nghttp2 refuses more).
inline constexpr uint32_t kMaxConcurrentStreams = 250;
// Handler threads one connection may have: streams the client reset whose
// handlers are still returning count too, so resetting cannot pile up
// threads without bound.
inline constexpr size_t kMaxHandlerThreads = 2 * kMaxConcurrentStreams;
// Per-stream receive window: the most a client can send ahead of what the
// handler has read.
inline constexpr int32_t kStreamWindow = 256 * 1024;
// Connection receive window: the most one connection's clients can have
// the agent hold of bodies not yet read, over all its streams. Like the
// stream windows it opens only as handlers read (or bytes nobody will read
// are dropped), so stalled bodies on many streams hold no more than this.
inline constexpr int32_t kConnectionWindow = 1024 * 1024;
// Answer bytes a handler may have waiting before its Write waits too.
inline constexpr size_t kMaxPendingOut = 64 * 1024;
// Encoded frames gathered before writing them to the socket.
inline constexpr size_t kMaxOutBuffer = 64 * 1024;
// Request body bytes still accepted (and dropped) after the answer was
// complete, before the client is told to stop sending with a reset. Some
// clients drop an answer that a reset follows too closely.
inline constexpr size_t kMaxDiscard = 256 * 1024;
// Bytes read from the socket per call.
inline constexpr size_t kReadChunk = 16 * 1024;
// Socket reads per round, so that output gets its turn.
inline constexpr int kReadsPerRound = 16;
// What each header field costs against the header limit beyond its name
// and value, as HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE counts it.
inline constexpr size_t kHeaderFieldOverhead = 32;
// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kStatusName = ":status";
inline constexpr std::string_view kContinueStatus = "100";

const base::Error& ErrStreamClosed();  // "http2: stream closed"

// Fields that belong to an HTTP/1.1 connection and are malformed on HTTP/2.
inline bool ConnectionSpecific(std::string_view lower_name) {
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
  // told to stop (loop's thread only).
  size_t discarded = 0;
  bool stopped = false;
  // Set when the request headers are complete and its handler started.
  bool started = false;
  // The request's body is being gathered before its handler starts (a
  // short request runs only with its whole body).
  bool awaiting_body = false;
  // The request was decided on its head (answered from it, or its path
  // takes no body): its body is never read, its bytes are dropped as they
  // arrive.
  bool skip_body = false;
  bool from_head = false;

  // --- guarded by H2Conn::mu_ ---
  // Request body bytes received and not yet read by the handler.
  std::string in;
  bool in_done = false;
  // Bytes the handler read, to be released to the client's window.
  size_t credit = 0;
  // Body bytes kept for this stream that the connection's window has not
  // been given back yet (loop's thread only): released with the stream's
  // credit, and all at once when the stream closes or its body is dropped.
  size_t conn_held = 0;
  // When the body must be whole, counted from the end of the request's
  // head (the server's body timeout); set before the handler starts.
  Deadline body_deadline = kNoDeadline;
  bool continue_wanted = false;
  // nghttp2 closed the stream (answer done, or reset by either side).
  bool closed = false;
  bool handler_done = false;

  // The answer's progress: how far its head has got, and its body's end.
  enum class Head {
    kNone,       // the handler has not committed it
    kReady,      // committed, waiting for the loop
    kSubmitted,  // handed to nghttp2, maybe not encoded yet
    kEncoded,    // encoded into the connection's output
  };
  enum class BodyEnd {
    kOpen,   // the handler may write more
    kEnded,  // the handler ended it
    kTaken,  // nghttp2 took the end (the last DATA frame is encoded)
  };
  Head head = Head::kNone;
  BodyEnd body_end = BodyEnd::kOpen;
  bool head_has_body = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Answer body bytes not yet taken by nghttp2.
  std::string out;
  size_t out_pos = 0;
  // nghttp2 asked for body bytes when there were none: resume it when
  // there are.
  bool deferred = false;
  // Body bytes of this stream are being encoded; after the encoding call,
  // sent_mark is the connection's output offset past them.
  bool mark_pending = false;
  uint64_t sent_mark = 0;
  uint32_t reset_code = 0;
  bool reset_wanted = false;
  bool queued = false;  // on the connection's list of streams with work
  // The answer the handler deferred, until the loop takes it (set by the
  // handler's thread, under H2Conn::mu_, before the loop learns of it
  // through a posted task).
  std::shared_ptr<Deferred> deferred_answer;
  // The handler waits on this (with H2Conn::mu_) for body bytes, for room
  // to write, and for its answer to reach the socket.
  std::condition_variable cv;

  size_t pending_out() const { return out.size() - out_pos; }
};

class H2Writer final : public ResponseBase {
 public:
  // `on_loop`: the handler runs on the connection's I/O thread, which must
  // never wait: a Flush pushes nothing there (the loop sends the answer
  // once the handler is done).
  // `may_defer`: the writer of a handler (not of an answer that was
  // deferred already).
  H2Writer(H2Conn* conn, H2Stream* st, bool head, bool on_loop, bool may_defer, Now now)
      : ResponseBase(head, std::move(now)), conn_(conn), st_(st), on_loop_(on_loop), quiet_(on_loop),
        may_defer_(may_defer) {}
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    return base::Error::New("http: Hijack is not supported on HTTP/2");
  }
  // Completes the answer after the handler returned without waking the
  // loop's thread for each piece: the handler's end wakes it once.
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
  std::shared_ptr<base::Context> DeferContext() override { return may_defer_ ? st_->req.ctx : nullptr; }
  Deferred::Poster DeferPoster() override;

 private:
  H2Conn* conn_;
  H2Stream* st_;
  bool on_loop_;
  bool quiet_;
  bool may_defer_;
};

class H2Conn final : public EventLoop::Handler, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<ServerState> state, std::shared_ptr<EventLoop> loop, std::unique_ptr<Stream> stream,
         uint64_t id, EventLoop::Share share)
      : state_(std::move(state)),
        loop_(std::move(loop)),
        share_(std::move(share)),
        stream_(std::move(stream)),
        s_(*stream_),
        id_(id) {}
  ~H2Conn() override;
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // --- the loop's thread ---
  // Once the loop holds the connection: sets up the session and sends its
  // settings.
  void Start();
  void OnEvent(uint32_t events) override;
  void OnDeadline() override;
  // The server drains (a posted task): GOAWAY, the waits of deferred
  // answers end (the answers then given are written), and the connection
  // ends once the streams the client opened are answered.
  void OnDrain();

  // --- called by handler threads ---
  base::Result<std::string> ReadBody(H2Stream& st, size_t limit);
  // With `wake` false these leave the loop's thread asleep; a later
  // call wakes it.
  base::Error SubmitHead(H2Stream& st, int status, std::vector<std::pair<std::string, std::string>> fields,
                         bool has_body, bool wake);
  // With `may_wait` false (a handler on the I/O thread) it never waits for
  // the client to take what is pending.
  base::Error AppendBody(H2Stream& st, std::string_view data, bool wake, bool may_wait);
  base::Error WaitSent(H2Stream& st);
  // Marks the end of the answer's body. The handler does not wait for it:
  // the loop's thread sends the rest, and resets the stream if the
  // client takes none of it for the write timeout.
  void EndBody(H2Stream& st, bool wake);
  void Reset(H2Stream& st, uint32_t code, bool wake = true);
  const ServerOptions& opts() const { return state_->opts; }
  const std::shared_ptr<EventLoop>& loop() const { return loop_; }

 private:
  bool Setup();
  // Does all the connection can do now (the work handlers queued, encoding,
  // writing) and sets what to wait for next.
  void Pump();
  // Ends the connection: the loop lets go of it, and every running handler
  // sees its stream closed and its context fire. The object lives on until
  // the last handler returns.
  void Teardown();
  // Closes every stream whose handler runs and fires its context; any
  // thread.
  void KillStreams();
  // Marks `st` as having work for the loop's thread and wakes it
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
  // Starts the admitted streams' handlers: on this I/O thread when the
  // request is short and whole, else on a cached thread.
  void LaunchAdmitted();
  void RunHandler(std::shared_ptr<H2Stream> st, bool on_loop);
  // Completes the answer after the handler (or its deferred answer)
  // returned, `ok` false when it threw, and lets the stream go.
  void FinishHandler(const std::shared_ptr<H2Stream>& st, H2Writer& writer, bool ok, bool on_loop);
  // The handler deferred its answer: the stream waits for it without a
  // thread (it stays live, so the connection's end fires its context).
  void ParkDeferred(const std::shared_ptr<H2Stream>& st, bool on_loop);
  // On the loop: writes the deferred answer, or, when the wait ended
  // without one (the stream closed), lets the stream go.
  void AnswerDeferred(const std::shared_ptr<H2Stream>& st);
  // Ends the session with GOAWAY `code` and pushes out what the socket
  // takes now.
  void Terminate(uint32_t code);
  // Notes the result of an nghttp2 call: a fatal one (out of memory, a
  // broken session) ends the connection at the next Pump; others (a stream
  // already closed) change nothing.
  void Check(int rv) {
    if (rv < 0 && nghttp2_is_fatal(rv)) failed_ = true;
  }
  // Gives up to `n` of the bytes kept for `st` back to the connection's
  // window (all of them for SIZE_MAX).
  void ReleaseConnection(H2Stream& st, size_t n) {
    n = std::min(n, st.conn_held);
    st.conn_held -= n;
    if (n > 0) Check(nghttp2_session_consume_connection(session_, n));
  }
  void SubmitReset(int32_t stream_id, uint32_t code) {
    Check(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code));
  }
  // Whether everything the handler handed over has reached the socket.
  bool SentLocked(const H2Stream& st) const;
  // Resets finished streams whose client has taken nothing of their rest
  // for the write timeout; returns when to look again.
  Deadline CheckDraining();
  // Ends the waits of streams past their start deadline (see unstarted_);
  // false when the connection must end. Sets when to look again.
  bool CheckUnstarted(Deadline* next);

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
  std::shared_ptr<EventLoop> loop_;
  EventLoop::Share share_;
  std::unique_ptr<Stream> stream_;
  Stream& s_;
  uint64_t id_;
  nghttp2_session* session_ = nullptr;
  bool registered_ = false;
  bool torn_down_ = false;
  bool failed_ = false;
  // GOAWAY sent because the server drains.
  bool going_away_ = false;
  uint32_t watched_ = kReadable | kPeerClosed;
  // Since when no stream is open, and since when output has been waiting
  // without the socket taking any.
  Deadline idle_since_ = kNoDeadline;
  Deadline stalled_since_ = kNoDeadline;

  // --- loop's thread only ---
  // Streams nghttp2 knows (until closed), by id.
  std::map<int32_t, std::shared_ptr<H2Stream>> open_;
  // Streams whose handler finished while their answer was not all taken,
  // or while their client was still sending.
  std::map<int32_t, Deadline> draining_;  // when the client last took some of the answer
  // Streams admitted during the current read, handlers not yet started.
  std::vector<std::shared_ptr<H2Stream>> admitted_;
  // Streams whose handler has not started, and when they must have: their
  // head within the header timeout, then their body within the body
  // timeout. Past it, a stream is reset (its gathered body dropped), or,
  // when its head is still coming, the connection ends.
  std::map<int32_t, Deadline> unstarted_;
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
  // Handlers still running.
  size_t running_ = 0;
  // Handlers waiting for their bytes to reach the socket.
  std::vector<H2Stream*> sent_waiters_;
  uint64_t sent_total_ = 0;
  bool wake_pending_ = false;
  bool dead_ = false;
  // The server drains: a deferred answer is asked for at once (its wait
  // ends), whether its handler deferred before the drain or after.
  bool ending_waits_ = false;
};

}  // namespace tarnwick::http::detail::h2
