#include "http/h1_wire.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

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
  if (lf == std::string_view::npos || lf == 0 || in[lf - 1] != '\r') return false;
  std::string_view line = in.substr(0, lf - 1);
  constexpr std::string_view kPrefix = " HTTP/";
  if (line.size() < kPrefix.size() + 3) return false;
  std::string_view version = line.substr(line.size() - kPrefix.size() - 3);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with(kPrefix) && digit(version[6]) && version[7] == '.' && digit(version[8]);
}

}  // namespace

HeadParser::HeadParser(size_t max_header_bytes) {
  parser_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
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
  if (!ec && parser_.is_header_done()) return Status::kDone;
  if (ec == bhttp::error::header_limit) return Status::kTooLarge;
  if (ec == bhttp::error::bad_version) return WellFormedVersion(in) ? Status::kBadVersion : Status::kBadRequest;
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
  headers.Add("Content-Length", std::to_string(body.size()));
  return SerializeHead(status, headers, false) + body;
}

}  // namespace tarnwick::http::detail
