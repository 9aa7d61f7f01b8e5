// Fuzzes the HTTP engine's wire layer, which reads outside bytes before any
// handler sees them: the chunked body decoder, the split of request
// targets, header-name canonicalisation and query parameters. Any input must
// be handled without a crash, and the decoder must give the same result
// however the bytes are split and never pass its output limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

struct NoBody : http::Request {
  tarnwick::base::Result<std::string> ReadBody(size_t) override { return std::string(); }
  std::shared_ptr<tarnwick::base::Context> context() const override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const size_t step = size == 0 ? 1 : 1 + data[0] % 7;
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
