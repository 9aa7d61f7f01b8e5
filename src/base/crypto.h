// Hashes, message authentication, random bytes and the text encodings of
// binary data, over OpenSSL. Binary values (digests, keys, random bytes) are
// held in std::string as raw bytes. Everything here is safe for concurrent
// use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::base {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha1Size = 20;

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);

// The SHA-1 digest of `data`: 20 raw bytes. For identifiers only, never for
// security.
std::string Sha1(std::string_view data);

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// `n` bytes from the system's cryptographic random generator, or an error
// when the generator cannot deliver (it is then unseeded: no value is
// returned rather than a weak one).
Result<std::string> RandomBytes(std::size_t n);

// The seam for components that draw random bytes; RandomBytes in production.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

// Lower-case hexadecimal of `data`.
std::string HexEncode(std::string_view data);

// The bytes of a hexadecimal text (either letter case). Fails with
// "encoding/hex: odd length hex string" or "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);

// URL-safe base64 ('-' and '_') without padding.
std::string Base64URLEncode(std::string_view data);

// The bytes of a standard, padded base64 text; line feeds and carriage
// returns are skipped. Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Whether `a` and `b` are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::base
