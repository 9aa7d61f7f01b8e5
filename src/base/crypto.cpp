// OpenSSL's one-shot digest, HMAC and random calls, and base64/hex codecs of
// our own (OpenSSL's base64 neither has the URL alphabet nor reports where
// bad input is). A digest or HMAC call fails only when OpenSSL itself is
// broken (no SHA-256 provider, no memory), so that aborts instead of handing
// callers an error they cannot act on.
#include "base/crypto.h"
#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace tarnwick::base {
namespace {

[[noreturn]] void OpensslBroken(const char* what) {
  std::fprintf(stderr, "%s failed: %s\n", what, ERR_error_string(ERR_get_error(), nullptr));
  std::abort();
}

std::string Digest(const EVP_MD* md, std::string_view data, const char* what) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) OpensslBroken(what);
  return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  unsigned v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
  return Errorf("encoding/hex: invalid byte: U+{:04X}", c);
}

}  // namespace

// The algorithm fetched from its provider once: on OpenSSL 3 handing
// EVP_Digest the built-in EVP_sha256() makes it look the implementation up
// on every call, which costs more than hashing a short token. OpenSSL 1.1.1
// (FreeBSD 13's base system) has no providers: its built-in table is the
// implementation itself, with no look-up to save.
static const EVP_MD* Fetched([[maybe_unused]] const char* name, const EVP_MD* fallback) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
#else
  return fallback;
#endif
}

std::string Sha256(std::string_view data) {
  static const EVP_MD* const md = Fetched("SHA256", EVP_sha256());
  return Digest(md, data, "SHA-256");
}

std::string Sha1(std::string_view data) {
  static const EVP_MD* const md = Fetched("SHA1", EVP_sha1());
  return Digest(md, data, "SHA-1");
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const void* key_ptr = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    OpensslBroken("HMAC-SHA-256");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count; draw in chunks it can express.
  std::size_t done = 0;
  while (done < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Errorf("random source: {}", ERR_error_string(ERR_get_error(), nullptr));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    const unsigned char bad = hi < 0 ? text[i] : text[i + 1];
    if (hi < 0 || lo < 0) {
      return InvalidHexByte(bad);
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    const unsigned char last = text[i];
    if (HexDigitValue(last) < 0) {
      return InvalidHexByte(last);
    }
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return Base64(data, kStdAlphabet, true); }

std::string Base64URLEncode(std::string_view data) { return Base64(data, kURLAlphabet, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  std::size_t filled = 0, pads = 0, pos = 0, last_pos = 0;
  auto bad = [](std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  for (; pos < text.size(); ++pos) {
    const unsigned char c = text[pos];
    if (c == '\n' || c == '\r') continue;
    if (pads > 0) {
      // Only the rest of the padding may follow the first '='.
      if (c != '=' || filled + pads >= 4) return bad(pos);
      ++pads;
      last_pos = pos;
      continue;
    }
    if (c == '=') {
      if (filled < 2) return bad(pos);
      pads = 1;
      last_pos = pos;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) return bad(pos);
    quantum[filled++] = static_cast<unsigned>(v);
    last_pos = pos;
    if (filled == 4) {
      unsigned x = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out += static_cast<char>(x >> 16);
      out += static_cast<char>((x >> 8) & 0xFF);
      out += static_cast<char>(x & 0xFF);
      filled = 0;
    }
  }
  if (filled == 0) return out;
  if (filled + pads != 4) return bad(pads > 0 ? last_pos : text.size());
  // As the usual decoders do, unused low bits of the last character are not
  // checked.
  unsigned x = quantum[0] << 18 | quantum[1] << 12 | (filled == 3 ? quantum[2] << 6 : 0);
  out += static_cast<char>(x >> 16);
  if (filled == 3) out += static_cast<char>((x >> 8) & 0xFF);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::base
