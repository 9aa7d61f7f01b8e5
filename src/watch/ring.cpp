#include "watch/ring.h"

#include <charconv>
#include <cstddef>
#include <future>
#include <utility>

#include "watch/timers.h"
#include "watch/workers.h"

namespace tarnwick::watch {

std::string_view KindText(Kind kind) {
  switch (kind) {
    case Kind::Created:
      return "created";
    case Kind::Removed:
      return "removed";
    case Kind::Changed:
      return "changed";
    case Kind::Unsure:
      break;
  }
  return "unsure";
}

base::json::Value Event::ToJson() const {
  base::json::Value v = base::json::Value::Object();
  v.Set("seq", seq);
  v.Set("kind", KindText(kind));
  v.SetIf(jid != 0, "jid", jid);
  v.Set("at", base::FormatRFC3339Nano(at, /*utc=*/false));
  return v;
}

namespace detail {

std::string NewEpoch(const base::RandomSource& random, const base::Clock& clock) {
  constexpr size_t kEpochBytes = 8;
  if (random) {
    base::Result<std::string> bytes = random(kEpochBytes);
    if (bytes.ok() && bytes->size() == kEpochBytes) return base::HexEncode(*bytes);
  }
  // Without randomness the start time still tells processes apart.
  auto now = clock();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint64_t n = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

}  // namespace detail

Ring::Ring(size_t size, const base::RandomSource& random, base::Clock clock)
    : epoch_(detail::NewEpoch(random, clock)),
      size_(size),
      clock_(std::move(clock)),
      notify_(std::make_shared<Signal>()) {}

void Ring::Append(Event event) {
  std::shared_ptr<Signal> fired;
  {
    std::lock_guard lock(mu_);
    event.seq = next_++;
    if (event.at == std::chrono::system_clock::time_point{}) event.at = clock_();
    buf_.push_back(std::move(event));
    while (buf_.size() > size_) buf_.pop_front();
    fired = std::exchange(notify_, std::make_shared<Signal>());
  }
  // Outside the lock, so that the waits it ends can read the ring at once;
  // their answers are read and written by the workers, in parallel, not
  // one after another on the watcher's thread.
  fired->FireWith([](std::vector<std::function<void()>> ended) { Workers::Process().RunAll(std::move(ended)); });
}

std::string Ring::CursorLocked() const { return epoch_ + ":" + std::to_string(next_ - 1); }

std::optional<uint64_t> Ring::Parse(std::string_view cursor) const {
  size_t colon = cursor.find(':');
  if (colon == std::string_view::npos || cursor.substr(0, colon) != epoch_) return std::nullopt;
  std::string_view digits = cursor.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seq;
}

Batch Ring::SinceLocked(std::string_view cursor) const {
  Batch batch;
  batch.cursor = CursorLocked();
  const uint64_t last = next_ - 1;
  std::optional<uint64_t> seq = Parse(cursor);
  if (!seq || *seq > last) {
    batch.resync = true;
    return batch;
  }
  if (*seq == last) return batch;
  // Events right after the cursor were already dropped.
  const uint64_t oldest = buf_.empty() ? next_ : buf_.front().seq;
  if (oldest > *seq + 1) {
    batch.resync = true;
    return batch;
  }
  // Sequence numbers in the buffer rise by one, so the first event after
  // the cursor sits at a known place.
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(*seq + 1 - oldest);
  batch.events.assign(first, buf_.end());
  return batch;
}

Batch Ring::Since(std::string_view cursor) const {
  std::lock_guard lock(mu_);
  return SinceLocked(cursor);
}

Batch Ring::Wait(const std::shared_ptr<base::Context>& ctx, std::string_view cursor,
                 std::chrono::nanoseconds timeout) const {
  auto answer = std::make_shared<std::promise<Batch>>();
  std::future<Batch> batch = answer->get_future();
  WaitAsync(ctx, cursor, timeout, [answer](Batch b) { answer->set_value(std::move(b)); });
  // Bounded: every wait ends by its time limit at the latest.
  return batch.get();
}

namespace {

// One waiting call: subscribed to the signal of the generation it saw, with
// an entry in the timers and a wake-up on its context. Whichever comes first
// ends it (End, cheap, on that thread); the others find it over. Its answer
// is then read and handed on by Deliver, on a worker.
struct Waiter {
  Waiter(const Ring& r, std::string_view c, std::shared_ptr<Signal> s, std::function<void(Batch)> d)
      : ring(r), cursor(c), seen(std::move(s)), done(std::move(d)) {}

  // False when the wait was over already.
  bool End() {
    std::lock_guard lock(mu);
    if (over) return false;
    over = true;
    return true;
  }
  // After End: reads the ring afresh and hands the batch to `done`. A wait
  // its signal ended has no subscription left to withdraw: firing dropped
  // them all, and a thousand waits ending at once would otherwise queue on
  // the signal's lock for nothing.
  void Deliver(bool signalled) {
    uint64_t sub;
    Timers::Id timer;
    {
      std::lock_guard lock(mu);
      sub = subscription;
      timer = this->timer;
    }
    if (!signalled) seen->Unsubscribe(sub);
    Timers::Process().Cancel(timer);
    std::function<void(Batch)> answer = std::move(done);
    answer(ring.Since(cursor));
  }
  // Ends the wait from a thread that must not do its work.
  static void EndElsewhere(const std::shared_ptr<Waiter>& w) {
    if (w->End()) Workers::Process().Run([w] { w->Deliver(false); });
  }

  const Ring& ring;
  const std::string cursor;
  const std::shared_ptr<Signal> seen;
  std::function<void(Batch)> done;
  std::mutex mu;  // guards the three below
  bool over = false;
  uint64_t subscription = 0;
  Timers::Id timer = 0;
};

}  // namespace

void Ring::WaitAsync(const std::shared_ptr<base::Context>& ctx, std::string_view cursor,
                     std::chrono::nanoseconds timeout, std::function<void(Batch)> done) const {
  std::optional<Batch> now;
  std::shared_ptr<Signal> seen;
  {
    std::lock_guard lock(mu_);
    Batch batch = SinceLocked(cursor);
    if (batch.resync || !batch.events.empty()) {
      now = std::move(batch);
    } else {
      // An append between here and the subscription still ends the wait:
      // it fires this very signal, and a fired signal calls a new
      // subscriber at once.
      seen = notify_;
    }
  }
  // `done` runs outside the lock: it may read the ring.
  if (now) return done(std::move(*now));
  if (timeout <= std::chrono::nanoseconds::zero()) return done(Since(cursor));
  auto w = std::make_shared<Waiter>(*this, cursor, seen, std::move(done));
  // An append runs this on a worker already (see Append).
  uint64_t sub = seen->Subscribe([w] {
    if (w->End()) w->Deliver(true);
  });
  {
    std::lock_guard lock(w->mu);
    if (w->over) return;
    w->subscription = sub;
  }
  Timers::Id timer = Timers::Process().After(timeout, [w] { Waiter::EndElsewhere(w); });
  bool over;
  {
    std::lock_guard lock(w->mu);
    over = w->over;
    if (!over) w->timer = timer;
  }
  if (over) return Timers::Process().Cancel(timer);
  if (ctx) {
    // Weak: a context that outlives the wait keeps no record alive.
    std::weak_ptr<Waiter> weak = w;
    ctx->OnCancel([weak] {
      if (auto waiter = weak.lock()) Waiter::EndElsewhere(waiter);
    });
  }
}

}  // namespace tarnwick::watch
