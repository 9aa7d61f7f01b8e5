/*
 * Converts clock times to Unix milliseconds and builds sortable identifiers from a given time and
 * caller-supplied random bytes.
 */
#include "model/types.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"

namespace tarnwick::model {

namespace {

// Eight bytes give the 16 hex digits after the time part.
constexpr size_t kRandomBytes = 8;

}  // namespace

EpochMs EpochMsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string NewULIDLike(EpochMs now, const base::RandomSource& random) {
  base::Result<std::string> rnd = random(kRandomBytes);
  if (!rnd || rnd->size() != kRandomBytes) {
    std::fprintf(stderr, "fatal: no random bytes for a new identifier: %s\n",
                 rnd ? "short read" : rnd.error().message().c_str());
    std::abort();
  }
  // Example: now 1 gives "000000000001" followed by 16 hex digits.
  return fmt::format("{:012x}", now) + base::HexEncode(*rnd);
}

}  // namespace tarnwick::model
