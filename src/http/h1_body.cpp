// A request's body: read by the I/O thread ahead of the handler when it is
// short, else by the handler's thread as the handler asks for it (see
// h1_conn.h).
#include "http/h1_conn.h"

#include <algorithm>

namespace tarnwick::http::detail::h1 {

namespace {

const base::Error& ErrUnexpectedEof() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}
const base::Error& ErrMalformedChunked() {
  static const base::Error err = base::Error::New("http: malformed chunked encoding");
  return err;
}

}  // namespace

base::Result<std::string> H1Request::ReadBody(size_t limit) {
  if (!body_) body_.emplace(conn_->ReadBody(*this, limit));
  return *body_;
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

}  // namespace tarnwick::http::detail::h1
