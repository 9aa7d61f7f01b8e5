// The mount table of the simulated host, kept apart from the rest of the
// state (records.h) so that nmount, unmount and statfs cost what they touch:
// indexed by file-system id and by mount point, and stored as a journal of
// changes (store.h) rather than rewritten whole.
//
// Its text form, one record per line in the fields of state_text.h:
//
//   jailsim-mounts 1          the first line of a file written whole
//   counter N                 the next mount counter (NewMount's draw)
//   mount N F0 F1 TYPE FROM ON RO BUSY
//                             a mount on top of the others; N is the
//                             counter after its id was drawn
//   unmount F0 F1             the mount with that file-system id went
//   busy F0 F1 0|1            its busy mark changed
//
// A file written whole holds a header, the counter and the mounts in mount
// order; the changes since are appended to it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sim/records.h"

namespace tarnwick::sim {

class MountTable {
 public:
  // The mounts in mount order (the last on a point lies on top).
  std::vector<MountRec> List() const;
  size_t size() const { return by_order_.size(); }
  int32_t next_fsid() const { return next_fsid_; }

  // The mount with this file-system id, or null.
  const MountRec* ByFsid(int32_t fsid0, int32_t fsid1) const;
  // The topmost mount on exactly `on`, or null.
  const MountRec* Topmost(const std::string& on) const;
  // The mount that holds the resolved `path`: the deepest mount point
  // containing it, of equal ones the topmost; null when none does.
  const MountRec* Holding(const std::string& path) const;
  // Whether a mount made after `m` lies beneath its mount point (a file
  // system mounted inside it) or on the same point (stacked on top of it),
  // which keeps it from being unmounted.
  bool Covered(const MountRec& m) const;

  // Mounts a file system on top of the others with a file-system id no
  // mount has: the first half is drawn from `hostuuid` and the counter
  // (negative about half the time, as UFS's random superblock ids and
  // ZFS's dataset ids are); the second is the type's number (FsTypeNumber),
  // except for zfs, whose second half holds more of the drawn bits above
  // the type's number in its low byte.
  const MountRec& Mount(std::string_view hostuuid, std::string type, std::string from,
                        std::string on, bool rdonly);
  // Takes the mount with this id away; false when there is none.
  bool Unmount(int32_t fsid0, int32_t fsid1);
  // Marks the mount with this id busy or not; false when there is none.
  bool SetBusy(int32_t fsid0, int32_t fsid1, bool busy);
  // Unmounts everything and starts the counter again, as a new host.
  void Clear();
  // Replaces the table by `mounts`, in mount order, and the counter by
  // `next_fsid`: the table a state file of the first version held. Refuses
  // two mounts with one file-system id (the table is then empty).
  base::Error Load(int32_t next_fsid, std::vector<MountRec> mounts);

  // Where the changes are written as journal lines while set (by the store,
  // for the length of one change).
  void set_journal(std::string* journal) { journal_ = journal; }

  // The whole table as a file written whole.
  std::string Encode() const;
  // Applies the complete lines of `text` (the journal) to the table. A
  // first line "jailsim-mounts 1" clears the table first; `lineno` counts
  // the lines seen, for the error's text. Refuses an unknown or malformed
  // record; never crashes on any input.
  base::Error Apply(std::string_view text, int& lineno);

 private:
  static uint64_t Key(int32_t fsid0, int32_t fsid1);
  void Insert(MountRec rec);
  void Erase(std::map<uint64_t, MountRec>::iterator it);

  int32_t next_fsid_ = 1;
  uint64_t next_order_ = 0;
  std::map<uint64_t, MountRec> by_order_;
  std::unordered_map<uint64_t, uint64_t> by_fsid_;
  // By mount point: the orders of its mounts, bottom first. Ordered, so the
  // points beneath one are a range.
  std::map<std::string, std::vector<uint64_t>> by_on_;
  std::string* journal_ = nullptr;
};

}  // namespace tarnwick::sim
