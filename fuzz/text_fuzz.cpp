// Fuzzes the base helpers that read outside text: quoting, UTF-8 decoding,
// white space, path cleaning and splitting, host:port, IP literals and
// loopback hosts, hex and base64, and the flag parser. Any input must be
// handled without a crash, and each helper's own promises must hold (Quote
// writes valid UTF-8 without control bytes, Clean is idempotent, a parsed IP
// prints to a text that parses back to it, decoders invert their encoders).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/flags.h"
#include "base/net.h"
#include "base/text.h"

namespace base = tarnwick::base;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string q = base::Quote(in);
  Check(base::ValidUTF8(q));
  for (unsigned char c : q) Check(c >= 0x20 && c != 0x7F);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');

  std::size_t decoded = 0;
  for (std::string_view rest = in; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    Check(d.size >= 1 && d.size <= rest.size());
    decoded += d.size;
    rest.remove_prefix(d.size);
  }
  Check(decoded == in.size());

  const std::string trimmed = base::TrimSpace(in);
  Check(base::TrimSpace(trimmed) == trimmed);
  for (const auto& f : base::Fields(in)) Check(!f.empty() && base::TrimSpace(f) == f);
  Check(base::Join(base::Split(in, ","), ",") == in);
  Check(base::EqualFold(in, in));

  const std::string clean = base::Clean(in);
  Check(base::Clean(clean) == clean);
  if (in.find('/') != std::string_view::npos && in.rfind('/') != 0) {
    Check(base::DirName(in) + "/" + base::BaseName(in) == in);
  }

  if (auto hp = base::SplitHostPort(in); hp.ok())
    Check(base::SplitHostPort(base::JoinHostPort(hp->host, hp->port)).ok());
  if (auto ip = base::ParseIP(in)) {
    auto again = base::ParseIP(ip->String());
    Check(again.has_value() && *again == *ip);
    Check(base::IsLoopbackHost(in) == ip->IsLoopback());
  }

  if (auto raw = base::HexDecode(in); raw.ok()) Check(*base::HexDecode(base::HexEncode(*raw)) == *raw);
  if (auto raw = base::Base64Decode(in); raw.ok()) Check(*base::Base64Decode(base::Base64Encode(*raw)) == *raw);
  Check(*base::Base64Decode(base::Base64Encode(in)) == in);

  std::string config;
  bool flag = false;
  base::FlagSet flags("fuzz");
  flags.StringVar(&config, "config", "", "path");
  flags.BoolVar(&flag, "version", false, "version");
  (void)flags.Parse(base::Split(in, "\n"));
  return 0;
}
