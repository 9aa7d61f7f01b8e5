#include "host/jail/definition_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/durable.h"

namespace tarnwick::host::jail {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Definitions are small; a file far larger than any definition is refused
// rather than read into memory whole.
constexpr size_t kMaxDefinitionFileBytes = 16 << 20;

std::string JoinPath(const std::string& dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return base::Clean(dir + "/" + std::string(file));
}

// An entry of the store's directory, with its own status (lstat).
struct Entry {
  std::string name;
  std::string path;
  struct stat st;
};

// The entries of `dir` (the store's; empty: the working directory) whose
// names end in `suffix`, in name order; none when the directory does not
// exist. An entry gone between the listing and its lstat is left out.
base::Result<std::vector<Entry>> EntriesEndingIn(const std::string& dir, std::string_view suffix) {
  std::vector<Entry> out;
  if (base::ContainsNUL(dir)) return base::Errorf("jail spec store: invalid directory {}", base::Quote(dir));
  const std::string opened = dir.empty() ? "." : dir;
  DIR* d = ::opendir(opened.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Error::PathErrno("open", opened, errno);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.ends_with(suffix)) names.push_back(std::move(n));
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::Error::PathErrno("readdirent", opened, read_errno);
  std::sort(names.begin(), names.end());
  for (std::string& n : names) {
    Entry entry{std::move(n), "", {}};
    entry.path = JoinPath(dir, entry.name);
    if (::lstat(entry.path.c_str(), &entry.st) != 0) {
      if (errno == ENOENT) continue;
      return base::Error::PathErrno("lstat", entry.path, errno);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Writes `data` to `tmp` (the fixed sibling NAME.json.new, so a write
// interrupted by a crash leaves one file that the next write reuses; a
// failed write removes it), flushes it, renames it
// over `path` and flushes the directory, so the rename is durable and never
// exposes a partial file.
base::Error ReplaceFile(const std::string& tmp, const std::string& path, std::string_view data,
                        platform::Files& files) {
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd) return base::Error::PathErrno("open", tmp, errno);
  // A write that fails before the rename leaves no sibling behind.
  auto fail = [&](base::Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  if (base::Error err = platform::WriteAll(files, fd.get(), data)) return fail(base::Wrapf(err, "write {}", tmp));
  if (files.fsync(fd.get()) != 0) return fail(base::Error::PathErrno("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(base::Error::PathErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::Error::PathErrno("rename", tmp + " " + path, errno));
  return platform::FsyncDir(files, base::DirName(path));
}

}  // namespace

bool DefinitionStore::HoldsName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         !base::ContainsNUL(name);
}

base::Result<std::string> DefinitionStore::FileFor(const std::string& name) const {
  if (!HoldsName(name)) {
    return base::Errorf("jail spec store: invalid jail name {}", base::Quote(name));
  }
  if (base::ContainsNUL(dir_)) return base::Errorf("jail spec store: invalid directory {}", base::Quote(dir_));
  return JoinPath(dir_, name + ".json");
}

std::string DefinitionStore::Encode(const model::JailDefinition& definition) {
  std::string out = base::json::WriteIndent(definition.ToJson());
  out += '\n';
  return out;
}

base::Error DefinitionStore::Put(const model::JailDefinition& definition) {
  if (base::Error err = definition.Validate()) return err;
  base::Result<std::string> path = FileFor(definition.name);
  if (!path) return path.error();
  std::lock_guard lock(mu_);
  if (!dir_.empty()) {
    if (base::Error err = platform::MkdirAll(files_, dir_, kDirMode)) return err;
  }
  return ReplaceFile(*path + ".new", *path, Encode(definition), files_);
}

base::Result<std::optional<model::JailDefinition>> DefinitionStore::ReadLocked(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, kMaxDefinitionFileBytes);
  if (!data) {
    if (base::IsErrno(data.error(), ENOENT)) return std::optional<model::JailDefinition>();
    return data.error();
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  base::Error err = v ? base::Error() : v.error();
  model::JailDefinition definition;
  if (err.ok()) err = model::JailDefinition::Decode(*v, definition);
  if (err) return base::Wrapf(err, "jail spec store: {}", base::BaseName(path));
  return std::optional<model::JailDefinition>(std::move(definition));
}

base::Result<std::optional<model::JailDefinition>> DefinitionStore::Get(const std::string& name) {
  base::Result<std::string> path = FileFor(name);
  if (!path) return path.error();
  std::lock_guard lock(mu_);
  return ReadLocked(*path);
}

base::Result<std::vector<std::string>> DefinitionStore::ClearLeftovers() {
  std::lock_guard lock(mu_);
  constexpr std::string_view kLeftover = ".json.new";
  base::Result<std::vector<Entry>> entries = EntriesEndingIn(dir_, kLeftover);
  if (!entries) return entries.error();
  std::vector<std::string> removed;
  for (const Entry& e : *entries) {
    // Never one the store wrote: no definition has an empty name, and the
    // store writes regular files only.
    if (e.name.size() == kLeftover.size() || !S_ISREG(e.st.st_mode)) continue;
    if (::unlink(e.path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return base::Error::PathErrno("remove", e.path, errno);
    }
    removed.push_back(e.name);
  }
  return removed;
}

base::Result<std::vector<model::JailDefinition>> DefinitionStore::List() {
  std::lock_guard lock(mu_);
  base::Result<std::vector<Entry>> entries = EntriesEndingIn(dir_, ".json");
  if (!entries) return entries.error();
  std::vector<model::JailDefinition> out;
  for (const Entry& e : *entries) {
    if (S_ISDIR(e.st.st_mode)) continue;
    base::Result<std::optional<model::JailDefinition>> definition = ReadLocked(e.path);
    if (!definition) return definition.error();
    if (*definition) out.push_back(std::move(**definition));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const model::JailDefinition& a, const model::JailDefinition& b) { return a.name < b.name; });
  return out;
}

base::Error DefinitionStore::Delete(const std::string& name) {
  base::Result<std::string> path = FileFor(name);
  if (!path) return path.error();
  std::lock_guard lock(mu_);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Error::PathErrno("remove", *path, errno);
  return {};
}

}  // namespace tarnwick::host::jail
