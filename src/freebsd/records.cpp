/*
 * Answers each change with an FB_EV_ERROR event whose data is EINVAL. Once eventlist is full, the
 * call fails with EINVAL.
 */
#include "freebsd/records.h"

namespace tarnwick::freebsd {

int RefuseChanges(const platform::kevent* changelist, int nchanges, platform::kevent* eventlist, int nevents) {
  int stored = 0;
  for (int i = 0; i < nchanges; ++i) {
    if (stored >= nevents) {
      errno = EINVAL;
      return -1;
    }
    platform::kevent err = changelist[i];
    err.flags = platform::FB_EV_ERROR;
    err.data = EINVAL;
    eventlist[stored++] = err;
  }
  return stored;
}

}  // namespace tarnwick::freebsd
