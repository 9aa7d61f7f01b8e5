// A fail-at-step-N sweep of a console's set-up: the broker's socket and pid
// file, then the shell a connection starts (the jail check and the
// terminal calls). The Nth of these effects fails, for N = 0, 1, ... until
// the console answers; after every failure nothing may be left behind (no
// socket, pid file, listener, thread, shell process or descriptor beyond
// what a console that exists holds), and an attempt without failures works.
// Thread starts are effects too: one that throws (as at the thread limit)
// fails the set-up or just its connection, never the process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "console/broker.h"
#include "console/fixture.h"
#include "platform/durable.h"
#include "console/shell.h"
#include "sim/host.h"
#include "testutil/fail_steps.h"
#include "testutil/sim_env.h"

namespace tarnwick::console {
namespace {

using testutil::ClosedWithin;
using testutil::DialUnix;
using testutil::ReadUntil;
using testutil::SendAll;
using testutil::Injected;

std::string Names(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out += e.path().filename().string() + " ";
  return out;
}

std::size_t Count(const std::string& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// This process's child processes, from every thread's list.
std::string Children() {
  std::string out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

class SetupSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jid_ = env_.AddJailAt("web", env_.Dir("roots/web"));
    std::filesystem::create_directories(run_.dir());
    std::filesystem::permissions(run_.dir(), std::filesystem::perms::owner_all);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { base::SetLogSink({}); }
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  BrokerHooks Hooks() {
    BrokerHooks h;
    h.socket = [this](int d, int t, int p) { return steps_.Fail() ? Injected() : ::socket(d, t, p); };
    h.bind = [this](int fd, const sockaddr* a, socklen_t n) { return steps_.Fail() ? Injected() : ::bind(fd, a, n); };
    h.listen = [this](int fd, int backlog) { return steps_.Fail() ? Injected() : ::listen(fd, backlog); };
    h.chmod = [this](const char* p, mode_t m) { return steps_.Fail() ? Injected() : ::chmod(p, m); };
    h.write_file = [this](std::string_view p, std::string_view d, mode_t m) {
      return steps_.Fail() ? base::Error::FromErrno(EIO) : platform::WriteFileAtomic(testutil::HostFiles(), p, d, m);
    };
    h.start_thread = [this](std::function<void()> body) {
      if (steps_.Fail()) throw std::system_error(EAGAIN, std::generic_category(), "thread start");
      return std::thread(std::move(body));
    };
    return h;
  }
  static base::Clock Wall() { return base::SystemTime().wall; }
  JailCheck Check() {
    return [this](const JailRef&) { return !steps_.Fail(); };
  }

  // What the process holds and the run directory shows.
  std::string Snapshot() {
    return "files: " + Names(run_.dir()) + "\ndescriptors " + std::to_string(Count("/proc/self/fd")) + "\nthreads " +
           std::to_string(Count("/proc/self/task")) + "\nchildren: " + Children() + "\n";
  }
  // Whether the snapshot becomes `want` within the wait (connection
  // threads end, and reap their shells, on their own).
  bool Becomes(const std::string& want) {
    for (int waited = 0; waited < testutil::kWaitMs; waited += 10) {
      if (Snapshot() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A connection to the console at `path` whose shell answers.
  bool Answers(const std::string& path) {
    base::UniqueFd c = DialUnix(path);
    if (!c) return false;
    std::string out;
    SendAll(c.get(), "echo READY$((40+2))\n");
    return ReadUntil(c.get(), out, "READY42");
  }
  // Removes what a console leaves by design when its broker ends.
  void RemoveConsole() {
    std::filesystem::remove(run_.path("web"));
    std::filesystem::remove(PidPath(run_.path("web")));
  }

  testutil::SimEnv env_;
  sim::SimTerminals sim_terms_{env_.store()};
  testutil::FailSteps steps_;
  testutil::FailingTerminals terms_{sim_terms_, steps_};
  testutil::RunDir run_;
  int jid_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SetupSweepTest, NothingIsLeftWhereverTheSetUpFails) {
  // A clean run: how many effects a console makes until its shell answers,
  // and what an existing console holds.
  const std::string before = Snapshot();
  std::string serving;
  int effects = 0;
  {
    Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), Hooks());
    steps_.Reset(-1);
    base::Result<std::string> path = b.Ensure("web", {jid_, "web"}, Login(terms_));
    ASSERT_TRUE(path.ok());
    serving = Snapshot();
    ASSERT_TRUE(Answers(*path));
    effects = steps_.count();
    ASSERT_TRUE(Becomes(serving)) << Snapshot() << "\nwanted\n" << serving;
  }
  RemoveConsole();
  ASSERT_TRUE(Becomes(before)) << Snapshot() << "\nwanted\n" << before;
  ASSERT_GE(effects, 12);
  ASSERT_TRUE(Logged().empty());

  for (int n = 0; n <= effects; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    {
      Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), Hooks());
      steps_.Reset(n);
      base::Result<std::string> path = b.Ensure("web", {jid_, "web"}, Login(terms_));
      if (!path.ok()) {
        // The set-up failed: the broker holds nothing.
        EXPECT_TRUE(Becomes(before)) << Snapshot() << "\nwanted\n" << before;
      } else {
        base::UniqueFd c = DialUnix(*path);
        ASSERT_TRUE(c);
        std::string out;
        SendAll(c.get(), "echo READY$((40+2))\n");
        bool answered = ReadUntil(c.get(), out, "READY42");
        EXPECT_EQ(answered, n == effects) << out;
        if (!answered) {
          // The shell did not start: the connection ends, and only the
          // console itself is left.
          EXPECT_TRUE(ClosedWithin(c.get()));
          c.reset();
          EXPECT_TRUE(Becomes(serving)) << Snapshot() << "\nwanted\n" << serving;
        }
      }
      // A later attempt without failures works.
      steps_.Reset(-1);
      base::Result<std::string> again = b.Ensure("web", {jid_, "web"}, Login(terms_));
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(Answers(*again));
    }
    RemoveConsole();
    EXPECT_TRUE(Becomes(before)) << Snapshot() << "\nwanted\n" << before;
  }
  // A connection lost to a thread start (the connection's own, then its
  // copying thread's) says so in one line each; set-up failures answer the
  // caller instead.
  std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  for (const std::string& line : logged) {
    EXPECT_NE(line.find(" console: jail web: connection closed: cannot start a thread: thread start"),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace tarnwick::console
