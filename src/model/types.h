// Shared value types: Unix-millisecond time stamps and sortable identifiers.
//
// NowEpochMs and NewULIDLike read the clock and the operating system's
// cryptographic random source through a replaceable pair of sources, so that
// code which stamps or names records can be tested with a fixed time and
// fixed bytes. Both functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/crypto.h"

namespace tarnwick::model {

// A point in time as milliseconds since 1970-01-01T00:00:00Z. In records
// whose key is omitted when empty, 0 means "not set".
using EpochMs = int64_t;

// Identifier text (of an audit entry, for instance).
using ID = std::string;

// The current time in Unix milliseconds; the sub-millisecond part is dropped.
EpochMs NowEpochMs();

// A new identifier: the current Unix milliseconds as lower-case hexadecimal,
// zero-padded to at least 12 digits, then 8 random bytes as 16 lower-case
// hexadecimal digits. 28 characters until the year 10889, so identifiers
// made later sort after earlier ones as text; two made in the same
// millisecond are ordered by their random part. The random part comes from
// the operating system's cryptographic generator; should that ever be
// unable to deliver, the process is aborted rather than handing out a
// guessable identifier.
std::string NewULIDLike();

// The clock and random source behind NowEpochMs and NewULIDLike.
struct Sources {
  // Current time in Unix milliseconds.
  std::function<EpochMs()> now;
  // `n` cryptographically random bytes.
  base::RandomSource random;
};

// Installs `sources` for its lifetime and restores the previous ones when
// destroyed (for tests). A member left empty keeps the system's source.
// Install and remove it while no other thread reads the clock.
class ScopedSources {
 public:
  explicit ScopedSources(Sources sources);
  ~ScopedSources();
  ScopedSources(const ScopedSources&) = delete;
  ScopedSources& operator=(const ScopedSources&) = delete;

 private:
  Sources sources_;
  const Sources* previous_;
};

}  // namespace tarnwick::model
