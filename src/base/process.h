// Running programs. A child is started directly (no shell) with exactly the
// argv and environment given, standard input from /dev/null, its output
// captured through pipes, in its own process group, with every descriptor
// above 2 closed. A deadline or a cancelled context kills the whole group
// with SIGKILL. After the child has exited, its pipes are drained for at most
// a bounded time, so a daemon it left behind holding them open cannot hold
// the caller. Failures read as the system's tools word them: "exit status 1",
// "signal: killed", "fork/exec /x: no such file or directory".
//
// RunProcess blocks the calling thread until the child is gone; any number of
// runs may proceed at once on different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnwick::base {

// Keeps only the last `max` bytes written to it: each write appends and the
// oldest bytes beyond `max` are dropped, so a single write of `max` bytes or
// more leaves just its last `max` bytes.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t max) : max_(max) {}
  void Write(std::string_view data);
  const std::string& data() const { return buf_; }
  // Whether any byte was ever dropped.
  bool dropped() const { return dropped_; }

 private:
  std::size_t max_;
  std::string buf_;
  bool dropped_ = false;
};

// How much of one output stream is kept.
struct OutputLimit {
  std::size_t max_bytes = 1 << 20;
  // False keeps the first max_bytes bytes, true the last max_bytes bytes.
  bool keep_tail = false;
  // With keep_tail false: the first byte past max_bytes kills the child's
  // process group and the run fails with ErrOutputLimit, so a child that
  // writes without end is stopped there instead of drained to its exit.
  bool stop_past = false;
};

// The error of a run stopped because a stream went past its limit.
const Error& ErrOutputLimit();

struct Command {
  // The program, used as it is (no search of PATH); also argv[0].
  std::string path;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // The whole environment, "KEY=value" each; empty means an empty
  // environment, never the caller's.
  std::vector<std::string> env;
  // The working directory; empty keeps the caller's.
  std::string dir;
  // The child's file-creation mask; unset, it inherits the caller's. Set
  // for the child alone: the caller's own mask, which other threads create
  // files under meanwhile, never changes.
  std::optional<mode_t> umask;
  // Standard error into the same pipe as standard output, interleaved in the
  // order written; ProcessResult::error_output then stays empty.
  bool merge_output = false;
  OutputLimit output_limit;
  OutputLimit error_output_limit;
  // When set and reached, the child's process group is killed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set and fired, the child's process group is killed. Each run adds
  // one small callback to the context (contexts keep theirs until they
  // fire), so pass a per-request context rather than a process-wide one.
  std::shared_ptr<Context> context;
  // How long the output pipes are drained after the child exited.
  std::chrono::milliseconds wait_delay{2000};
};

struct ProcessResult {
  // Empty when the program ran and exited with status 0. Otherwise "exit
  // status N", "signal: NAME" (with " (core dumped)" when it dumped core),
  // ErrOutputLimit ("output past its limit") when a stop_past limit ended it, or
  // the error that kept it from starting ("fork/exec PATH: ...",
  // "chdir DIR: ...", "context deadline exceeded", "context canceled").
  Error error;
  bool started = false;
  // The status of a normal exit, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  // The deadline passed (the child was killed, or was never started).
  bool timed_out = false;
  // The context fired (the child was killed, or was never started).
  bool cancelled = false;
  // A stream with stop_past went over its limit and the child was killed.
  bool output_overflow = false;
  // Something still held the output pipes open `wait_delay` after the child
  // exited; reading stopped there.
  bool output_abandoned = false;
  // Standard output (with standard error when merged) and standard error,
  // each as its limit keeps it; *_truncated tells whether bytes were dropped.
  std::string output;
  bool output_truncated = false;
  std::string error_output;
  bool error_output_truncated = false;
};

// Runs `cmd` to its end as described above.
ProcessResult RunProcess(const Command& cmd);

// The seam through which components run programs; RunProcess in production.
using ProcessRunner = std::function<ProcessResult(const Command&)>;

// Runs a program with its arguments and answers what it wrote to its
// standard output: the seam of readers that only parse a program's output
// (the inventory and the importer ask for jail(8)'s parser); in production
// the jail service's read-only jail(8) runner.
using OutputRunner = std::function<Result<std::string>(const std::string& program,
                                                       const std::vector<std::string>& args)>;

// For a child between fork and exec, async-signal-safe: every signal back
// to its default disposition, then none blocked, so that nothing the agent
// ignores, handles or blocks reaches the program it execs (an ignored or
// blocked signal stays so across exec). 0, or the errno of the mask's
// change.
int ResetSignalsForExec();

// The parent's side of a fork whose child reports a failed exec as its
// errno on a close-on-exec pipe: reads `report` (the pipe's read end, the
// write end closed here already) until the exec closes the pipe. 0 when the
// program runs; else the child's errno, the child reaped.
int AwaitExec(pid_t pid, int report);

// Starts `path` with `argv` and exactly the environment `envp` (both
// null-terminated) in a child on the terminal open on `tty`, the way a
// console's shell is started: every signal back to its default disposition
// and none blocked, the file-creation mask 022 (FreeBSD's default login
// class's), `tty` as 0, 1 and 2 and every other descriptor closed, then
// `enter` (the way into the jail), a new session with `tty` as its
// controlling terminal, and the program. `enter` runs in the child after
// the descriptors are closed and must be async-signal-safe; it answers 0,
// or an errno that stops the start. Returns the child's process id, or -1
// with errno: the child's when a step in it or the exec failed (the child
// then reaped).
pid_t SpawnOnTerminal(const char* path, char* const argv[], char* const envp[], int tty,
                      const std::function<int()>& enter);

// The words for a wait status: "exit status 1", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string DescribeWaitStatus(int status);

}  // namespace tarnwick::base
