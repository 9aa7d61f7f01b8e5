// The simulated host's mount table and its journal text. See mount_table.h.
#include "sim/mount_table.h"

#include "sim/kernel.h"
#include "sim/number.h"
#include "sim/state_text.h"

namespace tarnwick::sim {
namespace {

// The first line of a file written whole. Apply treats a line equal to it as a reset of the table,
// and Clear appends it to the journal, so a replay clears the table at the same point.
constexpr std::string_view kHeader = "jailsim-mounts 1";

std::string Num(int64_t v) { return std::to_string(v); }

// Writes one "mount" record line with the counter, both id halves, type, source, mount point and
// the two flags as "1"/"0". Apply parses f[1] as the counter and passes the fields from index 2 on
// to ReadMountFields.
void AppendMount(std::string& out, int32_t counter, const MountRec& m) {
  AppendField(out, "mount");
  AppendField(out, Num(counter));
  AppendField(out, Num(m.fsid0));
  AppendField(out, Num(m.fsid1));
  AppendField(out, m.type);
  AppendField(out, m.from);
  AppendField(out, m.on);
  AppendField(out, m.rdonly ? "1" : "0");
  AppendField(out, m.busy ? "1" : "0");
  out += '\n';
}

// Writes no newline, so that SetBusy can add its flag field before the line is ended.
void AppendFsidRecord(std::string& out, std::string_view tag, int32_t fsid0, int32_t fsid1) {
  AppendField(out, tag);
  AppendField(out, Num(fsid0));
  AppendField(out, Num(fsid1));
}

}  // namespace

// Packs both halves into one 64-bit key, with fsid0 in the high 32 bits. Each half goes through
// uint32_t first so a negative one is not sign-extended over the other. For example, (-1, 5) gives
// 0xFFFFFFFF00000005.
uint64_t MountTable::Key(int32_t fsid0, int32_t fsid1) {
  return static_cast<uint64_t>(static_cast<uint32_t>(fsid0)) << 32 | static_cast<uint32_t>(fsid1);
}

// by_order_ is keyed by insertion order, so iterating it yields the mounts bottom first.
std::vector<MountRec> MountTable::List() const {
  std::vector<MountRec> out;
  out.reserve(by_order_.size());
  for (const auto& [order, m] : by_order_) out.push_back(m);
  return out;
}

const MountRec* MountTable::ByFsid(int32_t fsid0, int32_t fsid1) const {
  auto it = by_fsid_.find(Key(fsid0, fsid1));
  // Insert and Erase update by_fsid_ and by_order_ together, so an order found here has its record
  // and at() does not throw.
  return it == by_fsid_.end() ? nullptr : &by_order_.at(it->second);
}

const MountRec* MountTable::Topmost(const std::string& on) const {
  auto it = by_on_.find(on);
  // back() is the mount made last on this point, the one on top. Erase drops a point whose vector
  // empties, so back() is never taken on an empty vector.
  return it == by_on_.end() ? nullptr : &by_order_.at(it->second.back());
}

const MountRec* MountTable::Holding(const std::string& path) const {
  // The mount points that contain a path are the path and its parents: look
  // each up, the deepest first.
  std::string p = path;
  // Example: "/usr/local/bin" tries "/usr/local/bin", then "/usr/local", then "/usr", then "/",
  // and returns the first point that has a mount.
  for (;;) {
    if (const MountRec* m = Topmost(p)) return m;
    if (p == "/" || p.empty()) return nullptr;
    size_t slash = p.rfind('/');
    // Cutting at the last slash drops the last component. A slash at index 0 keeps just "/", so
    // "/usr" steps to "/".
    p.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
  }
}

bool MountTable::Covered(const MountRec& m) const {
  auto self = by_fsid_.find(Key(m.fsid0, m.fsid1));
  // A mount the table does not hold is reported as not covered.
  if (self == by_fsid_.end()) return false;
  const uint64_t order = self->second;
  // A file system mounted on the same point after it lies on top of it.
  if (auto stack = by_on_.find(m.on); stack != by_on_.end() && stack->second.back() > order) return true;
  // The points beneath m.on sort right after "m.on/" ('/' then anything);
  // every point is beneath "/".
  const std::string prefix = m.on == "/" ? "/" : m.on + "/";
  // lower_bound jumps to the first point at or after the prefix, and the loop stops at the first
  // key not starting with it. For "/usr" the prefix is "/usr/", so "/usr/local" is checked but
  // "/usrx" is not.
  for (auto it = by_on_.lower_bound(prefix); it != by_on_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->second.back() > order) return true;
  }
  return false;
}

void MountTable::Insert(MountRec rec) {
  // Orders grow by one per insert and are never reused, even across Erase and Clear, so a larger
  // order always means a later mount.
  const uint64_t order = next_order_++;
  // Mount draws an unused id, and Load and Apply check ByFsid before calling this, so no existing
  // key is overwritten.
  by_fsid_[Key(rec.fsid0, rec.fsid1)] = order;
  by_on_[rec.on].push_back(order);
  by_order_.emplace(order, std::move(rec));
}

void MountTable::Erase(std::map<uint64_t, MountRec>::iterator it) {
  const MountRec& m = it->second;
  by_fsid_.erase(Key(m.fsid0, m.fsid1));
  auto on = by_on_.find(m.on);
  // Removes this order from the point's stack wherever it sits, not only from the top.
  std::erase(on->second, it->first);
  if (on->second.empty()) by_on_.erase(on);
  by_order_.erase(it);
}

const MountRec& MountTable::Mount(std::string_view hostuuid, std::string type, std::string from,
                                  std::string on, bool rdonly) {
  // The seed depends only on the UUID, so the ids a host draws follow from its UUID and the
  // counter alone.
  uint64_t seed = 1469598103934665603ull;  // FNV-1a of the host's UUID
  for (unsigned char c : hostuuid) seed = (seed ^ c) * 1099511628211ull;
  MountRec m;
  // Draws again with the next counter value until the pair is unused. Each try advances
  // next_fsid_.
  do {
    // splitmix64 of the seed and the mount counter.
    uint64_t z = seed + static_cast<uint64_t>(next_fsid_++) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The low 32 bits of z become fsid0. Reading them as int32_t makes the half negative whenever
    // bit 31 is set.
    m.fsid0 = static_cast<int32_t>(static_cast<uint32_t>(z));
    uint32_t type_bits = static_cast<uint32_t>(FsTypeNumber(type));
    // The shift is done in 32 bits, so only the low 24 of the drawn high bits land above the type
    // number.
    if (type == "zfs") type_bits |= static_cast<uint32_t>(z >> 32) << 8;
    m.fsid1 = static_cast<int32_t>(type_bits);
  } while (ByFsid(m.fsid0, m.fsid1));
  m.type = std::move(type);
  m.from = std::move(from);
  m.on = std::move(on);
  m.rdonly = rdonly;
  // The record is written with next_fsid_ already past every draw, so replaying it restores the
  // counter the next Mount starts from.
  if (journal_) AppendMount(*journal_, next_fsid_, m);
  // Insert takes exactly this order. std::map nodes do not move, so the returned reference stays
  // valid until that mount is erased.
  const uint64_t order = next_order_;
  Insert(std::move(m));
  return by_order_.at(order);
}

bool MountTable::Unmount(int32_t fsid0, int32_t fsid1) {
  auto it = by_fsid_.find(Key(fsid0, fsid1));
  if (it == by_fsid_.end()) return false;
  Erase(by_order_.find(it->second));
  if (journal_) {
    AppendFsidRecord(*journal_, "unmount", fsid0, fsid1);
    *journal_ += '\n';
  }
  return true;
}

bool MountTable::SetBusy(int32_t fsid0, int32_t fsid1, bool busy) {
  auto it = by_fsid_.find(Key(fsid0, fsid1));
  if (it == by_fsid_.end()) return false;
  by_order_.at(it->second).busy = busy;
  if (journal_) {
    AppendFsidRecord(*journal_, "busy", fsid0, fsid1);
    AppendField(*journal_, busy ? "1" : "0");
    *journal_ += '\n';
  }
  return true;
}

// next_order_ is left as is, so orders keep rising after a reset.
void MountTable::Clear() {
  by_order_.clear();
  by_fsid_.clear();
  by_on_.clear();
  next_fsid_ = 1;
  if (journal_) {
    *journal_ += kHeader;
    *journal_ += '\n';
  }
}

base::Error MountTable::Load(int32_t next_fsid, std::vector<MountRec> mounts) {
  // Not a change of the table but a table read in: nothing to journal.
  std::string* journal = journal_;
  // Detaching the journal keeps Clear from writing the header. It is restored on both the success
  // and the error path.
  journal_ = nullptr;
  Clear();
  base::Error err;
  for (MountRec& m : mounts) {
    if (ByFsid(m.fsid0, m.fsid1)) {
      err = base::Errorf("two mounts with file-system id {}:{}", m.fsid0, m.fsid1);
      // On a duplicate the table ends empty and next_fsid_ stays at the 1 that Clear set.
      Clear();
      break;
    }
    Insert(std::move(m));
  }
  if (!err) next_fsid_ = next_fsid;
  journal_ = journal;
  return err;
}

std::string MountTable::Encode() const {
  std::string out(kHeader);
  out += '\n';
  AppendField(out, "counter");
  AppendField(out, Num(next_fsid_));
  out += '\n';
  // Each mount line in a whole file carries the current counter rather than the one from its mount
  // time. Replaying in order therefore still ends on the current counter.
  for (const auto& [order, m] : by_order_) AppendMount(out, next_fsid_, m);
  return out;
}

base::Error MountTable::Apply(std::string_view text, int& lineno) {
  std::vector<std::string> f;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A tail without a newline, such as an append cut short, is neither applied nor counted in
    // lineno.
    if (nl == std::string_view::npos) break;  // not a whole line: not applied
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineno;
    // The journal is detached while clearing, so applying a journal never appends to one.
    if (line == kHeader) {
      std::string* journal = journal_;
      journal_ = nullptr;
      Clear();
      journal_ = journal;
      continue;
    }
    // Blank lines are skipped but still counted in lineno.
    if (line.empty()) continue;
    if (!SplitFields(line, f)) return base::Errorf("line {}: bad field", lineno);
    auto bad = [&] { return base::Errorf("line {}: malformed {} record", lineno, f[0]); };
    int32_t a = 0;
    int32_t b = 0;
    if (f[0] == "counter") {
      if (f.size() != 2 || !ParseNum(f[1], a)) return bad();
      next_fsid_ = a;
    } else if (f[0] == "mount") {
      MountRec m;
      // A mount whose id is already in the table is refused as malformed.
      if (f.size() < 2 || !ParseNum(f[1], a) || !ReadMountFields(f, 2, m) || ByFsid(m.fsid0, m.fsid1)) {
        return bad();
      }
      next_fsid_ = a;
      Insert(std::move(m));
    } else if (f[0] == "unmount") {
      if (f.size() != 3 || !ParseNum(f[1], a) || !ParseNum(f[2], b)) return bad();
      auto it = by_fsid_.find(Key(a, b));
      // Unlike Unmount, which returns false, an unmount record for an absent id is an error.
      if (it == by_fsid_.end()) return bad();
      Erase(by_order_.find(it->second));
    } else if (f[0] == "busy") {
      if (f.size() != 4 || !ParseNum(f[1], a) || !ParseNum(f[2], b) || !ByFsid(a, b)) return bad();
      // Any flag text other than "1" reads as not busy.
      by_order_.at(by_fsid_.at(Key(a, b))).busy = f[3] == "1";
    } else {
      return base::Errorf("line {}: unknown record {}", lineno, f[0]);
    }
  }
  return {};
}

}  // namespace tarnwick::sim
