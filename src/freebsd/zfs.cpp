/*
 * Serves the seam's libzfs-shaped walk from one run of zfs list. zfs_iter_root runs the program,
 * parses its lines into name-sorted rows and shares them through a reference-counted vector. Each
 * handle given to a callback is a heap Handle holding that vector and its row's index, so children
 * and snapshots found from it read the same rows. zfs_close deletes a handle, and the rows go with
 * the last one. The library handle is one empty static object.
 */
#include "freebsd/zfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace tarnwick::freebsd {
namespace {

// The longest the listing may take, and the most it may print (a host
// with a million snapshots prints some 100 MB).
constexpr std::chrono::seconds kListTimeout{120};
// 256 shifted left by 20 bits: 268,435,456 bytes.
constexpr size_t kListLimit = size_t{256} << 20;

// A dash means zero only where allowed (avail). Otherwise the whole text must be decimal digits
// that fit uint64_t: "12a" stops early and fails.
bool ParseBytes(std::string_view text, bool dash_is_zero, uint64_t& out) {
  if (text == "-" && dash_is_zero) {
    out = 0;
    return true;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// The one walk's rows and a handle's place in them.
using Rows = std::shared_ptr<const std::vector<ZfsRow>>;

// A zfs_handle points at one of these; the index stays valid because the shared rows are const.
struct Handle {
  Rows rows;
  size_t index = 0;
  const ZfsRow& row() const { return (*rows)[index]; }
};

Handle* Of(platform::zfs_handle* zhp) { return reinterpret_cast<Handle*>(zhp); }

// The one library handle: it holds nothing.
struct Library {};
Library the_library;

// Calls `func` with a new handle for each row `pick` selects, in row (name)
// order, until one answers non-zero.
template <class Pick>
int Visit(const Rows& rows, Pick pick, platform::zfs_iter_f func, void* data) {
  // Each selected row gets a fresh Handle, owned by the callback. A non-zero answer stops the walk
  // and is returned unchanged, so later rows go unvisited.
  for (size_t i = 0; i < rows->size(); ++i) {
    if (!pick((*rows)[i])) continue;
    auto* h = new Handle{rows, i};
    if (int rc = func(reinterpret_cast<platform::zfs_handle*>(h), data)) return rc;
  }
  return 0;
}

}  // namespace

std::vector<std::string> ZfsListArgs() {
  return {"list", "-H", "-p", "-t", "filesystem,volume,snapshot", "-o", "name,mountpoint,used,avail,type"};
}

base::Result<std::vector<ZfsRow>> ParseZfsList(std::string_view out) {
  std::vector<ZfsRow> rows;
  size_t lineno = 0;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    ++lineno;
    // Blank lines are skipped but still counted, so reported line numbers match the output's.
    if (line.empty()) continue;
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    auto bad = [&](std::string_view why) { return base::Errorf("zfs list: line {}: {}", lineno, why); };
    if (f.size() != 5) return bad(fmt::format("{} fields, not 5", f.size()));
    ZfsRow row;
    row.name = std::string(f[0]);
    if (row.name.empty()) return bad("no dataset name");
    // A "-" leaves mountpoint empty, which zfs_prop_get answers with -1.
    if (f[1] != "-") row.mountpoint = std::string(f[1]);
    if (!ParseBytes(f[2], false, row.used)) return bad("used is not a byte count: " + base::Quote(f[2]));
    if (!ParseBytes(f[3], true, row.avail)) return bad("avail is not a byte count: " + base::Quote(f[3]));
    if (f[4] == "filesystem") {
      row.type = platform::FB_ZFS_TYPE_FILESYSTEM;
    } else if (f[4] == "volume") {
      row.type = platform::FB_ZFS_TYPE_VOLUME;
    } else if (f[4] == "snapshot") {
      row.type = platform::FB_ZFS_TYPE_SNAPSHOT;
    } else {
      return bad("unknown type " + base::Quote(f[4]));
    }
    // The type and an '@' in the name must agree: "pool/fs@s" typed filesystem fails, and so does
    // "pool/fs" typed snapshot.
    if ((row.type == platform::FB_ZFS_TYPE_SNAPSHOT) != (row.name.find('@') != std::string::npos)) {
      return bad("a snapshot's name has an \"@\" and only a snapshot's: " + base::Quote(row.name));
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const ZfsRow& a, const ZfsRow& b) { return a.name < b.name; });
  return rows;
}

ListedZfs::ListedZfs(platform::Programs& programs, base::ProcessRunner run)
    : programs_(programs), run_(std::move(run)) {}

int ListedZfs::libzfs_core_init() { return 0; }

platform::libzfs_handle* ListedZfs::libzfs_init() { return reinterpret_cast<platform::libzfs_handle*>(&the_library); }

int ListedZfs::zfs_iter_root(platform::libzfs_handle* hdl, platform::zfs_iter_f func, void* data) {
  if (!hdl || !func) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> argv = programs_.Argv(platform::kZfsPath, ZfsListArgs());
  base::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = {std::string(platform::kProgramEnv)};
  // Captured output is capped at kListLimit, and the run's time at kListTimeout from now.
  cmd.output_limit.max_bytes = kListLimit;
  cmd.output_limit.stop_past = true;
  cmd.deadline = std::chrono::steady_clock::now() + kListTimeout;
  base::ProcessResult r = run_(cmd);
  if (r.error) {
    // zfs(8) missing, refused or failed: ZFS cannot be read on this host.
    errno = r.started ? EIO : ENOENT;
    return -1;
  }
  base::Result<std::vector<ZfsRow>> rows = ParseZfsList(r.output);
  if (!rows) {
    errno = EIO;
    return -1;
  }
  Rows shared = std::make_shared<const std::vector<ZfsRow>>(std::move(*rows));
  // Roots have neither '/' nor '@' in their names: "tank" qualifies, but "tank/home" and "tank@s"
  // do not.
  return Visit(shared, [](const ZfsRow& row) { return row.name.find_first_of("/@") == std::string::npos; }, func,
               data);
}

int ListedZfs::zfs_iter_filesystems(platform::zfs_handle* zhp, platform::zfs_iter_f func, void* data) {
  if (!zhp || !func) {
    errno = EINVAL;
    return -1;
  }
  const Handle& h = *Of(zhp);
  const std::string prefix = h.row().name + "/";
  return Visit(h.rows,
               [&](const ZfsRow& row) {
                 // Direct children only: with the prefix "tank/", "tank/home" matches, but
                 // "tank/home/u" does not (it has another '/') and neither does "tank/home@s" (it
                 // is a snapshot).
                 return row.type != platform::FB_ZFS_TYPE_SNAPSHOT && row.name.starts_with(prefix) &&
                        row.name.find('/', prefix.size()) == std::string::npos;
               },
               func, data);
}

int ListedZfs::zfs_iter_snapshots(platform::zfs_handle* zhp, int, platform::zfs_iter_f func, void* data, uint64_t,
                                  uint64_t) {
  if (!zhp || !func) {
    errno = EINVAL;
    return -1;
  }
  const Handle& h = *Of(zhp);
  // Only this dataset's own snapshots are visited. The simple flag and the txg bounds are ignored.
  const std::string prefix = h.row().name + "@";
  return Visit(h.rows, [&](const ZfsRow& row) { return row.name.starts_with(prefix); }, func, data);
}

const char* ListedZfs::zfs_get_name(platform::zfs_handle* zhp) { return zhp ? Of(zhp)->row().name.c_str() : ""; }

int ListedZfs::zfs_get_type(platform::zfs_handle* zhp) { return zhp ? Of(zhp)->row().type : 0; }

uint64_t ListedZfs::zfs_prop_get_int(platform::zfs_handle* zhp, int prop) {
  if (!zhp) return 0;
  if (prop == platform::FB_ZFS_PROP_USED) return Of(zhp)->row().used;
  if (prop == platform::FB_ZFS_PROP_AVAILABLE) return Of(zhp)->row().avail;
  return 0;
}

int ListedZfs::zfs_prop_get(platform::zfs_handle* zhp, int prop, char* buf, size_t len, int* src, char* statbuf,
                            size_t statlen, int) {
  // Only the mount point is served; any other property, or no buffer, gives -1.
  if (!zhp || !buf || len == 0 || prop != platform::FB_ZFS_PROP_MOUNTPOINT) return -1;
  const std::string& mp = Of(zhp)->row().mountpoint;
  // The buffer must hold the mount point and its NUL: "/mnt" needs len >= 5.
  if (mp.empty() || mp.size() + 1 > len) return -1;
  std::memcpy(buf, mp.c_str(), mp.size() + 1);
  if (src) *src = 0;
  if (statbuf && statlen > 0) statbuf[0] = '\0';
  return 0;
}

// Deletes the Handle a walk created; the rows are freed once no handle or walk still shares them.
void ListedZfs::zfs_close(platform::zfs_handle* zhp) { delete Of(zhp); }

}  // namespace tarnwick::freebsd
