#include "model/types.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"

namespace tarnwick::model {

namespace {

// The sources installed by the innermost ScopedSources, or null for the
// system's own.
std::atomic<const Sources*> g_sources{nullptr};

constexpr size_t kRandomBytes = 8;

EpochMs SystemNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

}  // namespace

ScopedSources::ScopedSources(Sources sources)
    : sources_(std::move(sources)), previous_(g_sources.load(std::memory_order_acquire)) {
  g_sources.store(&sources_, std::memory_order_release);
}

ScopedSources::~ScopedSources() { g_sources.store(previous_, std::memory_order_release); }

EpochMs NowEpochMs() {
  const Sources* s = g_sources.load(std::memory_order_acquire);
  return s && s->now ? s->now() : SystemNow();
}

std::string NewULIDLike() {
  EpochMs ms = NowEpochMs();
  const Sources* s = g_sources.load(std::memory_order_acquire);
  base::Result<std::string> rnd = s && s->random ? s->random(kRandomBytes) : base::RandomBytes(kRandomBytes);
  if (!rnd || rnd->size() != kRandomBytes) {
    std::fprintf(stderr, "fatal: no random bytes for a new identifier: %s\n",
                 rnd ? "short read" : rnd.error().message().c_str());
    std::abort();
  }
  return fmt::format("{:012x}", ms) + base::HexEncode(*rnd);
}

}  // namespace tarnwick::model
