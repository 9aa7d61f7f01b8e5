// Header fields, query parameters, the plain-text refusal and the engine's
// fixed errors: the parts of server.h that are plain values.
#include "base/text.h"
#include "http/server.h"


#include "http/wire.h"

namespace tarnwick::http {

const base::Error& ErrBodyTooLarge() {
  static const base::Error err = base::Error::New("http: request body too large");
  return err;
}
const base::Error& ErrServerClosed() {
  static const base::Error err = base::Error::New("http: Server closed");
  return err;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component ("+" is a blank); false on a bad escape.
bool QueryUnescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = Unhex(in[i + 1]);
      int lo = Unhex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A name that is not a token is left as it is, so a strange name never
    // silently becomes another one.
    if (!detail::IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const { return std::string(Peek(name)); }

std::string_view Headers::Peek(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (base::EqualFoldASCII(entry.first, name)) return true;
  }
  return false;
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual head at once, rather than growing by doubling from one.
  constexpr size_t kUsualFields = 16;
  if (entries_.capacity() == 0) entries_.reserve(kUsualFields);
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return base::EqualFoldASCII(entry.first, name); });
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  std::string key;
  std::string value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair holding ";" is refused as a whole, so a proxy that splits on
    // ";" and this server never disagree about a parameter.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(raw_key, &key) || key != name) continue;
    if (!QueryUnescape(raw_value, &value)) continue;
    return value;
  }
  return {};
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

bool Completion::Complete(int status, Headers headers, std::string body) {
  return Complete([status, headers = std::move(headers), body = std::move(body)](ResponseWriter& w) {
    Headers& h = w.header();
    for (const auto& [name, value] : headers.entries()) h.Del(name);
    for (const auto& [name, value] : headers.entries()) h.Add(name, value);
    w.WriteHeader(status);
    (void)w.Write(body);
  });
}

}  // namespace tarnwick::http
