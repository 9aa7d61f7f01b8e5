// The simulated FreeBSD host: one implementation of each platform
// interface over a state store (state.h). The entry point makes one SimHost
// over the state directory; tests build their own over a temporary
// directory.
//
// Every call first consumes an armed failure of its name (jailsim fail),
// and then answers from the state as FreeBSD's kernel or library would
// (see README.md). A state that cannot be read or written fails the call
// with the underlying errno (EIO when there is none).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ifaddrs.h"
#include "platform/jail.h"
#include "platform/kqueue.h"
#include "platform/mount.h"
#include "platform/platform.h"
#include "platform/programs.h"
#include "platform/sysctl.h"
#include "platform/terminal.h"
#include "platform/zfs.h"
#include "sim/state.h"

namespace tarnwick::sim {

class SimJails : public platform::Jails {
 public:
  explicit SimJails(Store& store) : store_(store) {}
  int jailparam_init(platform::jailparam* jp, const char* name) override;
  int jailparam_import(platform::jailparam* jp, const char* value) override;
  int jailparam_import_raw(platform::jailparam* jp, void* value, size_t valuelen) override;
  int jailparam_set(platform::jailparam* jp, unsigned njp, int flags) override;
  int jailparam_get(platform::jailparam* jp, unsigned njp, int flags) override;
  void jailparam_free(platform::jailparam* jp, unsigned njp) override;
  int jail_getid(const char* name) override;
  int jail_get(struct iovec* iov, unsigned niov, int flags) override;
  int jail_remove(int jid) override;
  int jail_attach(int jid) override;

 private:
  Store& store_;
};

class SimMounts : public platform::Mounts {
 public:
  explicit SimMounts(Store& store) : store_(store) {}
  int nmount(struct iovec* iov, unsigned niov, int flags) override;
  int unmount(const char* path, int flags) override;
  int statfs(const char* path, platform::StatFs* buf) override;

 private:
  Store& store_;
};

class SimSysctl : public platform::Sysctl {
 public:
  explicit SimSysctl(Store& store) : store_(store) {}
  int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
             size_t newlen) override;

 private:
  int BootTime(void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

  Store& store_;
};

class SimInterfaces : public platform::Interfaces {
 public:
  explicit SimInterfaces(Store& store) : store_(store) {}
  int getifaddrs(platform::IfAddrs** ifap) override;
  void freeifaddrs(platform::IfAddrs* ifp) override;

 private:
  Store& store_;
};

class SimZfs : public platform::Zfs {
 public:
  explicit SimZfs(Store& store);
  ~SimZfs() override;
  int libzfs_core_init() override;
  platform::libzfs_handle* libzfs_init() override;
  int zfs_iter_root(platform::libzfs_handle* hdl, platform::zfs_iter_f func, void* data) override;
  int zfs_iter_filesystems(platform::zfs_handle* zhp, platform::zfs_iter_f func,
                           void* data) override;
  int zfs_iter_snapshots(platform::zfs_handle* zhp, int simple, platform::zfs_iter_f func,
                         void* data, uint64_t min_txg, uint64_t max_txg) override;
  const char* zfs_get_name(platform::zfs_handle* zhp) override;
  int zfs_get_type(platform::zfs_handle* zhp) override;
  uint64_t zfs_prop_get_int(platform::zfs_handle* zhp, int prop) override;
  int zfs_prop_get(platform::zfs_handle* zhp, int prop, char* buf, size_t len, int* src,
                   char* statbuf, size_t statlen, int literal) override;
  void zfs_close(platform::zfs_handle* zhp) override;

 private:
  Store& store_;
  std::unique_ptr<platform::libzfs_handle> handle_;
  std::mutex mu_;
};

class SimKqueue : public platform::Kqueue {
 public:
  explicit SimKqueue(Store& store);
  ~SimKqueue() override;
  int kqueue() override;
  int kevent(int kq, const struct platform::kevent* changelist, int nchanges,
             struct platform::kevent* eventlist, int nevents,
             const struct timespec* timeout) override;

  struct Queue;

 private:
  std::shared_ptr<Queue> Find(int kq);
  Store& store_;
  std::mutex mu_;
  std::vector<std::pair<int, std::shared_ptr<Queue>>> queues_;
};

class SimTerminals : public platform::Terminals {
 public:
  explicit SimTerminals(Store& store) : store_(store) {}
  int posix_openpt(int flags) override;
  int ptsnum(int master, unsigned* number) override;
  int set_window_size(int tty, unsigned short rows, unsigned short cols) override;
  pid_t spawn_in_jail(int jid, const char* path, char* const argv[], char* const envp[],
                      int tty) override;

 private:
  Store& store_;
};

// Maps the four FreeBSD programs to `jailsim --dir DIR exec-as PROGRAM ...`.
class SimPrograms : public platform::Programs {
 public:
  // `jailsim` is the path of the jailsim executable.
  SimPrograms(Store& store, std::string jailsim) : store_(store), jailsim_(std::move(jailsim)) {}
  std::vector<std::string> Argv(std::string_view program,
                                const std::vector<std::string>& args) override;

  // `setting` ($JAILSIM_BIN as the entry point read it) when not empty,
  // else the jailsim built with this library.
  static std::string JailsimFor(std::string_view setting);

 private:
  Store& store_;
  std::string jailsim_;
};

// The simulated host a process runs over: one store and one implementation
// of each interface over it. The entry point makes one, from where the state
// lives and which jailsim serves the programs, and hands its bundle down; it
// must outlive everything made with that bundle.
class SimHost {
 public:
  SimHost(std::string dir, std::string jailsim);
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The bundle over this host, with the host's real files and the clock the
  // caller hands in.
  platform::Platform Bundle(platform::Files& files, base::TimeSource time);
  Store& store() { return store_; }

 private:
  Store store_;
  SimJails jails_;
  SimMounts mounts_;
  SimSysctl sysctl_;
  SimInterfaces interfaces_;
  SimZfs zfs_;
  SimKqueue kqueue_;
  SimTerminals terminals_;
  SimPrograms programs_;
};

// Sets errno and the thread's jail_errmsg for a state that could not be
// used; returns -1.
int StoreFailure(const base::Error& e, bool set_errmsg);

// Consumes an armed failure of `call` (optionally "call:arg"): its errno,
// or 0. A state that cannot be used counts as its errno, else EIO.
int Injected(Store& store, std::string_view call, std::string_view arg = {});

// Copies `text` into the caller's buffer of `size` bytes as a terminated
// text, cut short when it does not fit.
void CopyOut(char* dst, size_t size, std::string_view text);

}  // namespace tarnwick::sim
