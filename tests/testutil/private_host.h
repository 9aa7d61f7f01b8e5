// Host paths the agent reads at fixed places (/etc/jail.conf,
// /etc/jail.conf.d, /usr/local/bastille, /var/run/tarnwick-jail) must never
// be the machine's own in a test. This helper gives a test a private mount
// namespace in which /etc, /usr/local and /run are overlays whose changes land
// in a scratch tmpfs, and a fixture root's files are bind-mounted at those
// paths. Nothing done inside reaches the real host.
//
// Fixture root layout, each entry used only when it exists:
//   ROOT/etc/jail.conf            -> /etc/jail.conf
//   ROOT/etc/jail.conf.d/         -> /etc/jail.conf.d
//   ROOT/usr/local/bastille/      -> /usr/local/bastille
//   ROOT/var/run/tarnwick-jail/   -> /var/run/tarnwick-jail
// A bound directory stays live (files added to it later show inside); a
// bound file should be rewritten in place, not replaced by rename.
//
// Needs root (CI and the test machine run as root).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil/wait.h"

namespace tarnwick::testutil {

namespace private_host_detail {

inline std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Overlays `dir` with a writable layer kept under `scratch`.
inline std::string Overlay(const std::string& dir, const std::string& scratch, const std::string& name) {
  std::string upper = scratch + "/" + name + "-upper";
  std::string work = scratch + "/" + name + "-work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return Errno("mkdir " + upper);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) return Errno("overlay " + dir);
  return "";
}

inline std::string Bind(const std::string& from, const std::string& to) {
  std::error_code ec;
  bool is_dir = std::filesystem::is_directory(from, ec);
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  if (is_dir) {
    std::filesystem::create_directories(to, ec);
  } else if (!std::filesystem::exists(to, ec)) {
    int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return Errno("create " + to);
    ::close(fd);
  }
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return Errno("bind " + from + " on " + to);
  return "";
}

}  // namespace private_host_detail

// Moves the calling process into a private host as described above. Only a
// single-threaded process can change its mount namespace, so call it in a
// forked child or in the private_host tool before exec. Returns the empty
// text on success, else what failed.
inline std::string EnterPrivateHost(const std::string& root) {
  using namespace private_host_detail;
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("make / private");
  // The writable layers live in a tmpfs that exists only in this namespace,
  // so nothing is left behind and overlayfs gets a file system it accepts.
  std::string scratch = root + "/.private-host";
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) return Errno("tmpfs " + scratch);
  for (const auto& [dir, name] : {std::pair<std::string, std::string>{"/etc", "etc"}, {"/usr/local", "usr-local"},
                                  {"/run", "run"}}) {
    if (std::string err = Overlay(dir, scratch, name); !err.empty()) return err;
  }
  for (const char* rel : {"/etc/jail.conf", "/etc/jail.conf.d", "/usr/local/bastille", "/var/run/tarnwick-jail"}) {
    std::string from = root + rel;
    if (!std::filesystem::exists(from, ec)) continue;
    if (std::string err = Bind(from, rel); !err.empty()) return err;
  }
  return "";
}

// Runs `body` in a forked child inside a private host over `root`. The
// child's test failures are reported by the child itself and turn into a
// failed result here; a child still running after `limit` is killed.
inline ::testing::AssertionResult RunInPrivateHost(const std::string& root, const std::function<void()>& body,
                                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // The body ends with the test program, even one killed part-way.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(3);
    std::string err = EnterPrivateHost(root);
    if (!err.empty()) {
      std::fprintf(stderr, "private host: %s\n", err.c_str());
      std::fflush(nullptr);
      ::_exit(3);
    }
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::testing::AssertionResult ended = WaitChild(pid, &status, limit); !ended) {
    return ::testing::AssertionFailure() << "private host body: " << ended.message();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
    return ::testing::AssertionFailure() << "private host set-up failed";
  return ::testing::AssertionFailure() << "private host body failed (wait status " << status << ")";
}

// The command line that runs `argv` inside a private host over `root`
// through the private_host tool built beside the tests.
inline std::vector<std::string> PrivateHostArgv(const std::string& root, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {std::string(TARNWICK_BINARY_DIR) + "/tests/private_host", root, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tarnwick::testutil
