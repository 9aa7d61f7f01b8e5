// Shared value types: Unix-millisecond time stamps and sortable identifiers.
//
// Nothing here reads a clock or a random source of its own: code that stamps
// or names records is handed the time and the random source, so tests give
// a fixed time and fixed bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/crypto.h"

namespace tarnwick::model {

// A point in time as milliseconds since 1970-01-01T00:00:00Z. In records
// whose key is omitted when empty, 0 means "not set".
using EpochMs = int64_t;

// Identifier text (of an audit entry, for instance).
using ID = std::string;

// `t` in Unix milliseconds; the sub-millisecond part is dropped.
EpochMs EpochMsOf(std::chrono::system_clock::time_point t);

// A new identifier made at `now`: its Unix milliseconds as lower-case
// hexadecimal, zero-padded to at least 12 digits, then 8 bytes of `random`
// (the operating system's cryptographic generator in the service) as 16
// lower-case hexadecimal digits. 28 characters until the year 10889, so
// identifiers made later sort after earlier ones as text; two made in the
// same millisecond are ordered by their random part. Should the random
// source ever be unable to deliver, the process is aborted rather than
// handing out a guessable identifier.
std::string NewULIDLike(EpochMs now, const base::RandomSource& random);

}  // namespace tarnwick::model
