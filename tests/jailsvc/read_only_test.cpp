/*
 * Tests RunReadOnlyWith and RunReadOnly. These accept only jail(8)'s parser form, jail -f FILE -e
 * SEP, and hand back its standard output. Most tests pass a ProcessRunner lambda that records the
 * base::Command it receives and returns a scripted ProcessResult. That lets each test check both
 * what the runner is asked for (argv from the platform's programs, environment, deadline, output
 * limit) and how each result becomes a value or an error text. Two tests use real children:
 * /usr/bin/yes, to show the output bound stops a child before the deadline, and a simulated host's
 * parser reading a real config file.
 */
#include "jailsvc/read_only.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/programs.h"
#include "testutil/plain_programs.h"
#include "testutil/sim_env.h"
#include "testutil/temp_dir.h"

namespace tarnwick::jailsvc {
namespace {

using ::testing::ElementsAre;

// The separator argument the accepted form expects after -e; the refused cases below use another
// separator, double it or add arguments after it.
const std::string kSep = "\x1f";

// Command lines as FreeBSD's programs take them.
testutil::PlainPrograms programs;

// The system's steady clock, which the real runner measures deadlines on.
base::SteadyClock Steady() { return base::SystemTime().steady; }

TEST(RunReadOnly, RefusesEverythingButTheParserFormWithoutStarting) {
  // Counts calls to the runner; it must stay zero because every refused command line is rejected
  // before anything is started.
  int runs = 0;
  base::ProcessRunner run = [&](const base::Command&) {
    ++runs;
    return base::ProcessResult{};
  };
  // Each case breaks the form in one place: wrong or missing separator, a trailing argument, a
  // bare program name, -c or -r in place of -f or -e, a doubled separator, another program, or a
  // trailing slash on the path.
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e", ","}},
      {"/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e", kSep, "extra"}},
      {"/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e"}},
      {"jail", {"-f", "/etc/jail.conf", "-e", kSep}},
      {"/usr/sbin/jail", {"-c", "/etc/jail.conf", "-e", kSep}},
      {"/usr/sbin/jail", {"-f", "/etc/jail.conf", "-r", kSep}},
      {"/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e", kSep + kSep}},
      {"/bin/sh", {"-c", "reboot"}},
      {"/usr/sbin/jail/", {"-f", "x", "-e", kSep}},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = RunReadOnlyWith(programs, Steady(), run, c.program, c.args);
    ASSERT_FALSE(got.ok()) << c.program;
    // The text quotes the program exactly as the caller gave it, so it is built from c.program.
    EXPECT_EQ(got.error().message(),
              "refusing to run " + c.program + ": the agent runs only jail(8)'s parser, as jail -f FILE -e SEP");
  }
  EXPECT_EQ(runs, 0);
}

TEST(RunReadOnly, RunsTheParserUnderATenSecondDeadline) {
  // The simulated host's form of the command line, which is not the
  // caller's, so the run shows it went through the platform's programs.
  sim::Store store("/nonexistent/sim");
  sim::SimPrograms programs(store, "jailsim");
  base::Command seen;
  base::ProcessRunner run = [&](const base::Command& cmd) {
    seen = cmd;
    base::ProcessResult r;
    r.started = true;
    r.exit_code = 0;
    // Standard output carries a separator and is returned unchanged; the text on error_output is
    // dropped when the run succeeds.
    r.output = "web\x1fpath=/j\n";
    r.error_output = "ignored";
    return r;
  };
  // The deadline is set on the clock handed in.
  const auto held = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  base::SteadyClock clock = [held] { return held; };
  // An empty FILE is still accepted, so the form check does not require a nonempty path.
  base::Result<std::string> got = RunReadOnlyWith(programs, clock, run, "/usr/sbin/jail", {"-f", "", "-e", kSep});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "web\x1fpath=/j\n");
  // The recorded path plus args must equal programs.Argv for the same request, which shows the
  // runner got the simulated host's form of the command and not the caller's list.
  std::vector<std::string> want = programs.Argv("/usr/sbin/jail", {"-f", "", "-e", kSep});
  std::vector<std::string> argv = {seen.path};
  argv.insert(argv.end(), seen.args.begin(), seen.args.end());
  EXPECT_EQ(argv, want);
  // The child's environment holds exactly one entry, platform::kProgramEnv.
  EXPECT_THAT(seen.env, ElementsAre(std::string(platform::kProgramEnv)));
  ASSERT_TRUE(seen.deadline.has_value());
  // With the clock frozen at held, one hour after the clock's epoch, the deadline is held + 10 s,
  // so it is taken from the clock handed in.
  EXPECT_EQ(*seen.deadline, held + std::chrono::seconds(10));
}

TEST(RunReadOnly, FailureTexts) {
  struct Case {
    const char* name;
    base::ProcessResult result;
    std::string want;
  };
  // Builds a started run that exited nonzero, with the runner's "exit status N" error and the
  // given stdout and stderr.
  auto exited = [](int code, std::string out, std::string err) {
    base::ProcessResult r;
    r.started = true;
    r.exit_code = code;
    r.error = base::Errorf("exit status {}", code);
    r.output = std::move(out);
    r.error_output = std::move(err);
    return r;
  };
  // A child killed with signal 9 at the deadline; the expected text is the runner's error alone.
  base::ProcessResult killed;
  killed.started = true;
  killed.signal = 9;
  killed.timed_out = true;
  killed.error = base::Error::New("signal: killed");
  // A child that never started; its stderr noise must not reach the message.
  base::ProcessResult unstarted;
  unstarted.error = base::Error::New("fork/exec /usr/sbin/jail: no such file or directory");
  unstarted.error_output = "noise";
  // The rule traced: the error, then ": " and stderr without its trailing newline when stderr has
  // non-blank text. Stdout ("partial") never appears, whitespace-only stderr adds nothing, and an
  // unstarted run gives only its error.
  Case cases[] = {
      {"stderr line", exited(1, "partial", "jail: /x line 3: syntax error\n"),
       "exit status 1: jail: /x line 3: syntax error"},
      {"silent", exited(1, "partial", ""), "exit status 1"},
      {"blank stderr", exited(2, "", " \n\t"), "exit status 2"},
      {"killed at the deadline", killed, "signal: killed"},
      {"never started", unstarted, "fork/exec /usr/sbin/jail: no such file or directory"},
  };
  for (const Case& c : cases) {
    // Returns the case's result whatever command is asked for.
    base::ProcessRunner run = [&](const base::Command&) { return c.result; };
    base::Result<std::string> got =
        RunReadOnlyWith(programs, Steady(), run, "/usr/sbin/jail", {"-f", "/x", "-e", kSep});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The parser's standard output is read up to a bound: the process runner is
// asked to stop the child at the first byte past it, and the call then fails
// with the bound's text instead of handing on a cut export.
TEST(RunReadOnly, OutputPastTheBoundStopsTheParserAndFails) {
  base::Command seen;
  size_t printed = 0;
  // Honours the limit as the process runner does.
  base::ProcessRunner run = [&](const base::Command& cmd) {
    seen = cmd;
    const base::OutputLimit& limit = cmd.output_limit;
    base::ProcessResult r;
    r.started = true;
    // Hands back at most max_bytes of output, as a runner that stops reading at the bound would.
    r.output = std::string(std::min(printed, limit.max_bytes), 'x');
    // Past the bound with stop_past set, the fake reports a child killed by signal 9, overflow
    // flagged and ErrOutputLimit, plus a broken-pipe stderr line that the expected message leaves
    // out.
    if (printed > limit.max_bytes && limit.stop_past) {
      r.signal = 9;
      r.output_overflow = true;
      r.error = base::ErrOutputLimit();
      r.error_output = "jail: write: Broken pipe\n";
      return r;
    }
    r.exit_code = 0;
    r.output_truncated = printed > limit.max_bytes;
    return r;
  };
  struct Case {
    size_t bound;  // 0: the default
    size_t printed;
    std::string want;  // empty: the whole output
  } cases[] = {
      {0, kReadOnlyOutputLimit, ""},
      {0, kReadOnlyOutputLimit + 1, "jail(8) printed more than 16777216 bytes"},
      {262144, 262144, ""},
      {262144, 262145, "jail(8) printed more than 262144 bytes"},
      {1, 0, ""},
      {2 * kReadOnlyOutputLimit, kReadOnlyOutputLimit + 1, "jail(8) printed more than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    printed = c.printed;
    base::Result<std::string> got =
        c.bound == 0 ? RunReadOnlyWith(programs, Steady(), run, "/usr/sbin/jail", {"-f", "/x", "-e", kSep})
                     : RunReadOnlyWith(programs, Steady(), run, "/usr/sbin/jail", {"-f", "/x", "-e", kSep}, c.bound);
    // The bound asked of the runner is the case's bound, or kReadOnlyOutputLimit for 0, and never
    // above kReadOnlyOutputLimit. For example, 2 * kReadOnlyOutputLimit still asks for 16777216
    // bytes, and one byte more fails with that number.
    size_t bound = std::min(c.bound == 0 ? kReadOnlyOutputLimit : c.bound, kReadOnlyOutputLimit);
    EXPECT_EQ(seen.output_limit.max_bytes, bound);
    EXPECT_TRUE(seen.output_limit.stop_past);
    EXPECT_FALSE(seen.output_limit.keep_tail);
    // Output exactly at the bound passes whole: 262144 bytes under a 262144 bound succeeds, while
    // 262145 fails.
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.printed << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.printed);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.printed;
    EXPECT_EQ(got.error().message(), c.want);
    // base::Is matches ErrOutputLimit, so a caller can tell the bound apart from other failures.
    EXPECT_TRUE(base::Is(got.error(), base::ErrOutputLimit()));
  }
  // 16u << 20 is 16 × 1048576 = 16777216, the figure in the message above.
  EXPECT_EQ(kReadOnlyOutputLimit, 16u << 20);

  // A runner that ignores the limit and hands back more still fails.
  base::ProcessRunner careless = [](const base::Command&) {
    // This runner reports a clean exit and no overflow, yet 101 bytes under a bound of 100 still
    // fails, so the size of the returned output is checked again.
    base::ProcessResult r;
    r.started = true;
    r.exit_code = 0;
    r.output = std::string(101, 'x');
    return r;
  };
  base::Result<std::string> got =
      RunReadOnlyWith(programs, Steady(), careless, "/usr/sbin/jail", {"-f", "/x", "-e", kSep}, 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jail(8) printed more than 100 bytes");
}

// A real child that prints without end, under the read-only runner's own
// limits and deadline, is stopped at the bound, long before the deadline.
TEST(RunReadOnly, RealChildPrintingWithoutEndIsStoppedAtTheBound) {
  // Swaps in /usr/bin/yes name=web but keeps the rest of the Command, so the real process runner
  // applies the read-only runner's own limits, deadline and environment.
  base::ProcessRunner endless = [](const base::Command& cmd) {
    base::Command c = cmd;
    c.path = "/usr/bin/yes";
    c.args = {"name=web"};
    return base::RunProcess(c);
  };
  // Both a small bound and the full default must stop the endless child.
  for (size_t bound : {size_t{4096}, kReadOnlyOutputLimit}) {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got =
        RunReadOnlyWith(programs, Steady(), endless, "/usr/sbin/jail", {"-f", "/etc/jail.conf", "-e", kSep}, bound);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok()) << bound;
    EXPECT_EQ(got.error().message(), fmt::format("jail(8) printed more than {} bytes", bound));
    EXPECT_TRUE(base::Is(got.error(), base::ErrOutputLimit()));
    // Finishing in under half of kReadOnlyLimit shows the output bound stopped the child, not the
    // deadline.
    EXPECT_LT(took, kReadOnlyLimit / 2) << "stopped by the deadline, not at the bound";
  }
}

// The real child through the simulated host's parser.
TEST(RunReadOnly, RealParserRun) {
  std::string dir = testutil::MakeTempDir("readonly");
  testutil::SimPlatform host(dir + "/sim");
  std::string conf = dir + "/jail.conf";
  // Defines jail web with a path and a hostname; the parser's export must name web and carry
  // path=/jails/web.
  std::ofstream(conf) << "web {\n  path = \"/jails/web\";\n  host.hostname = \"web.example\";\n}\n";
  base::Result<std::string> got = RunReadOnly(host.programs(), Steady(), "/usr/sbin/jail", {"-f", conf, "-e", kSep});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_NE(got->find("web"), std::string::npos);
  EXPECT_NE(got->find("path=/jails/web"), std::string::npos) << *got;

  base::Result<std::string> missing =
      RunReadOnly(host.programs(), Steady(), "/usr/sbin/jail", {"-f", dir + "/none.conf", "-e", kSep});
  ASSERT_FALSE(missing.ok());
  // A missing file yields the exit status and jail's stderr line, joined as in FailureTexts.
  EXPECT_EQ(missing.error().message(), "exit status 1: jail: " + dir + "/none.conf: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::jailsvc
