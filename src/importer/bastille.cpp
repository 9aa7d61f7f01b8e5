#include "importer/bastille.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/process.h"
#include "base/text.h"

namespace tarnwick::importer {
namespace {

// The longest fstab line the reader takes; a longer one fails the plan
// rather than being split or cut.
constexpr std::size_t kMaxFstabLine = 65535;

// Runs a private copy's clean-up on every path out of a scope.
struct Cleanup {
  std::function<void()> fn;
  ~Cleanup() {
    if (fn) fn();
  }
};

bool RefusedSyntax(const std::string& data) {
  return base::ToLowerASCII(data).find("include") != std::string::npos || data.find("\\\n") != std::string::npos;
}

}  // namespace

base::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return base::Error::PathErrno("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return base::Error::PathErrno("readdir", path, errno);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::string> ResolvePath(platform::Files& files, const std::string& path) {
  if (base::ContainsNUL(path)) return base::Error::PathErrno("realpath", path, EINVAL);
  std::string resolved;
  if (files.realpath(path.c_str(), resolved) != 0) return base::Error::PathErrno("realpath", path, errno);
  return resolved;
}

Bastille Bastille::Host(platform::Files& files, base::OutputRunner run, std::string dir) {
  Bastille b;
  b.dir = std::move(dir);
  b.run = std::move(run);
  b.read_file = [&files](const std::string& top, const std::string& sub, const std::string& rel, std::size_t limit) {
    return ReadBeneath(files, top, sub, rel, limit);
  };
  b.stat_file = [&files](const std::string& path) { return StatFollowing(files, path); };
  b.read_dir = ReadDirNames;
  b.resolve = [&files](const std::string& path) { return ResolvePath(files, path); };
  b.private_copy = [&files](std::string_view data) { return PrivateCopy(files, data); };
  return b;
}

base::Result<std::vector<std::string>> Bastille::List() {
  auto entries = read_dir(dir);
  if (!entries) {
    if (base::IsErrno(entries.error(), ENOENT)) return std::vector<std::string>{};
    return ReadError(dir, entries.error());
  }
  std::vector<std::string> names;
  for (const std::string& name : *entries) {
    if (CheckName(name)) continue;
    // Through its links, wherever they lead: one that leads out is listed
    // and refused when planned, which says why.
    auto st = stat_file(dir + "/" + name + "/" + kConfFile);
    if (st && S_ISREG(st->st_mode)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> Bastille::RealWithin(const std::string& path, const std::string& root,
                                               std::string* root_real) {
  auto p = resolve(path);
  if (!p) return p.error();
  auto r = resolve(root);
  if (!r) return r.error();
  if (!Inside(*p, *r)) return base::Errorf("{} is not inside {}", *p, *r);
  if (root_real) *root_real = *r;
  return p;
}

base::Result<std::string> Bastille::PlacedIn(const std::string& path, const Conf& conf) {
  auto p = resolve(path);
  if (!p) return p.error();
  if (!Inside(*p, conf.jail_real)) return base::Errorf("{} is not inside {}", *p, conf.jail_real);
  return p;
}

base::Result<Bastille::Conf> Bastille::ReadConf(const std::string& name) {
  if (base::Error err = CheckName(name)) return err;
  Conf c;
  c.jail_dir = base::Clean(dir + "/" + name);
  c.path = c.jail_dir + "/" + kConfFile;
  std::string dir_real;
  auto jail_real = RealWithin(c.jail_dir, dir, &dir_real);
  auto conf_real = resolve(c.path);
  if (!jail_real || !conf_real || !Inside(*conf_real, *jail_real)) {
    return base::Errorf("{} is not inside {}", c.path, dir);
  }
  c.jail_real = *jail_real;
  c.jail_sub = RelativeTo(c.jail_real, dir_real);
  // The file checked here, read beneath its jail's directory, itself beneath
  // the jails directory: a link swapped in meanwhile is followed only while
  // it stays beneath, so nothing outside is ever read.
  auto data = read_file(dir, c.jail_sub, RelativeTo(*conf_real, c.jail_real), kMaxConfBytes);
  if (!data) return ReadError(c.path, data.error());
  if (RefusedSyntax(*data)) return base::Errorf("{} uses include or a line continuation; import it by hand", c.path);
  // jail(8) reads a file of its own, so the bytes checked above are the
  // bytes it parses.
  auto copy = private_copy(*data);
  if (!copy) return base::Wrapf(copy.error(), "copying {}", c.path);
  Cleanup cleanup{copy->remove};
  auto out = run(kJailProgram, {"-f", copy->path, "-e", "\x1f"});
  if (!out) {
    if (base::Is(out.error(), base::ErrOutputLimit())) {
      return base::Errorf("{}: jail(8) printed more than {} bytes", c.path, kMaxExportBytes);
    }
    return ReadError(c.path, out.error());
  }
  if (out->size() > kMaxExportBytes) {
    return base::Errorf("{}: jail(8) printed more than {} bytes", c.path, kMaxExportBytes);
  }
  auto params = OneJail(*out, name);
  if (!params) return base::Wrapf(params.error(), "{}", c.path);
  c.params = std::move(*params);
  return c;
}

base::Result<Plan> Bastille::Plan(const std::string& name) {
  auto conf = ReadConf(name);
  if (!conf) return conf.error();
  importer::Plan plan;
  plan.source = Name();
  plan.definition.persist = true;
  plan.warnings.push_back(kBootWarning);
  std::string fstab;
  for (const Param& p : conf->params) {
    if (p.key == "mount.fstab") {
      fstab = p.value;
      continue;
    }
    Carry(plan, p);
  }
  WarnWhenNoAddressIsCarried(plan, conf->params);
  if (base::Error err = Confine(plan, *conf, fstab)) return err;
  if (!fstab.empty()) {
    if (base::Error err = CarryFstab(plan, fstab, *conf)) return err;
  }
  return plan;
}

base::Error Bastille::Confine(importer::Plan& plan, const Conf& c, const std::string& fstab) {
  const std::string &conf = c.path, &jail_dir = c.jail_dir;
  model::JailDefinition& definition = plan.definition;
  if (definition.name.empty() || definition.root.empty()) return base::Errorf("{} names no jail or path", conf);
  const std::string last = base::BaseName(jail_dir);
  if (definition.name != last) {
    return base::Errorf("{} names its jail {}, not {}", conf, base::Quote(definition.name), base::Quote(last));
  }
  // Both against the jail's directory as resolved for the reads, so a link
  // swapped in since cannot move the root or the fstab out of the place
  // that was read.
  auto root = PlacedIn(definition.root, c);
  if (!root) return base::Errorf("{}: path {} is not inside {}", conf, definition.root, jail_dir);
  definition.root = *root;
  if (!fstab.empty() && !PlacedIn(fstab, c)) {
    return base::Errorf("{}: mount.fstab {} is not inside {}", conf, fstab, jail_dir);
  }
  std::vector<std::string> privileges = Privileges(definition);
  if (!privileges.empty()) {
    plan.warnings.push_back("carried over these privileges: " + base::Join(privileges, ", ") +
                            "; drop any it does not need.");
  }
  return {};
}

base::Error Bastille::CarryFstab(importer::Plan& plan, const std::string& fstab, const Conf& conf) {
  // The fstab as the kernel finds it by its name: the directory part
  // resolved element by element (so "x/../fstab" through a link x is the
  // file beside x's target), the last element beside it and not followed.
  // A name ending in "/", "/." or "/.." can only be a directory; opened as
  // itself, it is refused as one.
  size_t slash = fstab.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : fstab.substr(0, slash);
  std::string last = slash == std::string::npos ? fstab : fstab.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    parent = fstab;
    last = ".";
  }
  auto parent_real = PlacedIn(parent, conf);
  if (!parent_real) return ReadError(fstab, parent_real.error());
  std::string rel = RelativeTo(*parent_real, conf.jail_real);
  rel = rel.empty() ? last : rel + "/" + last;
  // Read beneath the jail's directory as the configuration was: no link
  // there, nor one swapped in later, leads the read out of it.
  auto data = read_file(dir, conf.jail_sub, rel, kMaxFstabBytes);
  if (!data) return ReadError(fstab, data.error());

  const std::string top = base::DirName(base::Clean(dir));
  const std::string& root = plan.definition.root;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxFstabLine) return base::Errorf("{}: a line longer than {} bytes", fstab, kMaxFstabLine);
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 4) {
      plan.not_carried.push_back("fstab: a line that is not an fstab entry");
      continue;
    }
    const std::string &source = f[0], &point = f[1], &type = f[2], &options = f[3];
    std::string root_real;
    auto point_real = RealWithin(point, root, &root_real);
    if (type != "nullfs" || !point_real) {
      plan.not_carried.push_back(fmt::format("fstab: a {} mount at {}", type, point));
      continue;
    }
    auto source_real = RealWithin(source, top);
    if (!source_real) {
      plan.not_carried.push_back(fmt::format(
          "fstab: nullfs from {} (outside {}) at {}; re-add it after import if it is intended", source, top, point));
      continue;
    }
    // The target is where the mount point really is below the root, not
    // what its text looks like: a written path that merely starts with the
    // root's text, or reaches it through a link, says nothing about that.
    plan.definition.mounts.push_back({.type = "nullfs",
                                .source = *source_real,
                                .target = "/" + RelativeTo(*point_real, root_real),
                                .read_only = HasOption(options, "ro")});
  }
  return {};
}

}  // namespace tarnwick::importer
