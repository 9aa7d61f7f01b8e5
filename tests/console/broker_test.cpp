/*
 * Tests how the console broker's Ensure checks console ids, creates the run directory, socket and
 * pid file with owner-only modes, and decides whether a leftover socket is kept, replaced or
 * refused, then how connections to a served socket are joined to shells. Each test builds a Broker
 * over a fresh RunDir, a JailCheck that records the jail it was asked about and answers from
 * jail_there_, and FakeShells whose test-side ends let the test play the shell. BrokerHooks
 * replace signal0, so a pid file's process can be made to look dead, foreign or alive without real
 * processes.
 */
#include "console/broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/fixture.h"

namespace tarnwick::console {
namespace {

using testutil::ClosedWithin;
using testutil::DialUnix;
using testutil::ReadUntil;
using testutil::SendAll;

// A missing file makes the stream fail, and the result is then an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a symbolic link's own mode rather than its target's; the mask keeps the
// permission, set-id and sticky bits and drops the file type.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A socket file at `path` that nobody listens on, as a dead agent leaves it.
void LeftSocket(const std::string& path) {
  // The parent is created and closed to its owner (0700), so the run directory itself gives the
  // broker no reason to refuse and only the socket's state is under test.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and at most size-1 bytes are copied, so sun_path always ends in a zero byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The descriptor closes when this function returns and listen is never called, so the socket
  // file stays behind with nothing accepting on it.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0600);
}

// The text is written exactly as given, with no newline added, so each test decides whether the
// pid ends in "\n".
void PidFile(const std::string& socket, const std::string& text, mode_t mode = 0600) {
  std::ofstream(PidPath(socket), std::ios::binary) << text;
  ::chmod(PidPath(socket).c_str(), mode);
}

class BrokerTest : public ::testing::Test {
 protected:
  // Whether the jail a socket was made for still runs; the tests change it.
  std::atomic<bool> jail_there_{true};
  // Guarded by checked_mu_ because the check and the test's reads of last_checked_ may run on
  // different threads.
  JailRef last_checked_;
  std::mutex checked_mu_;
  // The lambda captures this, so every Broker built with it must be gone before the fixture is.
  JailCheck Check() {
    return [this](const JailRef& j) {
      std::lock_guard lock(checked_mu_);
      last_checked_ = j;
      return jail_there_.load();
    };
  }
  // The brokers' clock: the system's, as the tickets' times are.
  static base::Clock Wall() { return base::SystemTime().wall; }
  // run_.dir() does not exist at first; Ensure or LeftSocket creates it.
  testutil::RunDir run_;
  testutil::FakeShells shells_;
};

TEST_F(BrokerTest, IdsThatCannotNameAConsoleAreRefused) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  // Refused ids include the dot entries, a slash, whitespace and 65 characters, one more than the
  // longest accepted id below.
  for (std::string id : std::vector<std::string>{"", ".", "..", "a/b", "../x", "a b", "a\nb", std::string(65, 'a')}) {
    EXPECT_TRUE(Is(b.Ensure(id, {5, "web"}, shells_.shell()).error(), ErrNoConsole())) << id;
  }
  for (std::string id : std::vector<std::string>{"web_01.test-2", std::string(64, 'a'), "7"}) {
    base::Result<std::string> p = b.Ensure(id, {5, "web"}, shells_.shell());
    ASSERT_TRUE(p.ok()) << id;
    EXPECT_EQ(*p, run_.path(id));
  }
  // Socket refuses a relative directory and one with a ".." part; an accepted one gives
  // DIR/ID.console.
  EXPECT_EQ(Socket("relative/dir", "web").error().message(), "console path refused");
  EXPECT_EQ(Socket("/var/run/../run", "web").error().message(), "console path refused");
  EXPECT_EQ(*Socket("/var/run/tarnwick-jail", "web"), "/var/run/tarnwick-jail/web.console");
}

TEST_F(BrokerTest, ANewSocketItsPidFileAndTheirModes) {
  // The directory is given with a trailing "/./"; OnHost below takes only the exact path Ensure
  // returned, not this spelling of it.
  Broker b(run_.dir() + "/./", Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  base::Result<std::string> p = b.Ensure("web", {5, "web"}, shells_.shell());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ModeOf(run_.dir()), 0700u);
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(*p)));
  EXPECT_EQ(ModeOf(*p), 0600u);
  EXPECT_EQ(ModeOf(PidPath(*p)), 0600u);
  EXPECT_EQ(Slurp(PidPath(*p)), std::to_string(::getpid()) + "\n");
  // The same id again: the socket this process serves.
  EXPECT_EQ(*b.Ensure("web", {5, "web"}, shells_.shell()), *p);
  // OnHost holds only for network "unix" and the served socket's path, not for its pid file or a
  // same-named file in the root.
  EXPECT_TRUE(b.OnHost("unix", *p));
  EXPECT_FALSE(b.OnHost("tcp", *p));
  EXPECT_FALSE(b.OnHost("unix", run_.dir() + "/./web.console"));
  EXPECT_FALSE(b.OnHost("unix", PidPath(*p)));
  EXPECT_FALSE(b.OnHost("unix", run_.root() + "/web.console"));
}

TEST_F(BrokerTest, ASymbolicLinkAtTheSocketPathIsRefusedAndLeft) {
  std::filesystem::create_directories(run_.dir());
  ::chmod(run_.dir().c_str(), 0700);
  // The link points to a target that does not exist; Ensure must neither follow it nor remove it.
  std::filesystem::create_symlink(run_.root() + "/elsewhere", run_.path("web"));
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  EXPECT_TRUE(Is(b.Ensure("web", {5, "web"}, shells_.shell()).error(), ErrNoConsole()));
  EXPECT_TRUE(std::filesystem::is_symlink(run_.path("web")));
}

TEST_F(BrokerTest, ASocketOfADeadOrForeignProcessIsReplaced) {
  // ESRCH: the process is gone. EPERM: a process of another user, which
  // cannot be an agent of ours.
  for (int err : {ESRCH, EPERM}) {
    SCOPED_TRACE(err);
    std::string path = run_.path("web");
    // Each pass starts from an empty run directory, so the first pass's socket and pid file cannot
    // affect the second.
    std::filesystem::remove_all(run_.dir());
    LeftSocket(path);
    PidFile(path, "4242\n");
    BrokerHooks hooks;
    // Only pid 4242 gets the error; every other pid, this process's included, looks alive.
    hooks.signal0 = [err](pid_t pid) { return pid == 4242 ? err : 0; };
    Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
    ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
    EXPECT_EQ(Slurp(PidPath(path)), std::to_string(::getpid()) + "\n");
    base::UniqueFd c = DialUnix(path);
    ASSERT_TRUE(c) << "the replacement is served";
    // Connecting is what starts a shell, so Next returning a valid end shows the new socket is
    // served.
    EXPECT_TRUE(shells_.Next());
  }
}

TEST_F(BrokerTest, ASocketOfALiveAgentIsUsedAsItIs) {
  std::string path = run_.path("web");
  LeftSocket(path);
  PidFile(path, "4242\n");
  BrokerHooks hooks;
  // Zero from signal0 means the process exists, so the socket is kept and its pid file is not
  // rewritten.
  hooks.signal0 = [](pid_t) { return 0; };
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
  EXPECT_EQ(*b.Ensure("web", {5, "web"}, shells_.shell()), path);
  EXPECT_EQ(Slurp(PidPath(path)), "4242\n");
}

TEST_F(BrokerTest, InvalidPidFilesLeaveASocketAsItIsAndRefuseAnythingElse) {
  // Leading zero, plus sign, pid 1, no digits, empty, two numbers and a number too large for a
  // pid.
  for (std::string text : std::vector<std::string>{"0042", "+42", "1", "abc", "", "42 43", "99999999999"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(run_.dir());
    std::string path = run_.path("web");
    LeftSocket(path);
    PidFile(path, text);
    BrokerHooks hooks;
    // Every pid looks dead here, so only the pid file's invalid text keeps the socket from being
    // replaced.
    hooks.signal0 = [](pid_t) { return ESRCH; };
    {
      // This Broker is destroyed at the end of its scope, before the socket is swapped for a
      // regular file.
      Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
      EXPECT_EQ(*b.Ensure("web", {5, "web"}, shells_.shell()), path);
      EXPECT_EQ(Slurp(PidPath(path)), text) << "not replaced";
    }
    std::filesystem::remove(path);
    // A regular file where the socket should be, with an invalid pid file beside it, makes Ensure
    // refuse.
    std::ofstream(path) << "not a socket";
    ::chmod(path.c_str(), 0600);
    Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
    EXPECT_TRUE(Is(b.Ensure("web", {5, "web"}, shells_.shell()).error(), ErrNoConsole()));
  }
}

TEST_F(BrokerTest, FilesNotOwnedByTheAgentOrWritableByOthersAreNotTrusted) {
  // These chown calls must succeed for the cases to run, so the tests need a user allowed to give
  // files away.
  const uid_t other = 12345;
  struct Case {
    const char* trace;
    std::function<void(const std::string& dir, const std::string& sock)> plant;
  } cases[] = {
      {"run directory writable by others", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0777); }},
      {"run directory writable by its group", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0770); }},
      {"run directory of another user", [&](auto& dir, auto&) { ASSERT_EQ(::chown(dir.c_str(), other, -1), 0); }},
      {"pid file of another user", [&](auto&, auto& sock) { ASSERT_EQ(::chown(PidPath(sock).c_str(), other, -1), 0); }},
      {"pid file writable by others", [](auto&, auto& sock) { ::chmod(PidPath(sock).c_str(), 0606); }},
      {"socket of another user", [&](auto&, auto& sock) { ASSERT_EQ(::chown(sock.c_str(), other, -1), 0); }},
      {"socket writable by others", [](auto&, auto& sock) { ::chmod(sock.c_str(), 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::filesystem::remove_all(run_.dir());
    std::string path = run_.path("web");
    LeftSocket(path);
    PidFile(path, "4242\n");
    // Each change is planted after the socket and pid file exist and before the Broker looks at
    // them.
    c.plant(run_.dir(), path);
    BrokerHooks hooks;
    hooks.signal0 = [](pid_t) { return ESRCH; };  // dead: would be replaced if trusted
    Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
    EXPECT_TRUE(Is(b.Ensure("web", {5, "web"}, shells_.shell()).error(), ErrNoConsole()));
    EXPECT_EQ(Slurp(PidPath(path)), "4242\n") << "left in place";
  }
  // The same files owned by the agent's user and closed to others are used.
  std::filesystem::remove_all(run_.dir());
  LeftSocket(run_.path("web"));
  PidFile(run_.path("web"), "4242\n");
  BrokerHooks hooks;
  hooks.signal0 = [](pid_t) { return ESRCH; };
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles(), hooks);
  EXPECT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
}

// The default signal0 would find this process alive, yet the broker treats its own pid as stale
// for a socket it does not serve, and replaces it.
TEST_F(BrokerTest, APidFileNamingThisProcessForASocketItDoesNotServeIsStale) {
  std::string path = run_.path("web");
  LeftSocket(path);
  PidFile(path, std::to_string(::getpid()) + "\n");
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  EXPECT_TRUE(DialUnix(path)) << "replaced by a socket that is served";
}

// Jail id 0 or a null shell cannot start serving; once the id is served, jid 0 returns the served
// socket unchanged.
TEST_F(BrokerTest, JailIdZero) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  EXPECT_TRUE(Is(b.Ensure("web", {0, ""}, shells_.shell()).error(), ErrNoConsole()));
  EXPECT_TRUE(Is(b.Ensure("web", {5, "web"}, nullptr).error(), ErrNoConsole()));
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  EXPECT_EQ(*b.Ensure("web", {0, ""}, shells_.shell()), run_.path("web"));
}

// Asking again with jid 9 for the same name replaces the served socket; the first client is closed
// before that in the inner scope.
TEST_F(BrokerTest, AServedSocketIsReplacedWhenItsJailRunsUnderAnotherId) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  {
    base::UniqueFd c = DialUnix(run_.path("web"));
    ASSERT_TRUE(shells_.Next());
  }
  ASSERT_TRUE(b.Ensure("web", {9, "web"}, shells_.shell()).ok());
  base::UniqueFd c = DialUnix(run_.path("web"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(shells_.Next());
  std::lock_guard lock(checked_mu_);
  EXPECT_EQ(last_checked_, (JailRef{9, "web"}));
}

// The jail check runs when a connection arrives; a false answer closes the client without starting
// a shell.
TEST_F(BrokerTest, AConnectionToASocketWhoseJailIsGoneStartsNoShell) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  jail_there_ = false;
  base::UniqueFd c = DialUnix(run_.path("web"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(ClosedWithin(c.get()));
  EXPECT_EQ(shells_.started(), 0u);
  std::lock_guard lock(checked_mu_);
  EXPECT_EQ(last_checked_, (JailRef{5, "web"}));
}

// Each connection gets its own shell, and bytes sent on one reach only that shell.
TEST_F(BrokerTest, TwoConnectionsGetTwoShells) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  base::UniqueFd c1 = DialUnix(run_.path("web"));
  base::UniqueFd s1 = shells_.Next();
  base::UniqueFd c2 = DialUnix(run_.path("web"));
  base::UniqueFd s2 = shells_.Next();
  ASSERT_TRUE(s1 && s2);
  SendAll(c1.get(), "one");
  SendAll(c2.get(), "two");
  std::string got1, got2;
  EXPECT_TRUE(ReadUntil(s1.get(), got1, "one"));
  EXPECT_TRUE(ReadUntil(s2.get(), got2, "two"));
  SendAll(s2.get(), "out2");
  std::string back;
  EXPECT_TRUE(ReadUntil(c2.get(), back, "out2"));
  EXPECT_EQ(got1, "one");
}

// Closing the client end makes the broker stop the shell, which the test sees as its end closing.
TEST_F(BrokerTest, TheClientLeavingStopsTheShell) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  base::UniqueFd c = DialUnix(run_.path("web"));
  base::UniqueFd s = shells_.Next();
  ASSERT_TRUE(s);
  c.reset();
  EXPECT_TRUE(ClosedWithin(s.get()));
}

// The shell's last output still reaches the client before the client is closed.
TEST_F(BrokerTest, TheShellEndingClosesTheClientAtOnce) {
  Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
  ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
  base::UniqueFd c = DialUnix(run_.path("web"));
  base::UniqueFd s = shells_.Next();
  ASSERT_TRUE(s);
  SendAll(s.get(), "bye");
  s.reset();  // the shell exits; the client has sent nothing
  std::string got;
  EXPECT_TRUE(ReadUntil(c.get(), got, "bye"));
  EXPECT_TRUE(ClosedWithin(c.get()));
}

// Destroying the Broker closes both ends of a connection still in use.
TEST_F(BrokerTest, TheDestructorEndsLiveConnections) {
  base::UniqueFd c, s;
  {
    Broker b(run_.dir(), Check(), Wall(), base::RandomBytes, testutil::HostFiles());
    ASSERT_TRUE(b.Ensure("web", {5, "web"}, shells_.shell()).ok());
    c = DialUnix(run_.path("web"));
    s = shells_.Next();
    ASSERT_TRUE(s);
  }
  EXPECT_TRUE(ClosedWithin(c.get()));
  EXPECT_TRUE(ClosedWithin(s.get()));
}

}  // namespace
}  // namespace tarnwick::console
