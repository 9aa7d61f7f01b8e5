// "jail.state" of the real agent inside a private host: /etc/jail.conf and
// /etc/jail.conf.d are fixtures, the definition store is a temporary
// directory, the kernel is a simulated host changed with jailsim, and one
// jail root hangs every read (a FUSE mount whose server never answers) until
// the test lets go of it.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/jail_agent.h"
#include "testutil/private_host.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The item of `name` in a jail.state answer, as JSON text without the root
// facts (which the root reader words), or "absent".
std::string item(const ToolAnswer& a, const std::string& name) {
  // An answer without an "items" member, such as an error answer, counts as "absent" like a
  // missing name.
  const base::json::Value* items = a.value.Find("items");
  if (!items) return "absent";
  for (const base::json::Value& it : items->items()) {
    if (it.Find("name")->as_string() != name) continue;
    base::json::Value copy = base::json::Value::Object();
    for (const auto& [k, v] : it.members()) {
      // Every other member is copied over, so the expected strings in the tests compare presence,
      // value and order of all the remaining members at once; the root facts and "jid" are checked
      // separately through ItemOf or not at all.
      if (k != "userland" && k != "userlandUnknown" && k != "diskUsedBytes" && k != "diskUnknown" && k != "jid") {
        copy.Set(k, v);
      }
    }
    return base::json::Write(copy);
  }
  return "absent";
}

// Unlike item(), this hands back a pointer into the answer's own value, so it is valid only while
// that ToolAnswer lives, and it expects the answer to carry "items".
const base::json::Value* ItemOf(const ToolAnswer& a, const std::string& name) {
  for (const base::json::Value& it : a.value.Find("items")->items()) {
    if (it.Find("name")->as_string() == name) return &it;
  }
  return nullptr;
}

// The store directory is made here because the agent only makes it on its first write; each
// definition holds just a name and a root, the least a stored jail needs.
void StoreDefinition(const JailAgent& a, const std::string& name, const std::string& root) {
  fs::create_directories(a.data);
  WriteText(a.data + "/" + name + ".json", R"({"name":")" + name + R"(","root":")" + root + R"("})");
}

// Inside the private host of the merge test.
void MergeInside(const std::string& jails) {
  // Runs inside the private host, so /etc/jail.conf and /etc/jail.conf.d are the fixture files.
  // "stored" exists only in the store, "confonly" and "dconf" only in jail.conf files, "kernonly"
  // only in the kernel, "both" in all three, and "runs" in the store and kernel with one process
  // and a ZFS dataset mounted on its root that reports used=4096.
  JailAgent a;
  StoreDefinition(a, "stored", jails + "/stored");
  StoreDefinition(a, "both", jails + "/both");
  StoreDefinition(a, "runs", jails + "/runs");
  a.Jailsim({"create", "kernonly", jails + "/kernonly", "host.hostname=k.example"});
  a.Jailsim({"create", "runs", jails + "/runs"});
  a.Jailsim({"create", "both", jails + "/both", "host.hostname=b.example"});
  a.Jailsim({"proc", "add", "runs", "/bin/sh"});
  a.Jailsim({"zfs", "add", "zroot"});
  a.Jailsim({"zfs", "add", "zroot/jails"});
  a.Jailsim({"zfs", "add", "zroot/jails/runs", "used=4096", "mountpoint=" + jails + "/runs"});
  a.Jailsim({"mount", "add", "zfs", "zroot/jails/runs", jails + "/runs"});
  ASSERT_TRUE(a.Start()) << a.proc->Log();

  // A broken file costs its own jails and makes every verdict unverified.
  ToolAnswer first = a.Call("jail.state", R"({"ignored":true})");
  ASSERT_FALSE(first.is_error) << first.raw;
  // Six names: both, confonly, dconf, kernonly, runs and stored; "oops" from the broken file is
  // not among them.
  EXPECT_EQ(first.value.Find("count")->as_double(), 6);
  EXPECT_FALSE(first.value.Find("complete")->as_bool());
  const auto& problems = first.value.Find("problems")->items();
  // Only broken.conf is reported; notes.txt and the directory named sub.conf raise no problem.
  ASSERT_EQ(problems.size(), 1u) << first.text;
  EXPECT_EQ(problems[0].Find("source")->as_string(), "jail.conf");
  EXPECT_THAT(problems[0].Find("detail")->as_string(), StartsWith("/etc/jail.conf.d/broken.conf: exit status 1: "));
  EXPECT_THAT(problems[0].Find("detail")->as_string(), HasSubstr("syntax error"));
  // "hidesJails" marks that the broken file may define jails the answer cannot show.
  EXPECT_TRUE(problems[0].Find("hidesJails")->as_bool());
  // Defined by the agent and jail.conf at once, "both" is a conflict and is offered only a stop;
  // its hostname is the kernel's b.example, not both.example from jail.conf.
  EXPECT_EQ(item(first, "both"),
            R"({"name":"both","state":"conflict","path":")" + jails +
                R"(/both","hostname":"b.example","processes":0,"unverified":true,)"
            R"("origins":["agent","jailconf"],"sources":["agent definition store","/etc/jail.conf"],)"
            R"("actions":["stop"]})");
  EXPECT_EQ(item(first, "confonly"), R"({"name":"confonly","state":"defined","path":")" + jails +
                                         R"(/confonly","unverified":true,"origins":["jailconf"],)"
                                         R"("sources":["/etc/jail.conf"],"actions":[]})");
  EXPECT_EQ(item(first, "dconf"), R"({"name":"dconf","state":"defined","path":")" + jails +
                                      R"(/dconf","unverified":true,"origins":["jailconf"],)"
                                      R"("sources":["/etc/jail.conf.d/d.conf"],"actions":[]})");
  // A kernel-only jail with no processes is "running-empty" while the verdicts are unverified;
  // with every source readable it becomes "unmanaged-running". It carries no origins or sources.
  EXPECT_EQ(item(first, "kernonly"), R"({"name":"kernonly","state":"running-empty","path":")" + jails +
                                         R"(/kernonly","hostname":"k.example","processes":0,"unverified":true,)"
                                         R"("actions":["stop"]})");
  // While unverified, a stored jail is offered only a delete; the start appears once the answer is
  // complete.
  EXPECT_EQ(item(first, "stored"), R"({"name":"stored","state":"defined","path":")" + jails +
                                       R"(/stored","unverified":true,"origins":["agent"],)"
                                       R"("sources":["agent definition store"],"actions":["delete"]})");
  const base::json::Value* runs = ItemOf(first, "runs");
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->Find("state")->as_string(), "running");
  EXPECT_EQ(runs->Find("processes")->as_double(), 1);
  // The userland comes from the bin/freebsd-version fixture in its root, and the disk use from the
  // ZFS dataset mounted there.
  EXPECT_EQ(runs->Find("userland")->as_string(), "14.2-RELEASE-p1");
  EXPECT_EQ(runs->Find("diskUsedBytes")->as_double(), 4096);
  EXPECT_EQ(base::json::Write(*runs->Find("actions")), R"(["stop","delete"])");
  const base::json::Value* stored = ItemOf(first, "stored");
  // "stored" has no freebsd-version and no dataset, so both root facts come with a non-empty
  // reason instead of a value.
  EXPECT_FALSE(stored->Find("userlandUnknown")->as_string().empty());
  EXPECT_FALSE(stored->Find("diskUnknown")->as_string().empty());

  // Mended, every source answers and the verdicts stand.
  fs::remove("/etc/jail.conf.d/broken.conf");
  ToolAnswer second = a.Call("jail.state");
  ASSERT_FALSE(second.is_error) << second.raw;
  EXPECT_TRUE(second.value.Find("complete")->as_bool()) << second.text;
  // With nothing broken, "problems" is empty and "complete" is the answer's last member.
  EXPECT_THAT(second.text, HasSubstr(R"("problems":[],"complete":true})"));
  EXPECT_EQ(item(second, "kernonly"), R"({"name":"kernonly","state":"unmanaged-running","path":")" + jails +
                                          R"(/kernonly","hostname":"k.example","processes":0,"actions":["stop"]})");
  EXPECT_EQ(item(second, "stored"), R"({"name":"stored","state":"defined","path":")" + jails +
                                        R"(/stored","origins":["agent"],"sources":["agent definition store"],)"
                                        R"("actions":["start","delete"]})");
}

// The inventory judges the store as the tools do: a file holding another
// jail than the one it is named after defines neither, and a definition the
// tools would refuse to start (an address entry with a comma; an interface
// alias with a network prefix, stored before create and update refused one)
// is not offered a start, and its preflight says why in the start's words.
// What it offers works.
TEST(JailState, OffersWhatTheToolsDo) {
  // x-old.json holds jail "x" and web01-old.json holds "web01", so neither name is defined; only
  // the kernel's "web01-old" remains. "c" carries the comma address and "p" the alias with a /24
  // prefix.
  JailAgent a;
  const std::string roots = a.dir + "/roots";
  fs::create_directories(a.data);
  WriteText(a.data + "/x-old.json", R"({"name":"x","root":")" + roots + R"(/x"})");
  WriteText(a.data + "/web01-old.json", R"({"name":"web01","root":")" + roots + R"(/web01"})");
  WriteText(a.data + "/c.json", R"({"name":"c","root":")" + roots + R"(/c","ip4":["192.0.2.1,192.0.2.2"]})");
  WriteText(a.data + "/p.json", R"({"name":"p","root":")" + a.Root("p") + R"(","ip4":["em0|192.0.2.21/24"]})");
  a.Jailsim({"create", "web01-old", a.Root("web01-old")});
  ASSERT_TRUE(a.Start()) << a.proc->Log();

  ToolAnswer state = a.Call("jail.state");
  ASSERT_FALSE(state.is_error) << state.raw;
  EXPECT_EQ(item(state, "x"), "absent") << state.text;
  EXPECT_EQ(item(state, "web01"), "absent") << state.text;
  // Refused by start, "c" is offered only a delete.
  EXPECT_EQ(item(state, "c"), R"({"name":"c","state":"defined","path":")" + roots +
                                  R"(/c","origins":["agent"],"sources":["agent definition store"],)"
                                  R"("actions":["delete"]})");
  EXPECT_THAT(item(state, "p"), HasSubstr(R"("actions":["delete"]})")) << state.text;
  const base::json::Value* old = ItemOf(state, "web01-old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Find("state")->as_string(), "unmanaged-running");
  EXPECT_EQ(base::json::Write(*old->Find("actions")), R"(["stop"])");

  // Stopping the kernel jail leaves the mismatched file web01-old.json in place.
  ToolAnswer stopped = a.Call("jail.stop", R"({"id":"web01-old"})");
  ASSERT_FALSE(stopped.is_error) << stopped.raw;
  EXPECT_THAT(a.Show(), Not(HasSubstr("jail ")));
  EXPECT_TRUE(fs::exists(a.data + "/web01-old.json"));
  // Each refused or undefined id still gets a preflight answer, not an error, and none is viable.
  for (const char* id : {"x", "c", "p"}) {
    ToolAnswer verdict = a.Call("jail.preflight", std::string(R"({"action":"start","id":")") + id + "\"}");
    ASSERT_FALSE(verdict.is_error) << verdict.raw;
    EXPECT_FALSE(verdict.value.Find("preflight")->Find("viable")->as_bool()) << id;
  }
  // The preflight holds the start's own message as a written JSON string, and jail.start fails
  // with exactly that text.
  const std::string refused = R"(jail address "em0|192.0.2.21/24": an interface alias must be a single address (/32))";
  EXPECT_THAT(a.Call("jail.preflight", R"({"action":"start","id":"p"})").text, HasSubstr(base::json::Write(refused)));
  EXPECT_EQ(a.Call("jail.start", R"({"id":"p"})").error(), refused);
}

TEST(JailState, MergesTheStoreJailConfAndTheKernel) {
  // The temporary directory is the private host's root; jail roots live under jails/, and
  // "runs/bin" makes "runs" as well.
  std::string root = TempDir("jailstate");
  std::string jails = root + "/jails";
  for (const char* j : {"both", "confonly", "dconf", "kernonly", "runs/bin", "stored"}) {
    fs::create_directories(jails + "/" + j);
  }
  // The version is quoted here, while the hang test's calm root writes it bare; both forms are
  // read.
  WriteText(jails + "/runs/bin/freebsd-version", "#!/bin/sh\nUSERLAND_VERSION=\"14.2-RELEASE-p1\"\n");
  // A directory whose name ends in .conf, to be passed over.
  fs::create_directories(root + "/etc/jail.conf.d/sub.conf");
  WriteText(root + "/etc/jail.conf", "both {\n  path = \"" + jails + "/both\";\n  host.hostname = both.example;\n}\n" +
                                         "confonly { path = \"" + jails + "/confonly\"; persist; }\n");
  WriteText(root + "/etc/jail.conf.d/d.conf", "dconf { path = \"" + jails + "/dconf\"; }\n");
  // The missing semicolon after path gives the syntax error the merge test expects.
  WriteText(root + "/etc/jail.conf.d/broken.conf", "oops {\n  path = /x\n}\n");
  WriteText(root + "/etc/jail.conf.d/notes.txt", "not { a jail\n");

  // The merge runs in the private host within 60 seconds; RunInPrivateHost reports success as a
  // bool, and the fixture tree is removed afterwards either way.
  EXPECT_TRUE(testutil::RunInPrivateHost(root, [&] { MergeInside(jails); }, std::chrono::seconds(60)));
  fs::remove_all(root);
}

// A FUSE mount whose server never answers: every access to it waits until
// the connection is closed, after which it fails at once.
class HangingMount {
 public:
  explicit HangingMount(std::string at) : at_(std::move(at)) {
    // Nothing ever reads this descriptor, so requests to the mount are never answered. If the open
    // or the mount fails, mounted_ stays false and ok() reports it.
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    // The mount is tied to the open descriptor through "fd="; "rootmode=40000" makes its root a
    // directory.
    std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    mounted_ = ::mount("tarnwick-hang", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~HangingMount() {
    // The connection is closed before the detached unmount, so no access is left waiting on it.
    Release();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  // Ends the connection: the waiting access fails, and so do later ones.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Release, as the destructor does after the test's own
    // call, do nothing.
    fd_ = -1;
  }

 private:
  std::string at_;
  int fd_ = -1;
  bool mounted_ = false;
};

// Inside the private host of the hang test.
void HangInside(const std::string& jails) {
  // The store holds two jails; only "hang" gets the stuck mount, and it is mounted after the agent
  // has started.
  JailAgent a;
  StoreDefinition(a, "hang", jails + "/hang");
  StoreDefinition(a, "calm", jails + "/calm");
  ASSERT_TRUE(a.Start()) << a.proc->Log();
  HangingMount mount(jails + "/hang");
  ASSERT_TRUE(mount.ok()) << "could not mount FUSE: " << std::strerror(errno);

  auto started = Clock::now();
  ToolAnswer first = a.Call("jail.state");
  auto took = Clock::now() - started;
  ASSERT_FALSE(first.is_error) << first.raw;
  // The read of "hang" is given up after 5s, so the call lasts about that long; 4900ms leaves room
  // for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  const base::json::Value* hang = ItemOf(first, "hang");
  ASSERT_NE(hang, nullptr) << first.text;
  EXPECT_EQ(hang->Find("userlandUnknown")->as_string(), "reading the jail root did not finish within 5s");
  EXPECT_EQ(hang->Find("diskUnknown")->as_string(), "reading the jail root did not finish within 5s");
  EXPECT_EQ(ItemOf(first, "calm")->Find("userland")->as_string(), "14.1-RELEASE");
  // A timed-out root read is a reason on that item, not a problem, so the answer stays complete.
  EXPECT_TRUE(first.value.Find("complete")->as_bool());

  started = Clock::now();
  ToolAnswer second = a.Call("jail.state");
  // The stuck read is not started again, so this call returns well before another 5s wait.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  hang = ItemOf(second, "hang");
  ASSERT_NE(hang, nullptr) << second.text;
  EXPECT_EQ(hang->Find("userlandUnknown")->as_string(), "a read of this jail root is already in progress");
  EXPECT_EQ(hang->Find("diskUnknown")->as_string(), "a read of this jail root is already in progress");
  EXPECT_EQ(ItemOf(second, "calm")->Find("userland")->as_string(), "14.1-RELEASE");

  // Once the stalled read ends, the root is read again.
  mount.Release();
  // After Release the stuck read ends, but not at a known moment, so the state is polled every
  // 50ms for up to 5s until the reason changes.
  std::string text = "a read of this jail root is already in progress";
  for (auto until = Clock::now() + std::chrono::seconds(5);
       text == "a read of this jail root is already in progress" && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ToolAnswer again = a.Call("jail.state");
    text = ItemOf(again, "hang")->Find("userlandUnknown")->as_string();
  }
  // Once the connection is closed, opening the root fails at once and that failure is reported.
  EXPECT_THAT(text, StartsWith("the jail root could not be opened: "));
}

TEST(JailState, AHangingRootIsReportedThenLeftAloneUntilItsReadEnds) {
  // Without read and write access to /dev/fuse no root can be made to hang, so the test is
  // skipped.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to make a root hang with";
  std::string root = TempDir("jailstate");
  std::string jails = root + "/jails";
  fs::create_directories(jails + "/hang");
  fs::create_directories(jails + "/calm/bin");
  // Only "calm" has a version file; "hang" gets the mount.
  WriteText(jails + "/calm/bin/freebsd-version", "USERLAND_VERSION=14.1-RELEASE\n");

  EXPECT_TRUE(testutil::RunInPrivateHost(root, [&] { HangInside(jails); }, std::chrono::seconds(60)));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::e2e
