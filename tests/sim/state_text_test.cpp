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
  // A file of another version is refused with a text that names it: the
  // first version is read only to be upgraded (DecodeFirstVersion).
  struct Versioned {
    const char* text;
    const char* says;
  };
  for (const Versioned& v : {Versioned{"jailsim-state 1\njail 3 0 0 web /j/web\n", "older jailsim"},
                             Versioned{"jailsim-state 3\njail 3 0 0 web /j/web 0\n", "newer jailsim"},
                             Versioned{"jailsim-state 2x\n", "not a jailsim state file"},
                             Versioned{"jailsim-failures 1\n", "not a jailsim state file"}}) {
    auto other = Decode(v.text);
    ASSERT_FALSE(other.ok()) << v.text;
    EXPECT_NE(other.error().message().find(v.says), std::string::npos) << other.error().message();
  }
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

// A state file of the first version, which also held the mount table and
// the armed failures, as that version wrote it: the state, the mounts in
// mount order with their counter, and the failures come apart; a jail line
// from before the attached flag still reads.
TEST(StateFileTest, FirstVersionComesApartIntoItsThreeFiles) {
  const std::string v1 =
      "jailsim-state 1\n"
      "counters 8 5 90002 12 3 0 0 1\n"
      "hostuuid 1f2e3d4c%2D0000%2D4000%2D8000%2D000000000001\n"
      "jail-events 0\n"
      "jail 3 0 0 old /j/old\n"
      "jail 7 0 1 web /j/web 1\n"
      "param 7 host.hostname web%20one\n"
      "proc 90001 7 0 0 sleep\n"
      "mount 1592412 5 nullfs /s%20p /j/web 1 0\n"
      "mount %2D77 113 devfs devfs /j/web/dev 0 1\n"
      "dataset zroot/j filesystem 100 200 /j\n"
      "iface em0\n"
      "addr em0 inet 192.0.2.1\n"
      "fail jail_getid 16 0 0\n"
      "fail nmount:/j/web 5 2 1\n";
  ASSERT_TRUE(IsFirstVersion(v1));
  FirstVersionParts parts;
  auto s = DecodeFirstVersion(v1, parts);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->next_jid, 8);
  EXPECT_EQ(s->next_pid, 90002);
  EXPECT_EQ(s->seq, 12);
  EXPECT_EQ(s->host_procs, 3);
  EXPECT_EQ(s->jailed, 1);
  EXPECT_EQ(s->hostuuid, "1f2e3d4c-0000-4000-8000-000000000001");
  EXPECT_FALSE(s->jail_events);
  ASSERT_EQ(s->jails.size(), 2u);
  EXPECT_FALSE(s->jails[0].attached);
  EXPECT_TRUE(s->jails[1].hold);
  EXPECT_TRUE(s->jails[1].attached);
  EXPECT_EQ(*s->jails[1].Param("host.hostname"), "web one");
  ASSERT_EQ(s->procs.size(), 1u);
  ASSERT_EQ(s->datasets.size(), 1u);
  ASSERT_EQ(s->addrs.size(), 1u);
  EXPECT_EQ(parts.next_fsid, 5);
  ASSERT_EQ(parts.mounts.size(), 2u);
  EXPECT_EQ(parts.mounts[0].fsid0, 1592412);
  EXPECT_EQ(parts.mounts[0].from, "/s p");
  EXPECT_TRUE(parts.mounts[0].rdonly);
  EXPECT_EQ(parts.mounts[1].fsid0, -77);
  EXPECT_TRUE(parts.mounts[1].busy);
  EXPECT_EQ(parts.failures, (std::vector<FailureRec>{{"jail_getid", 16, 0, false}, {"nmount:/j/web", 5, 2, true}}));
  // The mounts make the table the mount table's file holds now.
  MountTable t;
  EXPECT_FALSE(t.Load(9, {parts.mounts[0], parts.mounts[0]}).ok());
  EXPECT_EQ(t.size(), 0u);
  ASSERT_TRUE(t.Load(parts.next_fsid, parts.mounts).ok());
  EXPECT_EQ(t.next_fsid(), 5);
  EXPECT_EQ(t.Holding("/j/web/dev/x")->fsid0, -77);
  EXPECT_EQ(t.Topmost("/j/web")->type, "nullfs");
  // The state as the current version writes it reads back the same.
  auto again = Decode(Encode(*s));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Encode(*again), Encode(*s));

  EXPECT_FALSE(IsFirstVersion(Encode(*s)));
  EXPECT_FALSE(IsFirstVersion("jailsim-state 10\n"));
  for (const char* bad : {"jailsim-state 2\n", "jailsim-state 1\ncounters 1 2 3 4 5 6 7\n",
                          "jailsim-state 1\nmount 1 2 devfs devfs /d 0\n",
                          "jailsim-state 1\nmount 1 2 devfs devfs /d 0 0\nmount 1 2 devfs devfs /e 0 0\n",
                          "jailsim-state 1\nfail x 1 0\n", "jailsim-state 1\njail 3 0 0 web\n"}) {
    FirstVersionParts p;
    EXPECT_FALSE(DecodeFirstVersion(bad, p).ok()) << bad;
  }
  for (size_t i = 0; i < v1.size(); ++i) {
    std::string damaged = v1;
    damaged[i] = static_cast<char>((damaged[i] * 31 + 7) & 0xff);
    FirstVersionParts p;
    (void)DecodeFirstVersion(damaged, p);
    (void)DecodeFirstVersion(std::string_view(v1).substr(0, i), p);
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
