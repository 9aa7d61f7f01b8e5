/*
 * Builds one inventory snapshot from three inputs read side by side: the agent's definition store
 * and the jail(8) configuration on helper threads, and the kernel's prisons and process counts on
 * the calling thread. Each of the three writes only its own vectors, and both helpers are joined
 * before those vectors are combined, so no lock guards them. An unset reader is replaced by a
 * placeholder whose every read fails, which turns a missing input into a named problem.
 * Configuration files are exported on up to kExportSlots threads that share one atomic index.
 * Defaults wires in the real directory listing, stat and user id.
 */
#include "inventory/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"

namespace tarnwick::inventory {
namespace {

// Used when no kernel reader is configured, so Snapshot always has a reader to call; both reads
// fail with kNoKernelText and become problems.
class NoKernel final : public KernelReader {
 public:
  base::Result<std::vector<model::KernelJail>> Prisons() override {
    return base::Error::New(std::string(kNoKernelText));
  }
  base::Result<ProcessCountMap> ProcessCounts() override { return base::Error::New(std::string(kNoKernelText)); }
};

// Used when no root reader is configured: every root read fails with kNoRootReaderText, so each
// item gets that reason; Prepare keeps the base class's empty body.
class NoRoot final : public RootReader {
 public:
  base::Result<uint64_t> DiskUsed(const std::string&) const override {
    return base::Error::New(std::string(kNoRootReaderText));
  }
  base::Result<std::string> Userland(const std::string&) const override {
    return base::Error::New(std::string(kNoRootReaderText));
  }
};

// A missing jail.conf or jail.conf.d means that input is absent, not broken, so it is not reported
// as a problem.
bool NotExist(const base::Error& err) { return base::IsErrno(err, ENOENT); }

base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::PathErrno("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only a nonzero errno tells them
    // apart, so errno is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Where the file system leaves the type unknown, fstatat without following links decides, so a
    // link to a directory still counts as no directory; a failed fstatat also counts as no
    // directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat sb {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  // Saved before closedir, which may set errno itself.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::Error::PathErrno("readdirent", dir, read_errno);
  return out;
}

base::Result<struct stat> StatPath(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return base::Error::PathErrno("stat", path, errno);
  return sb;
}

// For example, "web.conf" and ".conf" both end with ".conf"; a name shorter than the suffix never
// does.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A thread joined when it goes, so that no path out of the snapshot leaves
// it running over the snapshot's locals.
class JoinedThread {
 public:
  JoinedThread() = default;
  explicit JoinedThread(std::thread t) : thread_(std::move(t)) {}
  JoinedThread(JoinedThread&&) = default;
  JoinedThread& operator=(JoinedThread&&) = delete;
  ~JoinedThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs `fn` on a helper thread, joined when the result goes; in turn, on
// this thread, when no thread can be had.
template <typename F>
JoinedThread Beside(F fn) {
  // The std::thread constructor throws std::system_error when no thread can be started; fn then
  // runs here to its end, and the empty JoinedThread that is returned makes the later Join a
  // no-op.
  try {
    return JoinedThread(std::thread(fn));
  } catch (const std::system_error&) {
    fn();
    return {};
  }
}

}  // namespace

// With no lister there are neither definitions nor a problem; a failed List adds one problem and
// no definitions.
void Sources::AgentDefinitions(std::vector<Definition>& defs, std::vector<Problem>& problems) const {
  if (!definitions) return;
  base::Result<std::vector<model::JailDefinition>> listed = definitions->List();
  if (!listed) {
    problems.push_back({std::string(kStoreSource), listed.error().message(), true});
    return;
  }
  for (const model::JailDefinition& definition : *listed) {
    // A definition without a name is skipped rather than reported.
    if (definition.name.empty()) continue;
    defs.push_back({.name = definition.name,
                    .origin = std::string(kOriginAgent),
                    .path = definition.root,
                    .hostname = definition.hostname,
                    .source = std::string(kStoreSource)});
  }
}

// Runs jail(8) as "jail -f FILE -e SEP", with the one character kExportSeparator as SEP; without a
// runner the export fails.
base::Result<std::vector<Definition>> Sources::ExportFile(const std::string& file) const {
  base::Result<std::string> out =
      run ? run(std::string(kJailProgram), {"-f", file, "-e", std::string(1, kExportSeparator)})
          : base::Result<std::string>(base::Error::New("no runner was configured"));
  // A failure keeps its error and puts the file in front, e.g. "/etc/jail.conf: " followed by the
  // runner's message.
  if (!out) return base::Error::Wrap(file + ": " + out.error().message(), out.error());
  return ParseJailConfExport(*out, std::string(kOriginJailConf), file);
}

// Each worker takes indices by an atomic fetch-add, so each index is taken by exactly one thread
// and every slot ends up filled; results stay in the files' order whichever thread wrote them.
// With no files nothing runs and the vector is empty.
std::vector<std::optional<base::Result<std::vector<Definition>>>> Sources::ExportAll(
    const std::vector<std::string>& files) const {
  std::vector<std::optional<base::Result<std::vector<Definition>>>> out(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) out[i] = ExportFile(files[i]);
  };
  // jail(8) starts once per file; a host that keeps one file per jail would
  // otherwise wait for every start in turn.
  std::vector<std::thread> helpers;
  // The calling thread is itself a worker, so 3 files start 2 helpers and 20 files start
  // kExportSlots - 1 = 7.
  size_t wanted = std::min<size_t>(files.size(), kExportSlots);
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread does the rest
    }
  }
  work();
  // The helpers are joined before returning because work refers to out, files and next in this
  // frame.
  for (std::thread& t : helpers) t.join();
  return out;
}

void Sources::JailConfDefinitions(std::vector<Definition>& defs, std::vector<Problem>& problems) const {
  std::vector<std::string> files;
  // Without a stat function the file is not looked at; a failed stat other than a missing path
  // ends the method with one problem, before the directory is read.
  if (!jail_conf.empty() && stat) {
    base::Result<struct stat> st = stat(jail_conf);
    if (st) {
      files.push_back(jail_conf);
    } else if (!NotExist(st.error())) {
      problems.push_back({jail_conf, st.error().message(), true});
      return;
    }
  }
  if (!jail_conf_dir.empty() && read_dir) {
    base::Result<std::vector<DirEntry>> entries = read_dir(jail_conf_dir);
    if (entries) {
      for (const DirEntry& e : *entries) {
        // Only entries that are not directories and end in ".conf" are exported, each as
        // "DIR/NAME".
        if (!e.is_dir && EndsWith(e.name, ".conf")) files.push_back(jail_conf_dir + "/" + e.name);
      }
    } else if (!NotExist(entries.error())) {
      // The directory may hold any jail: what the file alone gives would
      // look complete while it is not.
      problems.push_back({jail_conf_dir, entries.error().message(), true});
      return;
    }
  }
  // readdir's order can vary, so sorting gives the same export order on every run, and with it the
  // same order of definitions and error texts; with the default paths, /etc/jail.conf sorts before
  // every file under /etc/jail.conf.d because it is a prefix of them.
  std::sort(files.begin(), files.end());

  std::vector<std::optional<base::Result<std::vector<Definition>>>> exported = ExportAll(files);
  std::vector<std::string> errors;
  for (std::optional<base::Result<std::vector<Definition>>>& got : exported) {
    // ExportAll fills every slot, so the optional can be dereferenced.
    if (!got->ok()) {
      errors.push_back(got->error().message());
      continue;
    }
    defs.insert(defs.end(), std::make_move_iterator((*got)->begin()), std::make_move_iterator((*got)->end()));
  }
  // A failed file does not cancel the others: the messages, each already naming its file, are
  // joined by "; " into one problem, and the other files still contribute their definitions.
  if (!errors.empty()) problems.push_back({std::string(kJailConfSource), base::Join(errors, "; "), true});
}

Inventory Sources::Snapshot() const {
  // Built once per process and shared by every snapshot; they hold no state.
  static const std::shared_ptr<KernelReader> no_kernel = std::make_shared<NoKernel>();
  static const std::shared_ptr<const RootReader> no_root = std::make_shared<NoRoot>();

  // Called before any read starts, so whatever the reader begins here overlaps with the definition
  // and kernel reads.
  if (roots) roots->Prepare();

  // The three sources are read side by side and none waits for another:
  // jail(8)'s parser is a process of its own, the store is read one file at
  // a time and the kernel one jail per call.
  std::vector<Definition> defs, conf_defs;
  std::vector<Problem> problems, conf_problems, kernel_problems;
  // Both lambdas capture this frame's locals by reference; JoinedThread joins them on every way
  // out, including an exception from the kernel reads.
  JoinedThread conf = Beside([&] { JailConfDefinitions(conf_defs, conf_problems); });
  JoinedThread store = Beside([&] { AgentDefinitions(defs, problems); });

  KernelReader& k = kernel ? *kernel : *no_kernel;
  std::vector<model::KernelJail> prisons;
  base::Result<std::vector<model::KernelJail>> got = k.Prisons();
  if (got) {
    prisons = std::move(*got);
  } else {
    kernel_problems.push_back({std::string(kKernelSource), got.error().message(), true});
  }

  std::optional<ProcessCountMap> counts;
  // Counts are read even when Prisons failed, and their problems carry false in the third field,
  // where the failures of whole sources carry true.
  base::Result<ProcessCountMap> read = k.ProcessCounts();
  if (!read) {
    kernel_problems.push_back({std::string(kCountsSource), read.error().message(), false});
  } else if (!is_root || !is_root()) {
    // Without root the process table may miss processes: no count rather
    // than a low one.
    kernel_problems.push_back({std::string(kCountsSource), std::string(kNotRootText), false});
  } else {
    // Only a successful read made as root becomes counts; in every other case Merge gets nullopt.
    counts = std::move(*read);
  }

  // The store's definitions and problems first, then jail.conf's, then the
  // kernel's, whichever read finished first.
  store.Join();
  conf.Join();
  defs.insert(defs.end(), std::make_move_iterator(conf_defs.begin()), std::make_move_iterator(conf_defs.end()));
  problems.insert(problems.end(), std::make_move_iterator(conf_problems.begin()),
                  std::make_move_iterator(conf_problems.end()));
  problems.insert(problems.end(), std::make_move_iterator(kernel_problems.begin()),
                  std::make_move_iterator(kernel_problems.end()));

  Inventory inv = Merge(defs, prisons, counts, std::move(problems));
  // With no root reader the placeholder is passed, so every item still ends with a reason.
  DescribeRoots(inv.items, roots ? roots : no_root, root_limit);
  return inv;
}

// Fields not set here keep their defaults: the two configuration paths and root_limit.
Sources Defaults(base::OutputRunner run, std::shared_ptr<KernelReader> kernel, std::shared_ptr<const RootReader> roots,
                 std::shared_ptr<DefinitionLister> definitions) {
  Sources s;
  s.run = std::move(run);
  s.kernel = std::move(kernel);
  s.roots = std::move(roots);
  s.definitions = std::move(definitions);
  s.read_dir = ListDir;
  s.stat = StatPath;
  // Root means an effective user id of 0.
  s.is_root = [] { return ::geteuid() == 0; };
  return s;
}

}  // namespace tarnwick::inventory
