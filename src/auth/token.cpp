#include "auth/token.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"

namespace tarnwick::auth {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// Hex digits kept of the token's digest: 6 bytes name a token well enough to
// tell tokens apart in a trail without helping anyone guess it.
constexpr size_t kFingerprintDigits = 12;

// The token without a leading "Bearer " and without surrounding white space.
std::string bareToken(std::string_view value) {
  if (value.starts_with(kBearerPrefix)) value.remove_prefix(kBearerPrefix.size());
  return base::TrimSpace(value);
}

// Equal-length texts are compared byte by byte with the differences
// accumulated, so the time taken does not tell where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  if (base::ContainsNUL(path)) return base::Error::PathErrno("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::PathErrno("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Error::PathErrno("read", path, code);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

bool Validator::Valid(std::string_view presented) const {
  std::string token = base::TrimSpace(presented);
  if (token.empty()) return false;
  std::shared_lock lock(mu_);
  if (expected_.empty()) return false;
  return constantTimeEqual(token, expected_);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token) {
  std::string trimmed = base::TrimSpace(token);
  if (trimmed.empty()) return base::Error::New("auth: empty token");
  return std::shared_ptr<Validator>(new Validator(std::move(trimmed)));
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return content.error();
  std::string text = base::TrimSpace(*content);
  if (size_t nl = text.find('\n'); nl != std::string::npos) {
    text = base::TrimSpace(std::string_view(text).substr(0, nl));
  }
  return NewValidatorFromString(text);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& token_file) {
  if (!base::TrimSpace(token_file).empty()) return NewValidatorFromFile(token_file);
  return NewValidatorFromString(token);
}

bool Valid(const Validator* validator, std::string_view presented) {
  return validator != nullptr && validator->Valid(presented);
}

std::string TokenID(std::string_view presented) {
  std::string token = bareToken(presented);
  std::string_view t = token;
  if (!t.starts_with(kProductTokenPrefix)) return "";
  size_t dot = t.find('.', kProductTokenPrefix.size());
  if (dot == std::string_view::npos || dot == kProductTokenPrefix.size()) return "";
  return std::string(t.substr(0, dot));
}

std::string TokenFingerprint(std::string_view presented) {
  std::string token = bareToken(presented);
  if (token.empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kFingerprintDigits);
  for (size_t i = 0; i < kFingerprintDigits / 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarnwick::auth
