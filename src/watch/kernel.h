// The kernel watcher: turns the kernel's jail notes (kqueue, FB_EVFILT_JAIL)
// into events in the ring.
//
// One registration on jail id 0 (the host) announces every new child jail;
// one on every running jail announces its changes and its removal. When the
// kernel's report is ambiguous (merged child notes, a child note without an
// id, an error note), and when a run starts, the watcher does not guess: it
// lists the running jails again, watches every one and records "unsure",
// which tells clients to re-read the whole inventory.
//
// A run owns one queue and its registrations and lives until it fails or
// its context ends; nothing survives it but the events already in the ring.
// The supervisor (supervisor.h) restarts failed runs.
//
// Threading: a run executes on the one watcher thread and is the ring's only
// writer; besides the queue it calls only `JIDs`. The end of its context,
// on any thread, wakes its wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/kqueue.h"
#include "watch/ring.h"

namespace tarnwick::watch {

// A run fails with an error wrapping this one when the host's kernel does
// not offer jail notes; there is then no point in trying again.
const base::Error& ErrJailNotesUnsupported();

// Something that feeds the ring until it fails.
class Source {
 public:
  virtual ~Source() = default;
  // Runs until failure (or until `ctx` ends, then without error). Calls
  // `started` exactly once, when the watch is complete and running.
  virtual base::Error Run(const std::shared_ptr<base::Context>& ctx, Ring& ring,
                          const std::function<void()>& started) = 0;
};

// What one kernel note means.
struct Reaction {
  std::vector<Event> events;  // to record, in order
  std::vector<int64_t> watch;  // jail ids that must now be watched
  bool resync = false;        // re-list the jails and record "unsure"
};

// The meaning of one note (its ident, flags, fflags and data).
Reaction React(uintptr_t ident, uint16_t flags, uint32_t fflags, int64_t data);

// Limits of a run.
inline constexpr int kNotesPerWait = 64;
inline constexpr std::chrono::seconds kNoteWaitTimeout{1};  // bounds noticing ctx's end
inline constexpr int kRescanPasses = 16;
// The ident of the user event that wakes a run's wait when its context ends.
inline constexpr uintptr_t kWakeIdent = 1;

// Registration note bits: the host's registration asks only for new
// children; a jail's for children, changes and its removal.
inline constexpr uint32_t kHostNotes = platform::FB_NOTE_JAIL_CHILD;
inline constexpr uint32_t kJailNotes = 0xf0000000;

class Kernel final : public Source {
 public:
  // The jail ids to watch: the running jails' ids above 0.
  std::function<base::Result<std::vector<int64_t>>()> jids;
  // The kernel's event queues: the platform's, or a test's. Must be set.
  platform::Kqueue* kqueue = nullptr;

  base::Error Run(const std::shared_ptr<base::Context>& ctx, Ring& ring,
                  const std::function<void()>& started) override;
};

}  // namespace tarnwick::watch
