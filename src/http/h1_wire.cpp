/*
 * Frames HTTP/1.1 from plain bytes. HeadParser wraps Beast's request parser and turns every
 * outcome, thrown exceptions included, into a status. The serializers build response heads and
 * refusals as strings. ChunkedDecoder is a resumable state machine: a partial line stays in line_
 * and a partial chunk in remaining_ between Feed calls. Callers keep feeding bytes and use *used
 * or *consumed to know where the unread input starts.
 */
#include "http/h1_wire.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/text.h"
#include "http/wire.h"

namespace tarnwick::http::detail {

namespace {

namespace bhttp = boost::beast::http;

// Whether the request line at the start of `in` ends in CRLF after a
// blank and a well-formed "HTTP/d.d". Beast reports any fault at the end of
// the request line as a bad version; only a well-formed version the server
// does not speak earns 505, anything else is malformed framing.
bool WellFormedVersion(std::string_view in) {
  size_t lf = in.find('\n');
  // lf == 0 is checked first so that in[lf - 1] never reads before the start.
  if (lf == std::string_view::npos || lf == 0 || in[lf - 1] != '\r') return false;
  std::string_view line = in.substr(0, lf - 1);
  constexpr std::string_view kPrefix = " HTTP/";
  // The line must hold the prefix and then three characters, "d.d".
  if (line.size() < kPrefix.size() + 3) return false;
  // Example: "GET / HTTP/2.0" keeps " HTTP/2.0", which passes and earns 505. "GET / HTTP/2" keeps
  // " / HTTP/2", which fails the prefix and earns 400.
  std::string_view version = line.substr(line.size() - kPrefix.size() - 3);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with(kPrefix) && digit(version[6]) && version[7] == '.' && digit(version[8]);
}

}  // namespace

HeadParser::HeadParser(size_t max_header_bytes) {
  // The limit is clamped because Beast takes a 32-bit count.
  parser_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  // Only heads are read here (empty_body), so the body length is not bounded by the parser.
  // eager(false) makes put stop at the end of the head, which leaves body bytes unconsumed.
  parser_.body_limit(boost::none);
  parser_.eager(false);
}

HeadParser::Status HeadParser::Put(std::string_view in, size_t* used) {
  *used = 0;
  boost::system::error_code ec;
  try {
    *used = parser_.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    // One field longer than the field store takes.
    return Status::kTooLarge;
  } catch (const std::exception&) {
    return Status::kBadRequest;
  }
  // A finished head with no error wins before any error code is looked at.
  if (!ec && parser_.is_header_done()) return Status::kDone;
  if (ec == bhttp::error::header_limit) return Status::kTooLarge;
  if (ec == bhttp::error::bad_version) return WellFormedVersion(in) ? Status::kBadVersion : Status::kBadRequest;
  // need_more is Beast's normal wait for input. Any other error is malformed framing.
  if (ec && ec != bhttp::error::need_more) return Status::kBadRequest;
  return Status::kNeedMore;
}

std::string SerializeHead(int status, const Headers& headers, bool chunked) {
  std::string_view text = StatusText(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  for (const auto& [name, value] : headers.entries()) {
    if (!IsToken(name)) continue;
    out += name;
    out += ": ";
    out += SanitizeHeaderValue(value);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

std::string SerializeRefusal(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  Headers headers;
  headers.Add("Content-Type", "text/plain; charset=utf-8");
  headers.Add("Connection", "close");
  // Content-Length lets the client find the end of the body even though the connection closes
  // after it.
  headers.Add("Content-Length", std::to_string(body.size()));
  return SerializeHead(status, headers, false) + body;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, std::string* out, size_t max_out,
                                            size_t* consumed) {
  size_t i = 0;
  // Counts the data bytes produced in this call, checked against max_out.
  size_t produced = 0;
  auto finish = [&](Status s) {
    *consumed = i;
    return s;
  };
  // Gathers one CRLF-terminated line into line_; true when it is complete
  // (line_ then holds it without the CRLF).
  auto take_line = [&](bool* complete) -> bool {
    *complete = false;
    // line_ outlives the call, so a line split across two Feeds resumes where it stopped. A bare
    // LF, or a line past kMaxLine, returns false, which callers turn into kError.
    while (i < in.size()) {
      char c = in[i++];
      if (c == '\n') {
        if (line_.empty() || line_.back() != '\r') return false;
        line_.pop_back();
        *complete = true;
        return true;
      }
      line_.push_back(c);
      if (line_.size() > kMaxLine) return false;
    }
    return true;
  };

  while (true) {
    switch (state_) {
      case State::kDone:
        return finish(Status::kDone);
      case State::kError:
        return finish(Status::kError);
      case State::kSize: {
        bool complete = false;
        if (!take_line(&complete)) {
          state_ = State::kError;
          continue;
        }
        if (!complete) return finish(Status::kNeedMore);
        std::string_view line = line_;
        // A chunk extension after ';' is dropped, and so are trailing blanks.
        size_t semi = line.find(';');
        if (semi != std::string_view::npos) line = line.substr(0, semi);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // More than 16 hex digits could overflow uint64_t.
        if (line.empty() || line.size() > 16) {
          state_ = State::kError;
          continue;
        }
        uint64_t size = 0;
        for (char c : line) {
          int v = base::HexDigitValue(c);
          if (v < 0) {
            state_ = State::kError;
            // This break leaves only the for loop. The check below moves on to the error state.
            break;
          }
          size = size * 16 + static_cast<uint64_t>(v);
        }
        if (state_ == State::kError) continue;
        line_.clear();
        remaining_ = size;
        // A zero size is the last chunk, so trailers follow.
        state_ = size == 0 ? State::kTrailer : State::kData;
        continue;
      }
      case State::kData: {
        // Once max_out is reached, the call stops even in the middle of a chunk. The next Feed
        // resumes here with remaining_ intact.
        if (produced >= max_out) return finish(Status::kNeedMore);
        size_t avail = in.size() - i;
        if (avail == 0) return finish(Status::kNeedMore);
        size_t n = avail;
        if (n > remaining_) n = static_cast<size_t>(remaining_);
        // Example: remaining_ 10, 100 bytes available and room for 4 gives n = 4.
        if (n > max_out - produced) n = max_out - produced;
        out->append(in.data() + i, n);
        i += n;
        produced += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCrlf;
        continue;
      }
      case State::kDataCrlf: {
        bool complete = false;
        if (!take_line(&complete)) {
          state_ = State::kError;
          continue;
        }
        if (!complete) {
          // An incomplete line here may only be a lone "\r" waiting for its LF. Any other byte
          // means the chunk ran longer than its size.
          if (!line_.empty() && line_ != "\r") state_ = State::kError;
          if (state_ == State::kError) continue;
          return finish(Status::kNeedMore);
        }
        // The line is complete but not empty, so data went past the declared size.
        if (!line_.empty()) {
          state_ = State::kError;
          continue;
        }
        state_ = State::kSize;
        continue;
      }
      case State::kTrailer: {
        bool complete = false;
        if (!take_line(&complete)) {
          state_ = State::kError;
          continue;
        }
        if (!complete) return finish(Status::kNeedMore);
        if (line_.empty()) {
          state_ = State::kDone;
          continue;
        }
        // The 2 counts the line's CRLF. Each trailer line must hold a colon.
        trailer_bytes_ += line_.size() + 2;
        if (trailer_bytes_ > kMaxTrailers || line_.find(':') == std::string::npos) {
          state_ = State::kError;
          continue;
        }
        line_.clear();
        continue;
      }
    }
  }
}

}  // namespace tarnwick::http::detail
