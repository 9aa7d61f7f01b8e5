// The tools of a fail-at-step-N sweep: a counter of an operation's effects
// that fails the one numbered `fail_at` (from 0; -1 fails none), and the
// platform's interfaces wrapped so that each of their calls is such an
// effect.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "platform/jail.h"
#include "platform/mount.h"
#include "platform/terminal.h"
#include "testutil/host_files.h"

namespace tarnwick::testutil {

class FailSteps {
 public:
  // Whether the effect being made now is the one to fail. Effects may come
  // from several threads (a connection's shell starts on its own).
  bool Fail() {
    std::lock_guard lock(mu_);
    return count_++ == fail_at_;
  }
  // Starts counting afresh, failing step `n`.
  void Reset(int n) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
    count_ = 0;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  int fail_at_ = -1;
  int count_ = 0;
};

// What a failed platform call answers: -1 with errno EIO, and libjail's
// text "injected failure".
inline int Injected() {
  std::snprintf(platform::jail_errmsg, platform::FB_JAIL_ERRMSGLEN, "injected failure");
  errno = EIO;
  return -1;
}

// The wrappers: every call counts as a step of `steps`, and the one to fail
// answers Injected() instead of reaching `inner`. Both must outlive the
// wrapper.
struct FailingJails : platform::Jails {
  platform::Jails& inner;
  FailSteps& steps;
  FailingJails(platform::Jails& j, FailSteps& s) : inner(j), steps(s) {}
  int jailparam_init(platform::jailparam* jp, const char* name) override {
    return steps.Fail() ? Injected() : inner.jailparam_init(jp, name);
  }
  int jailparam_import(platform::jailparam* jp, const char* v) override {
    return steps.Fail() ? Injected() : inner.jailparam_import(jp, v);
  }
  int jailparam_import_raw(platform::jailparam* jp, void* v, size_t n) override {
    return steps.Fail() ? Injected() : inner.jailparam_import_raw(jp, v, n);
  }
  int jailparam_set(platform::jailparam* jp, unsigned n, int flags) override {
    return steps.Fail() ? Injected() : inner.jailparam_set(jp, n, flags);
  }
  int jailparam_get(platform::jailparam* jp, unsigned n, int flags) override {
    return steps.Fail() ? Injected() : inner.jailparam_get(jp, n, flags);
  }
  // Freeing cannot fail, and is no step.
  void jailparam_free(platform::jailparam* jp, unsigned n) override { inner.jailparam_free(jp, n); }
  int jail_getid(const char* name) override { return steps.Fail() ? Injected() : inner.jail_getid(name); }
  int jail_get(struct iovec* iov, unsigned n, int flags) override {
    return steps.Fail() ? Injected() : inner.jail_get(iov, n, flags);
  }
  int jail_remove(int jid) override { return steps.Fail() ? Injected() : inner.jail_remove(jid); }
  int jail_attach(int jid) override { return steps.Fail() ? Injected() : inner.jail_attach(jid); }
};

struct FailingMounts : platform::Mounts {
  platform::Mounts& inner;
  FailSteps& steps;
  FailingMounts(platform::Mounts& m, FailSteps& s) : inner(m), steps(s) {}
  int nmount(struct iovec* iov, unsigned n, int flags) override {
    return steps.Fail() ? Injected() : inner.nmount(iov, n, flags);
  }
  int unmount(const char* path, int flags) override { return steps.Fail() ? Injected() : inner.unmount(path, flags); }
  int statfs(const char* path, platform::StatFs* buf) override {
    return steps.Fail() ? Injected() : inner.statfs(path, buf);
  }
};

// Fails the confined opens and status calls; writes pass through.
struct FailingFiles : ForwardingFiles {
  FailSteps& steps;
  FailingFiles(platform::Files& f, FailSteps& s) : ForwardingFiles(f), steps(s) {}
  int openat(int fd, const char* path, int flags) override {
    return steps.Fail() ? Injected() : inner.openat(fd, path, flags);
  }
  int fstatat(int fd, const char* path, struct stat* sb, int flags) override {
    return steps.Fail() ? Injected() : inner.fstatat(fd, path, sb, flags);
  }
};

struct FailingTerminals : platform::Terminals {
  platform::Terminals& inner;
  FailSteps& steps;
  FailingTerminals(platform::Terminals& t, FailSteps& s) : inner(t), steps(s) {}
  int posix_openpt(int flags) override { return steps.Fail() ? Injected() : inner.posix_openpt(flags); }
  int ptsnum(int master, unsigned* number) override {
    return steps.Fail() ? Injected() : inner.ptsnum(master, number);
  }
  int set_window_size(int tty, unsigned short rows, unsigned short cols) override {
    return steps.Fail() ? Injected() : inner.set_window_size(tty, rows, cols);
  }
  pid_t spawn_in_jail(int jid, const char* path, char* const argv[], char* const envp[], int tty) override {
    return steps.Fail() ? Injected() : inner.spawn_in_jail(jid, path, argv, envp, tty);
  }
};

}  // namespace tarnwick::testutil
