#include "sim/state_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim/mount_table.h"

namespace tarnwick::sim {
namespace {

TEST(StateFileTest, RoundTripsAnyTextAndRefusesGarbage) {
  State s = NewHost();
  JailRec j;
  j.jid = 4;
  j.name = "we b-%\n";
  j.path = "";
  j.params = {{"host.hostname", "a b\tc"}, {"exec", "-"}};
  j.attached = true;
  s.jails.push_back(j);
  s.jail_events = false;
  auto back = Decode(Encode(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), Encode(s));
  EXPECT_EQ(back->jails[0].name, "we b-%\n");
  EXPECT_EQ(*back->jails[0].Param("exec"), "-");
  EXPECT_TRUE(back->jails[0].attached);
  EXPECT_FALSE(back->jail_events);
  // A file of the format before the mount table and the failures had files
  // of their own is refused with a text that says so.
  auto old = Decode("jailsim-state 1\njail 3 0 0 web /j/web\n");
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.error().message().find("older jailsim"), std::string::npos) << old.error().message();
  for (const char* bad : {"", "jailsim-state 2\njail x", "jailsim-state 2\nparam 9 a b",
                          "jailsim-state 2\nhostuuid %4", "jailsim-state 2\nhostuuid %-f",
                          "jailsim-state 2\nwhat 1", "jailsim-state 2\njail 3 0 0 web /j/web",
                          "jailsim-state 2\njail-events 2", "jailsim-state 2\nmount 1 2 devfs devfs /d 0 0"}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
  // Damaged files are refused, never a crash.
  std::string text = Encode(s);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    (void)Decode(damaged);
    (void)Decode(std::string_view(text).substr(0, i));
  }
}

TEST(StateFileTest, FailuresRoundTripAndRefuseGarbage) {
  std::vector<FailureRec> armed = {{"kevent:0", EINVAL, 2, true}, {"nmount:/a b", EIO, 0, false}};
  auto back = DecodeFailures(EncodeFailures(armed));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, armed);
  for (const char* bad : {"", "jailsim-state 2\n", "jailsim-failures 1\nfail x 1 0", "jailsim-failures 1\nwhat 1"}) {
    EXPECT_FALSE(DecodeFailures(bad).ok()) << bad;
  }
  std::string text = EncodeFailures(armed);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    (void)DecodeFailures(damaged);
  }
}

// The mount table read back from its journal: the file written whole, then
// changes appended, replayed by another table, gives the same table; a
// line cut short is not applied; garbage is refused, never a crash.
TEST(MountJournalTest, ReplaysWhatWasWrittenAndRefusesGarbage) {
  MountTable t;
  std::string file;
  t.set_journal(&file);
  t.Clear();  // as a file written whole starts
  const MountRec a = t.Mount("uuid", "zfs", "zroot/j", "/j", true);
  const MountRec b = t.Mount("uuid", "devfs", "devfs", "/j/dev", false);
  const MountRec c = t.Mount("uuid", "nullfs", "/s p", "/j", false);
  ASSERT_TRUE(t.SetBusy(b.fsid0, b.fsid1, true));
  ASSERT_TRUE(t.Unmount(c.fsid0, c.fsid1));
  EXPECT_FALSE(t.Unmount(c.fsid0, c.fsid1));
  t.set_journal(nullptr);

  for (const std::string& text : {file, t.Encode()}) {
    MountTable back;
    int lineno = 0;
    ASSERT_TRUE(back.Apply(text, lineno).ok()) << text;
    EXPECT_EQ(back.Encode(), t.Encode());
    EXPECT_EQ(back.next_fsid(), t.next_fsid());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back.ByFsid(b.fsid0, b.fsid1)->busy);
    EXPECT_EQ(back.Topmost("/j")->from, "zroot/j");
    EXPECT_EQ(back.Holding("/j/dev/x")->type, "devfs");
    EXPECT_EQ(back.Holding("/jx"), nullptr);
    EXPECT_TRUE(back.Covered(*back.ByFsid(a.fsid0, a.fsid1)));
  }
  // A last line without its line feed is left for later.
  MountTable partial;
  int lineno = 0;
  std::string cut = file.substr(0, file.size() - 1);
  ASSERT_TRUE(partial.Apply(cut, lineno).ok());
  EXPECT_EQ(partial.size(), 3u);

  for (const char* bad : {"counter x\n", "mount 1 2\n", "unmount 5 6\n", "busy 1 2 1\n", "what\n",
                          "jailsim-mounts 1\nmount 2 7 113 devfs devfs /d 0 0\nmount 3 7 113 devfs devfs /e 0 0\n"}) {
    MountTable m;
    int n = 0;
    EXPECT_FALSE(m.Apply(bad, n).ok()) << bad;
  }
  for (size_t i = 0; i < file.size(); ++i) {
    std::string damaged = file;
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    MountTable m;
    int n = 0;
    (void)m.Apply(damaged, n);
  }
}

}  // namespace
}  // namespace tarnwick::sim
