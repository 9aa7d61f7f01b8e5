#include "auth/token.h"

#include <mutex>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace tarnwick::auth {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// Hex digits kept of the token's digest: 6 bytes name a token well enough to
// tell tokens apart in a trail without helping anyone guess it.
constexpr size_t kFingerprintDigits = 12;
// Only the first line of a token file counts; a file beyond this size is
// not a token file and is refused rather than read into memory.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

// The token without a leading "Bearer " and without surrounding white space.
std::string_view BareToken(std::string_view value) {
  if (value.starts_with(kBearerPrefix)) value.remove_prefix(kBearerPrefix.size());
  return base::TrimSpaceView(value);
}

// The last token fingerprinted and its fingerprint. A client presents the
// same token on every request, and hashing it anew each time is a
// measurable part of a request's cost; one entry bounds the memory whatever
// tokens are presented. Never destroyed, so a request thread still running
// at exit cannot meet it gone.
struct FingerprintCache {
  std::mutex mu;
  std::string token;
  std::string fingerprint;
};

FingerprintCache& TheFingerprintCache() {
  static auto* cache = new FingerprintCache;
  return *cache;
}

}  // namespace

bool Validator::Valid(std::string_view presented) const {
  std::string_view token = base::TrimSpaceView(presented);
  if (token.empty()) return false;
  std::shared_lock lock(mu_);
  if (expected_.empty()) return false;
  // Differing lengths are unequal at once; equal lengths are compared in
  // time that does not depend on where they differ.
  return base::ConstantTimeEqual(token, expected_);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token) {
  std::string trimmed = base::TrimSpace(token);
  if (trimmed.empty()) return base::Error::New("auth: empty token");
  return std::shared_ptr<Validator>(new Validator(std::move(trimmed)));
}

namespace {

// A validator for the first non-blank line of a token file's content.
base::Result<std::shared_ptr<Validator>> FromFileContent(std::string_view content) {
  std::string text = base::TrimSpace(content);
  if (size_t nl = text.find('\n'); nl != std::string::npos) {
    text = base::TrimSpace(std::string_view(text).substr(0, nl));
  }
  return NewValidatorFromString(text);
}

}  // namespace

base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path) {
  auto content = base::ReadFile(path, kMaxTokenFileBytes);
  if (!content) return content.error();
  return FromFileContent(*content);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& token_file) {
  if (base::TrimSpace(token_file).empty()) return NewValidatorFromString(token);
  auto content = base::ReadFile(token_file, kMaxTokenFileBytes);
  // The system's error names the file; the setting that named it comes
  // first, so the operator knows where the name came from.
  if (!content) return base::Wrapf(content.error(), "auth.tokenFile");
  return FromFileContent(*content);
}

bool Valid(const Validator* validator, std::string_view presented) {
  return validator != nullptr && validator->Valid(presented);
}

std::string TokenID(std::string_view presented) {
  std::string_view t = BareToken(presented);
  if (!t.starts_with(kProductTokenPrefix)) return "";
  size_t dot = t.find('.', kProductTokenPrefix.size());
  if (dot == std::string_view::npos || dot == kProductTokenPrefix.size()) return "";
  return std::string(t.substr(0, dot));
}

std::string TokenFingerprint(std::string_view presented) {
  std::string_view token = BareToken(presented);
  if (token.empty()) return "";
  FingerprintCache& cache = TheFingerprintCache();
  {
    // Compared like the validator compares: a hit takes no less or more
    // time for a token that shares a prefix with the cached one.
    std::lock_guard lock(cache.mu);
    if (!cache.token.empty() && base::ConstantTimeEqual(token, cache.token)) return cache.fingerprint;
  }
  std::string fp = base::HexEncode(base::Sha256(token)).substr(0, kFingerprintDigits);
  std::lock_guard lock(cache.mu);
  cache.token = token;
  cache.fingerprint = fp;
  return fp;
}

}  // namespace tarnwick::auth
