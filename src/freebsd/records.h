// FreeBSD's records turned into the seam's, written as templates over the
// record's fields so that they compile, and are tested, against a record of
// FreeBSD's layout on any system; FreeBSD's implementation of the seam
// instantiates them with its own struct statfs and struct kevent.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/kqueue.h"
#include "platform/mount.h"

namespace tarnwick::freebsd {

// Copies a fixed-size text field, cut at its first NUL (or its end) and
// always terminated.
template <size_t N, size_t M>
void CopyField(char (&dst)[N], const char (&src)[M]) {
  const size_t n = ::strnlen(src, std::min(M, N - 1));
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// statfs(2)'s record as the seam's: the read-only flag, the type name, the
// mounted-from and mounted-on names and the two signed halves of the
// file-system id.
template <class Statfs>
platform::StatFs ToStatFs(const Statfs& st, uint64_t rdonly_flag) {
  platform::StatFs out;
  out.f_flags = (st.f_flags & rdonly_flag) ? static_cast<uint64_t>(platform::FB_MNT_RDONLY) : 0;
  CopyField(out.f_fstypename, st.f_fstypename);
  CopyField(out.f_mntfromname, st.f_mntfromname);
  CopyField(out.f_mntonname, st.f_mntonname);
  out.f_fsid.val[0] = static_cast<int32_t>(st.f_fsid.val[0]);
  out.f_fsid.val[1] = static_cast<int32_t>(st.f_fsid.val[1]);
  return out;
}

// kevent(2)'s records both ways. The seam's flag and note values are
// FreeBSD's own, so each field is copied as it is.
template <class Kevent>
Kevent ToSystemKevent(const platform::kevent& ev) {
  Kevent out{};
  out.ident = ev.ident;
  out.filter = ev.filter;
  out.flags = ev.flags;
  out.fflags = ev.fflags;
  out.data = ev.data;
  out.udata = ev.udata;
  for (size_t i = 0; i < 4; ++i) out.ext[i] = ev.ext[i];
  return out;
}

template <class Kevent>
platform::kevent FromSystemKevent(const Kevent& ev) {
  platform::kevent out;
  out.ident = ev.ident;
  out.filter = static_cast<int16_t>(ev.filter);
  out.flags = static_cast<uint16_t>(ev.flags);
  out.fflags = static_cast<uint32_t>(ev.fflags);
  out.data = static_cast<int64_t>(ev.data);
  out.udata = ev.udata;
  for (size_t i = 0; i < 4; ++i) out.ext[i] = static_cast<uint64_t>(ev.ext[i]);
  return out;
}

// What a kernel without the jail filter (FreeBSD 13 and 14) answers a
// kevent call with changes, every one of which registers that filter (the
// watcher registers it before any other and stops at its refusal): each
// fails with EINVAL, reported as an FB_EV_ERROR event (data EINVAL) while
// `eventlist` has room for `nevents`, and the call fails with EINVAL at the
// first that finds none. Returns the number of error events stored, or -1
// with errno EINVAL.
int RefuseChanges(const platform::kevent* changelist, int nchanges, platform::kevent* eventlist, int nevents);

}  // namespace tarnwick::freebsd
