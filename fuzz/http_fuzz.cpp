// Fuzzes the HTTP engine's wire layer, which reads outside bytes before any
// handler sees them: the request head parser, the chunked body decoder, the
// split of request targets, header-name canonicalisation and query
// parameters. Any input must be handled without a crash or an exception,
// and the parser and decoder must give the same result however the bytes
// are split; the decoder must never pass its output limit.
//
// Heads are also fed expanded: a 0xFF byte followed by a count byte and a
// fill byte stands for count KiB of the fill byte, so short inputs reach
// the field sizes (64 KiB and more) where the field store gives out. The
// first run also feeds those sizes directly (see kSeeds).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/h1.h"
#include "http/h1_wire.h"
#include "http/server.h"
#include "http/wire.h"

namespace http = tarnwick::http;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Decoded {
  http::detail::ChunkedDecoder::Status status;
  std::string out;
  size_t used;
};

// Feeds `in` in pieces of `step` bytes (at least one), as a socket might.
Decoded Decode(std::string_view in, size_t step, size_t limit) {
  http::detail::ChunkedDecoder d;
  Decoded r{http::detail::ChunkedDecoder::Status::kNeedMore, {}, 0};
  size_t pos = 0;
  while (pos < in.size() && r.status == http::detail::ChunkedDecoder::Status::kNeedMore) {
    if (r.out.size() >= limit) break;
    size_t end = std::min(in.size(), pos + step);
    // The unused rest of a piece is offered again with the next one.
    size_t used = 0;
    size_t before = r.out.size();
    r.status = d.Feed(in.substr(pos, end - pos), &r.out, limit - r.out.size(), &used);
    Check(used <= end - pos);
    Check(r.out.size() - before <= limit - before);
    pos += used;
    if (used == 0 && r.status == http::detail::ChunkedDecoder::Status::kNeedMore && end == in.size()) break;
  }
  r.used = pos;
  return r;
}

// The input with every 0xFF, count, fill triple replaced by count KiB of
// fill.
std::string Expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 2 < in.size()) {
      out.append(static_cast<size_t>(static_cast<unsigned char>(in[i + 1])) * 1024, in[i + 2]);
      i += 2;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

using HeadStatus = http::detail::HeadParser::Status;

// Parses a head fed in pieces of `step` bytes, keeping unconsumed bytes
// for the next piece as the connection does.
HeadStatus ParseHead(std::string_view in, size_t step) {
  http::detail::HeadParser head(1 << 20);
  size_t pos = 0;
  size_t end = 0;
  while (true) {
    end = std::min(in.size(), std::max(end, pos) + step);
    size_t used = 0;
    HeadStatus status = head.Put(in.substr(pos, end - pos), &used);
    Check(used <= end - pos);
    pos += used;
    if (status != HeadStatus::kNeedMore || end == in.size()) return status;
  }
}

void CheckHead(std::string_view in, size_t step) {
  HeadStatus whole = ParseHead(in, in.size() + 1);
  HeadStatus split = ParseHead(in, step);
  // Which fault a refused head is refused for may depend on the pieces
  // (Beast may see a bad byte in a head it has whole, or the size limit
  // first when fed in pieces); whether it is taken may not.
  auto refused = [](HeadStatus s) { return s != HeadStatus::kDone && s != HeadStatus::kNeedMore; };
  Check(!(whole == HeadStatus::kDone && refused(split)) && !(split == HeadStatus::kDone && refused(whole)));
}

// Heads with one long field: a name or a value just under and at the
// field store's limit, past it, and at the head limit.
const std::string kSeeds[] = {
    "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(65533, 'v') + "\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(65534, 'v') + "\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'v') + "\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string((1 << 20) - 40, 'v') + "\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(65533, 'n') + ": v\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
};

struct NoBody : http::Request {
  tarnwick::base::Result<std::string> ReadBody(size_t) override { return std::string(); }
  std::shared_ptr<tarnwick::base::Context> context() const override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const size_t step = size == 0 ? 1 : 1 + data[0] % 7;

  static const bool seeded = [] {
    for (const auto& seed : kSeeds) CheckHead(seed, 4096);
    return true;
  }();
  (void)seeded;
  CheckHead(in, step);
  const std::string expanded = Expand(in);
  if (expanded.size() != in.size()) CheckHead(expanded, 1024 * step);
  Decoded whole = Decode(in, in.size() + 1, 1 << 20);
  Decoded split = Decode(in, step, 1 << 20);
  Check(whole.status == split.status);
  Check(whole.out == split.out);
  Decoded small = Decode(in, step, 16);
  Check(small.out.size() <= 16);
  Check(whole.out.compare(0, small.out.size(), small.out) == 0);

  std::string path, query;
  if (http::detail::SplitTarget(in, &path, &query)) {
    Check(path == "*" || (!path.empty() && path[0] == '/'));
  }

  const std::string key = http::CanonicalHeaderKey(in);
  Check(http::CanonicalHeaderKey(key) == key);

  NoBody r;
  r.raw_query = std::string(in);
  (void)r.QueryValue(in.substr(0, size / 2));
  return 0;
}
