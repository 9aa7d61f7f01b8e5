// The jail definition store: one JSON file per jail, NAME.json, in one
// directory. It is the only writer of the definition file format, which
// operators may read and edit; it reads back whatever it finds there.
//
// A write goes to NAME.json.new (mode 0600), is flushed to disk, renamed over
// NAME.json, and the directory is flushed after the rename, so a crash leaves
// either the old or the new definition, never an empty or partial one; a
// leftover .new file is skipped by listings, overwritten by the next write
// and removed by ClearLeftovers, which the service calls as it opens the
// store.
// The directory (and missing parents) is made with mode 0700 on the first
// write, and flushed into its parent. Writes and flushes go through the
// platform's files, so tests can make them fail. One mutex serialises the
// operations of a store within the process and is held across their disk
// work; nothing locks the files against other processes. No cache: every
// call goes to the disk.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "model/jail_definition.h"
#include "platform/files.h"

namespace tarnwick::host::jail {

class DefinitionStore {
 public:
  // Touches nothing on disk; `dir` is used as given. `files` must outlive
  // the store.
  DefinitionStore(std::string dir, platform::Files& files) : dir_(std::move(dir)), files_(files) {}
  DefinitionStore(const DefinitionStore&) = delete;
  DefinitionStore& operator=(const DefinitionStore&) = delete;

  const std::string& dir() const { return dir_; }

  // Validates the definition and writes it, replacing an earlier file of
  // that name. A definition that fails validation touches nothing.
  base::Error Put(const model::JailDefinition& definition);

  // The stored definition, or nullopt (and no error) when there is none.
  // Undecodable content fails with "jail spec store: NAME.json: <cause>".
  base::Result<std::optional<model::JailDefinition>> Get(const std::string& name);

  // Every stored definition, sorted by its inner name. A missing directory
  // is an empty store; the first unreadable file fails the whole listing.
  base::Result<std::vector<model::JailDefinition>> List();

  // Removes the definition's file; an absent file counts as deleted.
  base::Error Delete(const std::string& name);

  // Removes every NAME.json.new that a write interrupted by a crash left
  // in the directory (no other file, nor a directory of that name), and
  // returns the names removed. A missing directory has none.
  base::Result<std::vector<std::string>> ClearLeftovers();

  // The path of a jail's file, or "jail spec store: invalid jail name %q"
  // for a name that is empty, ".", "..", or holds "/", "\" or NUL (and
  // "jail spec store: invalid directory %q" for a directory holding NUL).
  base::Result<std::string> FileFor(const std::string& name) const;

  // Whether a file can carry a definition of this name (the rule of
  // FileFor). A jail whose name fails it can have no definition here.
  static bool HoldsName(const std::string& name);

  // The exact bytes written for a definition.
  static std::string Encode(const model::JailDefinition& definition);

 private:
  base::Result<std::optional<model::JailDefinition>> ReadLocked(const std::string& path);

  std::string dir_;
  platform::Files& files_;
  std::mutex mu_;
};

}  // namespace tarnwick::host::jail
