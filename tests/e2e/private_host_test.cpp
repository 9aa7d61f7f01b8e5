// The private host helper must show fixtures at the fixed host paths and
// leave the machine's own paths untouched, or every test built on it could
// read or write the real /etc.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/agent_harness.h"
#include "testutil/private_host.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

TEST(PrivateHost, FixturesAppearInsideAndNothingLeaksOut) {
  std::string root = TempDir("private-host");
  fs::create_directories(root + "/etc/jail.conf.d");
  fs::create_directories(root + "/usr/local/bastille/jails");
  WriteText(root + "/etc/jail.conf", "web { path = /j/web; }\n");
  bool had_conf = fs::exists("/etc/jail.conf");
  bool had_marker = fs::exists("/etc/tarnwick-private-host-marker");

  EXPECT_TRUE(testutil::RunInPrivateHost(root, [&] {
    EXPECT_EQ(ReadText("/etc/jail.conf"), "web { path = /j/web; }\n");
    EXPECT_TRUE(fs::is_directory("/usr/local/bastille/jails"));
    // Writes inside land in the fixture (bound) or in scratch (overlay).
    WriteText("/etc/jail.conf.d/extra.conf", "x {}\n");
    WriteText("/etc/tarnwick-private-host-marker", "inside\n");
    fs::create_directories("/var/run/tarnwick-jail");
    EXPECT_TRUE(fs::exists("/etc/tarnwick-private-host-marker"));
  }, std::chrono::seconds(20)));

  EXPECT_TRUE(fs::exists(root + "/etc/jail.conf.d/extra.conf"));
  EXPECT_EQ(fs::exists("/etc/jail.conf"), had_conf);
  EXPECT_EQ(fs::exists("/etc/tarnwick-private-host-marker"), had_marker);
  fs::remove_all(root);
}

TEST(PrivateHost, FailuresInsideFailTheRun) {
  std::string root = TempDir("private-host");
  EXPECT_FALSE(testutil::RunInPrivateHost(root, [] { ADD_FAILURE() << "planted failure (expected)"; },
                                          std::chrono::seconds(20)));
  fs::remove_all(root);
}

TEST(PrivateHost, ToolRunsAProgramOverTheFixtures) {
  std::string root = TempDir("private-host");
  fs::create_directories(root + "/etc");
  WriteText(root + "/etc/jail.conf", "fixture\n");
  std::string out = root + "/out";
  auto argv = testutil::PrivateHostArgv(root, {"/bin/sh", "-c", "cat /etc/jail.conf > " + out});
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadText(out), "fixture\n");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::e2e
