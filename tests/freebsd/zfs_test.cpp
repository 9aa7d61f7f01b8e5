/*
 * Tests the reading of `zfs list -H -p` output into ZfsRow values and the ListedZfs adapter that
 * runs /sbin/zfs through an injected runner and feeds a host::zfs::Lister. ParseZfsList sorts rows
 * by name, maps "-" fields to empty or zero, and refuses malformed lines with messages that name
 * the line. The fixture's Run records every command and returns a canned result, so one test
 * checks the exact command line. Other tests check what the lister makes of the output and how
 * failures surface.
 */
#include "freebsd/zfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "freebsd/programs.h"
#include "host/zfs/zfs.h"

namespace tarnwick::freebsd {
namespace {

// zfs list -H -p output as FreeBSD prints it: children and snapshots in
// the kernel's hash order, "-" where a field does not apply.
constexpr char kListing[] =
    "zroot\t/zroot\t3000\t7000\tfilesystem\n"
    "zroot/jails\t/jails\t1200\t7000\tfilesystem\n"
    "zroot/jails/web\t/jails/web\t800\t7000\tfilesystem\n"
    "zroot/jails@before\t-\t10\t-\tsnapshot\n"
    "zroot/jails/db\t/jails/db\t300\t7000\tfilesystem\n"
    "zroot/jails/web@daily\t-\t5\t-\tsnapshot\n"
    "zroot/swap\t-\t500\t7000\tvolume\n"
    "zroot/jails/db2\tnone\t0\t0\tfilesystem\n"
    "zroot@boot\t-\t7\t-\tsnapshot\n"
    "tank\t/tank\t1\t2\tfilesystem\n";

// The expected order is plain byte order: "tank" comes before "zroot", and "zroot/jails/web@daily"
// comes before "zroot/jails@before" because '/' (0x2F) sorts below '@' (0x40).
TEST(ZfsList, ReadsTheListingInNameOrder) {
  base::Result<std::vector<ZfsRow>> rows = ParseZfsList(kListing);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> names;
  for (const ZfsRow& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tank", "zroot", "zroot/jails", "zroot/jails/db", "zroot/jails/db2",
                                             "zroot/jails/web", "zroot/jails/web@daily", "zroot/jails@before",
                                             "zroot/swap", "zroot@boot"}));
  // After sorting, index 6 is zroot/jails/web@daily. Its "-" mountpoint becomes "" and its "-"
  // avail becomes 0.
  const ZfsRow& snap = (*rows)[6];
  EXPECT_EQ(snap.type, platform::FB_ZFS_TYPE_SNAPSHOT);
  EXPECT_EQ(snap.mountpoint, "");
  EXPECT_EQ(snap.used, 5u);
  EXPECT_EQ(snap.avail, 0u);
  EXPECT_EQ((*rows)[8].type, platform::FB_ZFS_TYPE_VOLUME);
  // Index 4 is zroot/jails/db2, whose "none" is kept verbatim; only "-" is turned into an empty
  // mountpoint.
  EXPECT_EQ((*rows)[4].mountpoint, "none");
  // Empty output is a listing of zero rows, not an error.
  EXPECT_TRUE(ParseZfsList("").ok());
}

TEST(ZfsList, RefusesWhatIsNotTheListing) {
  struct Case {
    const char* out;
    const char* error;
  } cases[] = {
      {"zroot\t/zroot\t1\tfilesystem\n", "zfs list: line 1: 4 fields, not 5"},
      {"zroot\t/zroot\t1\t2\tfilesystem\textra\n", "zfs list: line 1: 6 fields, not 5"},
      {"tank\t/tank\t1\t2\tfilesystem\nzroot\t/zroot\t1.5G\t2\tfilesystem\n",
       "zfs list: line 2: used is not a byte count: \"1.5G\""},
      {"zroot\t/zroot\t-\t2\tfilesystem\n", "zfs list: line 1: used is not a byte count: \"-\""},
      {"zroot\t/zroot\t1\t-2\tfilesystem\n", "zfs list: line 1: avail is not a byte count: \"-2\""},
      {"zroot\t/zroot\t1\t99999999999999999999\tfilesystem\n",
       "zfs list: line 1: avail is not a byte count: \"99999999999999999999\""},
      {"zroot#b\t-\t1\t2\tbookmark\n", "zfs list: line 1: unknown type \"bookmark\""},
      {"zroot@s\t-\t1\t2\tfilesystem\n",
       "zfs list: line 1: a snapshot's name has an \"@\" and only a snapshot's: \"zroot@s\""},
      {"\t/x\t1\t2\tfilesystem\n", "zfs list: line 1: no dataset name"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<ZfsRow>> rows = ParseZfsList(c.out);
    ASSERT_FALSE(rows.ok()) << c.out;
    EXPECT_EQ(rows.error().message(), c.error);
  }
}

// The dataset listing above the seam over zfs(8), run through the programs
// seam: the command it runs, what it lists and in which order, and a
// failing zfs(8).
class ListedZfsTest : public ::testing::Test {
 protected:
  // Records the command and hands back the canned result_ with started forced true, so each test
  // sets only output or error.
  base::ProcessResult Run(const base::Command& cmd) {
    commands_.push_back(cmd);
    base::ProcessResult r = result_;
    r.started = true;
    return r;
  }
  // Formats each listed volume as "name mountpoint type". An empty mountpoint therefore shows as
  // two spaces in the expectations. On a failed listing it records a test failure and returns
  // nothing.
  std::vector<std::string> Names(const std::string& prefix) {
    base::Result<std::vector<model::Volume>> got = lister_.ListDatasets(prefix);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const model::Volume& v : *got) out.push_back(v.meta.name + " " + v.mountpoint + " " + v.type);
    }
    return out;
  }

  SystemPrograms programs_;
  base::ProcessResult result_;
  std::vector<base::Command> commands_;
  // Declared after programs_, result_ and commands_ because it uses them. lister_ follows it for
  // the same reason.
  ListedZfs zfs_{programs_, [this](const base::Command& cmd) { return Run(cmd); }};
  host::zfs::Lister lister_{zfs_};
};

// The prefix "zroot" leaves out "tank". Filesystems and snapshots come back as "zfs-dataset" and
// the volume as "zvol".
TEST_F(ListedZfsTest, ListsThroughZfsInWalkOrder) {
  result_.output = kListing;
  EXPECT_EQ(Names("zroot"), (std::vector<std::string>{
                                "zroot /zroot zfs-dataset",
                                "zroot/jails /jails zfs-dataset",
                                "zroot/jails/db /jails/db zfs-dataset",
                                "zroot/jails/db2 none zfs-dataset",
                                "zroot/jails/web /jails/web zfs-dataset",
                                "zroot/jails/web@daily  zfs-dataset",
                                "zroot/jails@before  zfs-dataset",
                                "zroot/swap  zvol",
                                "zroot@boot  zfs-dataset",  // the pool's own, under it and nowhere else
                            }));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0].path, "/sbin/zfs");
  EXPECT_EQ(commands_[0].args, (std::vector<std::string>{"list", "-H", "-p", "-t", "filesystem,volume,snapshot", "-o",
                                                         "name,mountpoint,used,avail,type"}));
  // The child's environment holds only kProgramEnv.
  EXPECT_EQ(commands_[0].env, (std::vector<std::string>{std::string(platform::kProgramEnv)}));
  ASSERT_TRUE(commands_[0].deadline.has_value());
  // The prefix "zroot/jails/web" yields the dataset and its snapshot. size_bytes is used plus
  // avail: 800 + 7000 = 7800 for the dataset, 5 + 0 = 5 for the snapshot.
  base::Result<std::vector<model::Volume>> got = lister_.ListDatasets("zroot/jails/web");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].used_bytes, 800);
  EXPECT_EQ((*got)[0].size_bytes, 7800);
  EXPECT_EQ((*got)[1].size_bytes, 5);
  EXPECT_EQ(Names("zroot@boot"), (std::vector<std::string>{"zroot@boot  zfs-dataset"}));
}

// A failing run and an unparsable "many" in used both give the same message; zfs's stderr does not
// appear in it.
TEST_F(ListedZfsTest, AFailingOrGarbledListingFailsTheWalk) {
  result_.error = base::Error::New("exit status 1");
  result_.error_output = "internal error: failed to initialize ZFS library\n";
  EXPECT_EQ(lister_.ListDatasets("").error().message(), "zfs: list datasets failed (rc=-1)");
  // Clearing result_ leaves empty output, which lists nothing yet succeeds.
  result_ = {};
  result_.output = "zroot\t/zroot\tmany\t2\tfilesystem\n";
  EXPECT_EQ(lister_.ListDatasets("").error().message(), "zfs: list datasets failed (rc=-1)");
  result_ = {};
  EXPECT_TRUE(Names("").empty());
}

}  // namespace
}  // namespace tarnwick::freebsd
