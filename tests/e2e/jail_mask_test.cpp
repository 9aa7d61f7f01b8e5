// The agent keeps its own files to itself (mask 077), while what a jail's
// commands create is made as the jail's services expect (mask 022).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/jail_agent.h"

namespace tarnwick::e2e {
namespace {

// The permission bits of a file, or -1 when it cannot be read.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(JailMask, AStartCommandCreatesFilesAsTheJailsServicesExpect) {
  JailAgent a;
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  // jexec -l starts the command in root's home inside the jail.
  std::string root = a.Root("web01");
  ToolAnswer created = a.Call("jail.create", R"({"name":"web01","root":")" + root +
                                                 R"(","execStart":["/usr/bin/touch","made"]})");
  ASSERT_FALSE(created.is_error) << created.raw;
  ASSERT_EQ(created.value.Find("warning"), nullptr) << created.raw;
  EXPECT_EQ(Mode(root + "/root/made"), 0644);
  EXPECT_EQ(Mode(a.data + "/web01.json"), 0600);
  EXPECT_EQ(Mode(a.trail), 0600);
  EXPECT_EQ(Mode(a.trail + ".key"), 0600);
}

}  // namespace
}  // namespace tarnwick::e2e
