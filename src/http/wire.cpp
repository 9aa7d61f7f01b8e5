/*
 * Small helpers for writing and parsing HTTP/1.1 messages: reason phrases for status codes, the
 * Date header's value, token and header-value checks, whether a status may carry a body, and
 * splitting a request target into path and query. Each function stands alone and keeps no shared
 * state except FormatHttpDate's per-thread cache.
 */
#include "http/wire.h"

#include <strings.h>

#include <ctime>

namespace tarnwick::http::detail {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes not listed, such as 306 or 499, give an empty view.
    default: return {};
  }
}

std::string FormatHttpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // Every answer carries a Date: each thread formats a second once.
  thread_local std::time_t cached_t = -1;
  thread_local std::string cached;
  // A second call within the same second returns the cached text. The empty check also forces a
  // new format when an earlier strftime returned 0 and stored nothing.
  if (t == cached_t && !cached.empty()) return cached;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // gmtime_r is the reentrant form, so threads do not share a static tm.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached.assign(buf, n);
  cached_t = t;
  return cached;
}

bool IsToken(std::string_view s) {
  // An empty string is never a token.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Each CR, LF or NUL becomes a space and the length stays the same, so the value cannot end
    // its header line and start another.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool StatusAllowsBody(int status) {
  // 1xx, 204 and 304 carry no body: 101 and 204 give false, 200 and 404 give true.
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  // The asterisk form gives path "*" and an empty query.
  if (target == "*") {
    *path = "*";
    query->clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  // Anything not starting with '/' must be absolute form, so "a/b" or "h:80" fails for lack of
  // "://".
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority, then the path (which may be
    // absent: "http://h" means "/").
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      // Or-ing with 0x20 folds ASCII upper case to lower, so the scheme may mix letters of either
      // case with digits, '+', '-' and '.'.
      if (!(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
            c == '.')) {
        return false;
      }
    }
    rest.remove_prefix(scheme_end + 3);
    // The authority ends at the first '/' or '?' and is dropped; only the path and query are
    // returned.
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else if (rest[slash] == '?') {
      rest.remove_prefix(slash);
      *path = "/";
      *query = std::string(rest.substr(1));
      return true;
    } else {
      rest.remove_prefix(slash);
    }
  }
  // "/a/b?x=1&y" gives path "/a/b" and query "x=1&y"; "/a?" gives an empty query; without '?' the
  // query is cleared.
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    *path = std::string(rest);
    query->clear();
  } else {
    *path = std::string(rest.substr(0, q));
    *query = std::string(rest.substr(q + 1));
  }
  return true;
}

}  // namespace tarnwick::http::detail
