// The Bastille source: the jails that Bastille, another jail manager,
// defines under its jails directory, each with its own jail.conf (and
// perhaps an fstab) in a directory named after the jail.
//
// That tree is outside input, written by other people's tools and read here
// as root, so it is treated as hostile: a name must be a plain jail name; a
// path that must lie inside a directory is resolved and compared at a
// path-element boundary; jail.conf and the fstab are then read from the
// place that was checked, opened beneath the jail's directory (itself opened
// beneath the jails directory) so that a link is followed only while it
// stays beneath, whenever it was put there, and checked and read from the
// same descriptor, within size limits. The configuration is parsed by
// jail(8) alone, run through the read-only runner on a private copy of
// exactly the bytes that were checked; its output is read up to a limit.
// Nothing in Bastille's tree is ever written.
//
// Every effect goes through a replaceable member, so the logic runs over
// fixtures. Calls keep no state; any number may run at once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "importer/carry.h"
#include "importer/files.h"
#include "importer/plan.h"

namespace tarnwick::importer {

inline constexpr char kBastilleJails[] = "/usr/local/bastille/jails";
inline constexpr char kConfFile[] = "jail.conf";
inline constexpr std::size_t kMaxConfBytes = 262144;
// jail(8)'s export of one configuration; the runner stops the parser past it.
inline constexpr std::size_t kMaxExportBytes = 262144;
inline constexpr std::size_t kMaxFstabBytes = 65536;
inline constexpr char kJailProgram[] = "/usr/sbin/jail";
inline constexpr char kBootWarning[] =
    "Bastille may still start its own copy of this jail at boot if it is listed in bastille_list; remove it there "
    "once the import is running natively.";

class Bastille final : public Source {
 public:
  using ReadFileFn = std::function<base::Result<std::string>(const std::string& top, const std::string& sub,
                                                             const std::string& rel, std::size_t limit)>;
  using StatFn = std::function<base::Result<struct stat>(const std::string& path)>;
  using ReadDirFn = std::function<base::Result<std::vector<std::string>>(const std::string& path)>;
  using ResolveFn = std::function<base::Result<std::string>(const std::string& path)>;
  using PrivateFn = std::function<base::Result<PrivateFile>(std::string_view data)>;

  // The jails directory; its parent is Bastille's top directory, where
  // nullfs sources must lie.
  std::string dir = kBastilleJails;
  // Runs jail(8)'s parser.
  base::OutputRunner run;
  // A file beneath a directory beneath the jails directory, as ReadBeneath
  // reads it.
  ReadFileFn read_file;
  // The status of a file, its links followed, as StatFollowing gives it.
  StatFn stat_file;
  // The names in a directory; a missing directory fails with ENOENT.
  ReadDirFn read_dir;
  // A path with every symbolic link resolved; fails when it does not exist.
  ResolveFn resolve;
  // A private copy of the configuration for jail(8) to read.
  PrivateFn private_copy;

  // The host's files (through `files`, which must outlive the reader),
  // directories and temporary directory, with `run` as the parser's runner.
  static Bastille Host(platform::Files& files, base::OutputRunner run, std::string dir = kBastilleJails);

  std::string Name() const override { return "bastille"; }
  // Plain names whose jail.conf is a regular file through its links
  // (wherever they lead: planning refuses one outside), sorted; a missing
  // jails directory is an empty list.
  base::Result<std::vector<std::string>> List() override;
  base::Result<importer::Plan> Plan(const std::string& name) override;

 private:
  struct Conf {
    std::string jail_dir;   // as named: the jails directory and the name
    std::string path;       // jail.conf as named
    std::string jail_real;  // the jail's directory, resolved
    std::string jail_sub;   // the same, relative to the resolved jails directory
    std::vector<Param> params;
  };
  base::Result<Conf> ReadConf(const std::string& name);
  base::Error Confine(importer::Plan& plan, const Conf& conf, const std::string& fstab);
  base::Error CarryFstab(importer::Plan& plan, const std::string& fstab, const Conf& conf);
  // `path` resolved, when it and `root` resolve and it lies inside root;
  // `root_real`, when given, receives root resolved.
  base::Result<std::string> RealWithin(const std::string& path, const std::string& root,
                                       std::string* root_real = nullptr);
  // `path` resolved, when it lies inside the jail's directory as resolved
  // for reading its configuration.
  base::Result<std::string> PlacedIn(const std::string& path, const Conf& conf);
};

// The names in directory `path` ("." and ".." left out).
base::Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// realpath(3) through the host's files.
base::Result<std::string> ResolvePath(platform::Files& files, const std::string& path);

}  // namespace tarnwick::importer
