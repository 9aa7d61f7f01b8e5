#include "freebsd/records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tarnwick::freebsd {
namespace {

// FreeBSD's struct statfs (12 and later), of the fields read, in its types:
// 64-bit flags, a two-int file-system id, 16 and 1024-byte names.
struct FreeBsdStatfs {
  uint64_t f_flags = 0;
  struct {
    int32_t val[2];
  } f_fsid = {{0, 0}};
  char f_fstypename[16] = {};
  char f_mntfromname[1024] = {};
  char f_mntonname[1024] = {};
};

constexpr uint64_t kMntRdonly = 0x1;
constexpr uint64_t kMntNosuid = 0x8;

TEST(Records, StatfsBecomesTheSeamsMountRecord) {
  FreeBsdStatfs st;
  st.f_flags = kMntRdonly | kMntNosuid;
  st.f_fsid.val[0] = -1127332097;  // UFS and ZFS ids are often negative
  st.f_fsid.val[1] = 0x2ade;
  std::string("nullfs").copy(st.f_fstypename, 6);
  std::string("/data/").copy(st.f_mntfromname, 6);
  std::string("/j/web/srv").copy(st.f_mntonname, 10);
  platform::StatFs out = ToStatFs(st, kMntRdonly);
  EXPECT_EQ(out.f_flags, static_cast<uint64_t>(platform::FB_MNT_RDONLY));
  EXPECT_STREQ(out.f_fstypename, "nullfs");
  EXPECT_STREQ(out.f_mntfromname, "/data/");
  EXPECT_STREQ(out.f_mntonname, "/j/web/srv");
  EXPECT_EQ(out.f_fsid.val[0], -1127332097);
  EXPECT_EQ(out.f_fsid.val[1], 0x2ade);
  st.f_flags = kMntNosuid;
  EXPECT_EQ(ToStatFs(st, kMntRdonly).f_flags, 0u);

  // A name that fills its field without a NUL is cut, and terminated.
  std::string(16, 'z').copy(st.f_fstypename, 16);
  std::string(1024, 'm').copy(st.f_mntonname, 1024);
  out = ToStatFs(st, kMntRdonly);
  EXPECT_EQ(std::string(out.f_fstypename), std::string(15, 'z'));
  EXPECT_EQ(std::string(out.f_mntonname), std::string(1023, 'm'));
}

// FreeBSD's struct kevent (12 and later).
struct FreeBsdKevent {
  uintptr_t ident;
  short filter;
  unsigned short flags;
  unsigned int fflags;
  int64_t data;
  void* udata;
  uint64_t ext[4];
};

TEST(Records, JailEventsDecodeBothWays) {
  int marker = 0;
  platform::kevent change;
  change.ident = 7;
  change.filter = platform::FB_EVFILT_JAIL;
  change.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
  change.fflags = platform::FB_NOTE_JAIL_CHILD | platform::FB_NOTE_JAIL_REMOVE;
  change.udata = &marker;
  FreeBsdKevent sys = ToSystemKevent<FreeBsdKevent>(change);
  EXPECT_EQ(sys.ident, 7u);
  EXPECT_EQ(sys.filter, -14);
  EXPECT_EQ(sys.flags, 0x0021);
  EXPECT_EQ(sys.fflags, 0x90000000u);
  EXPECT_EQ(sys.udata, &marker);

  // A removal with a folded child note, as the kernel delivers it.
  FreeBsdKevent got{9,       -14,         0x8000 | 0x0010 | 0x0020, 0x80000000u | 0x08000000u | 0x10000000u, 0,
                    &marker, {1, 2, 3, 4}};
  platform::kevent ev = FromSystemKevent(got);
  EXPECT_EQ(ev.ident, 9u);
  EXPECT_EQ(ev.filter, platform::FB_EVFILT_JAIL);
  EXPECT_EQ(ev.flags, platform::FB_EV_EOF | platform::FB_EV_ONESHOT | platform::FB_EV_CLEAR);
  EXPECT_EQ(ev.fflags, platform::FB_NOTE_JAIL_CHILD | platform::FB_NOTE_JAIL_MULTI | platform::FB_NOTE_JAIL_REMOVE);
  EXPECT_EQ(ev.data, 0);
  EXPECT_EQ(ev.udata, &marker);
  EXPECT_EQ(ev.ext[3], 4u);
}

// A kernel without the jail filter: each change an EV_ERROR event with
// EINVAL while there is room, then the call fails.
TEST(Records, AKernelWithoutTheJailFilterRefusesEveryChange) {
  platform::kevent changes[3];
  for (int i = 0; i < 3; ++i) {
    changes[i].ident = static_cast<uintptr_t>(i);
    changes[i].filter = platform::FB_EVFILT_JAIL;
    changes[i].flags = platform::FB_EV_ADD;
  }
  platform::kevent events[3];
  EXPECT_EQ(RefuseChanges(changes, 3, events, 3), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].ident, static_cast<uintptr_t>(i));
    EXPECT_EQ(events[i].flags, platform::FB_EV_ERROR);
    EXPECT_EQ(events[i].data, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(RefuseChanges(changes, 3, events, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(RefuseChanges(changes, 0, events, 0), 0);
}

}  // namespace
}  // namespace tarnwick::freebsd
