// The agent's single shared bearer token, and the two ways of naming a
// presented token without revealing it.
//
// The service runtime makes one Validator at start-up; admission asks it
// whether a presented token is the right one and records the token's
// identifier and fingerprint with the caller (they reach the audit trail as
// the actor). The token itself is never logged, stored or returned: nothing
// here formats a token into a message.
//
// Threading: a Validator is shared by every request thread. Its token is
// fixed for its life; Valid only reads, under a reader lock. TokenID keeps
// no state; TokenFingerprint keeps the last token it hashed and its result
// under a lock of its own, so any thread may call it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::auth {

// The product's structured-token prefix. A structured token is this prefix,
// an identifier part, ".", and a secret part. Only this prefix is recognised.
inline constexpr std::string_view kProductTokenPrefix = "tarnwick_";

class Validator {
 public:
  // Whether `presented` is the expected token. Surrounding white space of
  // `presented` is ignored; an empty or blank token is refused. Tokens of
  // the expected length are compared in constant time.
  bool Valid(std::string_view presented) const;

  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

 private:
  friend base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token);
  explicit Validator(std::string expected) : expected_(std::move(expected)) {}

  mutable std::shared_mutex mu_;
  const std::string expected_;  // trimmed, never empty
};

// A validator for `token` with its surrounding white space removed; fails
// with "auth: empty token" when nothing is left.
base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token);

// A validator for the first non-blank line of the file at `path` (trimmed).
// A read failure is returned as the system's error ("open PATH: no such file
// or directory"); a file of only white space fails with "auth: empty token".
base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path);

// The configuration's pair: a token file that is not blank always wins (its
// name is used as written, not trimmed), even when reading it then fails,
// with the system's error after "auth.tokenFile: "; otherwise the token.
base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& token_file);

// Valid on a possibly absent validator: no validator accepts nothing.
bool Valid(const Validator* validator, std::string_view presented);

// The public part of a structured token: the product prefix followed by the
// identifier part (the text up to the first "." after the prefix). Empty
// when the token is not structured, when "." follows the prefix directly or
// when there is no ".". A leading "Bearer " is accepted and dropped.
std::string TokenID(std::string_view presented);

// The first 12 lower-case hexadecimal digits of the SHA-256 digest of the
// token; empty when there is no token. A leading "Bearer " is accepted and
// dropped.
std::string TokenFingerprint(std::string_view presented);

}  // namespace tarnwick::auth
