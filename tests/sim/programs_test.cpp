/*
 * Tests the programs the agent runs against a simulated host. SimPrograms turns a program path
 * into an argv: the shell runs as given, while jexec becomes a call to the jailsim binary with the
 * store's directory. Each test sets up host state through the SimTest helpers (Persistent, Dir,
 * Update, Fail) and runs a real process through Run with a deadline. It then compares the exit
 * code, both output streams and the state read back with Read. JailsimTest drives the jailsim
 * binary's own subcommands, and the last test reads the simulated process table to check that a
 * detached daemon keeps its jail id.
 */
#include "platform/programs.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/text.h"
#include "platform/sysctl.h"
#include "sim/host.h"
#include "testutil/sim_env.h"

namespace tarnwick::sim {
namespace {

class ProgramsTest : public testutil::SimTest {
 protected:
  // programs_ is bound to this fixture's store and jailsim binary, so every run sees and changes
  // the state the test set up.
  ProgramsTest() : programs_(store(), testutil::Jailsim()) {}

  // Runs `program` as the agent does: the argv of this host, an empty
  // environment, both streams kept apart.
  base::ProcessResult Run(std::string_view program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> argv = programs_.Argv(program, args);
    base::Command cmd;
    // Argv's first element is the file to start and the rest are its arguments; for jexec that is
    // the jailsim path, then --dir, the store directory, exec-as and /usr/sbin/jexec ahead of the
    // given arguments.
    cmd.path = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    // The deadline is absolute. A limit shorter than the command's run ends it with SIGKILL and
    // timed_out set, as the deadline test checks with 500 ms against sleep 30.
    cmd.deadline = std::chrono::steady_clock::now() + limit;
    return base::RunProcess(cmd);
  }

  // Shared by Run and the Argv checks; constructed once per test.
  SimPrograms programs_;
};

TEST_F(ProgramsTest, OtherProgramsRunAsTheyAre) {
  EXPECT_EQ(programs_.Argv(platform::kShellPath, {"-i"}),
            (std::vector<std::string>{"/bin/sh", "-i"}));
  std::vector<std::string> jexec = programs_.Argv(platform::kJexecPath, {"-l", "--", "web"});
  // 8 = jailsim path, --dir, directory, exec-as, /usr/sbin/jexec, plus the three arguments -l, --
  // and web.
  ASSERT_EQ(jexec.size(), 8u);
  EXPECT_EQ(jexec[1], "--dir");
  EXPECT_EQ(jexec[2], store().dir());
  EXPECT_EQ(jexec[3], "exec-as");
  EXPECT_EQ(jexec[4], "/usr/sbin/jexec");
}

TEST_F(ProgramsTest, JexecRunsTheCommandForRealInTheJailRoot) {
  // The first jail created gets jid 1, which the later checks on process records rely on.
  ASSERT_EQ(Persistent("web"), 1);
  // With -l the command changes into /root inside the jail, so that directory must exist under the
  // jail root tmp()/roots/web.
  Dir("roots/web/root");
  auto r =
      Run(platform::kJexecPath, {"-l", "--", "web", "/bin/sh", "-c", "pwd; echo $HOME; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.error.message(), "exit status 3");
  // pwd prints the host path of the jail's /root, while HOME is the path as seen inside the jail.
  EXPECT_EQ(r.output, tmp() + "/roots/web/root\n/root\n");

  // While it runs, the command is a process of the jail.
  std::string jailsim = testutil::Jailsim();
  // jailsim show, run inside the jail, lists this very process marked "(real)" with its full
  // command line.
  r = Run(platform::kJexecPath, {"-l", "--", "web", jailsim, "--dir", store().dir(), "show"});
  ASSERT_TRUE(r.error.ok()) << r.error.message() << r.error_output;
  EXPECT_NE(r.output.find("(real) " + jailsim + " --dir " + store().dir() + " show"),
            std::string::npos)
      << r.output;
  // And no longer once it has ended.
  for (const ProcRec& p : Read().procs) EXPECT_NE(p.jid, 1) << p.cmd;

  r = Run(platform::kJexecPath, {"-l", "--", "nope", "/bin/true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "jexec: jail \"nope\" not found\n");
  r = Run(platform::kJexecPath, {"-l", "--", "7", "/bin/true"});
  EXPECT_EQ(r.error_output, "jexec: jail 7 not found\n");
  // Arming EPERM for /usr/sbin/jexec makes the attach step fail, reported as jail_attach with the
  // jid and strerror's text.
  Fail("/usr/sbin/jexec", EPERM);
  r = Run(platform::kJexecPath, {"-l", "--", "web", "/bin/true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "jexec: jail_attach(1): Operation not permitted\n");
  // The jail is entered but the exec fails, still with exit status 1.
  r = Run(platform::kJexecPath, {"-l", "--", "web", "/no/such/program"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "jexec: execvp: /no/such/program: No such file or directory\n");
}

// -l sets the default login class's locale too, as 13 and 14 define it;
// without -l the environment is the caller's.
TEST_F(ProgramsTest, JexecLoginSetsTheDefaultClassLocale) {
  ASSERT_EQ(Persistent("web"), 1);
  Dir("roots/web/root");
  // ${VAR-none} prints none only when the variable is unset, so an empty value would show as an
  // empty field instead.
  const std::string show = "echo \"${LANG-none}|${MM_CHARSET-none}\"";
  auto r = Run(platform::kJexecPath, {"-l", "web", "/bin/sh", "-c", show});
  EXPECT_EQ(r.output, "C.UTF-8|UTF-8\n") << r.error_output;
  r = Run(platform::kJexecPath, {"web", "/bin/sh", "-c", show});
  EXPECT_EQ(r.output, "none|none\n") << r.error_output;
}

// With -l the command starts in the user's home inside the jail, with the
// login class's environment; without the home directory it cannot start.
TEST_F(ProgramsTest, JexecLoginStartsInTheHomeDirectory) {
  ASSERT_EQ(Persistent("web"), 1);
  std::string root = tmp() + "/roots/web";
  const std::string show = "pwd; echo \"$HOME|$USER|$SHELL|$PATH|$MAIL|${TERM-none}\"";
  // The jail has no /root yet, so chdir fails before anything runs: exit 1 and no standard output.
  auto r = Run(platform::kJexecPath, {"-l", "web", "/bin/sh", "-c", show});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "jexec: chdir: /root: No such file or directory\n");
  // The root user's entry of the host names /root; the one of -U the jail's.
  Dir("roots/web/root");
  Dir("roots/web/home/www");
  Dir("roots/web/etc");
  // This passwd lives inside the jail: -U www takes www's entry from it, with an empty shell field
  // shown as /bin/sh.
  std::ofstream(root + "/etc/passwd")
      << "root:*:0:0:Charlie &:/root:/bin/csh\nwww:*:80:80:World Wide Web Owner:/home/www:\n";
  // Each case holds arguments, expected stdout and expected stderr. A non-empty stderr also means
  // exit status 1, as checked below.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-l", "web", "/bin/sh", "-c", show},
       root + "/root\n/root|root|" + (::getpwuid(0)->pw_shell ? std::string(::getpwuid(0)->pw_shell) : "/bin/sh") +
           "|/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin:/root/bin|/var/mail/root|none\n",
       ""},
      {{"-l", "-U", "www", "web", "/bin/sh", "-c", show},
       root + "/home/www\n/home/www|www|/bin/sh|/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin:"
              "/home/www/bin|/var/mail/www|none\n",
       ""},
      {{"web", "/bin/sh", "-c", "pwd"}, root + "\n", ""},
      {{"-U", "nobody9", "web", "/bin/true"}, "", "jexec: nobody9: no such user\n"},
      {{"-u", "nobody9", "web", "/bin/true"}, "", "jexec: nobody9: no such user\n"},
  };
  for (const Case& c : cases) {
    r = Run(platform::kJexecPath, c.args);
    EXPECT_EQ(r.output, c.out) << base::Join(c.args, " ");
    EXPECT_EQ(r.error_output, c.err) << base::Join(c.args, " ");
    // For example, the nobody9 cases expect "no such user" and status 1, while the -l cases expect
    // status 0.
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << base::Join(c.args, " ");
  }
}

TEST_F(ProgramsTest, JexecCommandIsKilledAtItsDeadline) {
  ASSERT_EQ(Persistent("web"), 1);
  Dir("roots/web/root");
  // 500 ms is far below the 30 s sleep, so the deadline, not the command, ends the run.
  auto r = Run(platform::kJexecPath, {"-l", "--", "web", "/bin/sleep", "30"},
               std::chrono::milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // Once killed, no process record still carries jid 1.
  for (const ProcRec& p : Read().procs) EXPECT_NE(p.jid, 1) << p.cmd;
}

TEST_F(ProgramsTest, IfconfigAnswersWithFreeBSDsMessages) {
  // Addresses are compared in normalised form: the v6 one added as 2001:DB8:0:0::5 is removed
  // below as 2001:db8::5.
  auto r = Run(platform::kIfconfigPath, {"em0", "inet", "192.0.2.10/32", "alias"});
  EXPECT_TRUE(r.error.ok()) << r.error_output;
  r = Run(platform::kIfconfigPath, {"em0", "inet6", "2001:DB8:0:0::5/128", "alias"});
  EXPECT_TRUE(r.error.ok()) << r.error_output;
  r = Run(platform::kIfconfigPath, {"em0", "inet6", "2001:db8::5", "-alias"});
  EXPECT_TRUE(r.error.ok()) << r.error_output;
  r = Run(platform::kIfconfigPath, {"em0", "inet", "192.0.2.10", "-alias"});
  EXPECT_TRUE(r.error.ok()) << r.error_output;
  // Removing the same address a second time finds nothing and fails with the SIOCDIFADDR message.
  r = Run(platform::kIfconfigPath, {"em0", "inet", "192.0.2.10", "-alias"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n");
  // ifconfig names the request alike for IPv6.
  r = Run(platform::kIfconfigPath, {"em0", "inet6", "2001:db8::5", "-alias"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n");
  r = Run(platform::kIfconfigPath, {"em9", "inet", "192.0.2.10/32", "alias"});
  EXPECT_EQ(r.error_output, "ifconfig: interface em9 does not exist\n");
  // An octet of 300 makes the whole argument a bad value.
  r = Run(platform::kIfconfigPath, {"em0", "inet", "192.0.2.300/32", "alias"});
  EXPECT_EQ(r.error_output, "ifconfig: 192.0.2.300/32: bad value\n");
  // With the failure armed, the message names only the strerror text, without an ioctl prefix.
  Fail("/sbin/ifconfig", EPERM);
  r = Run(platform::kIfconfigPath, {"em0", "inet", "192.0.2.11/32", "alias"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "ifconfig: Operation not permitted\n");
}

// An IPv4 address given without a mask gets its class's, with ifconfig's
// two-line warning, except on a loopback or point-to-point interface; one
// with a mask, as the agent gives its aliases, gets that.
TEST_F(ProgramsTest, IfconfigGivesAnIPv4AddressWithoutMaskItsClasssMask) {
  const std::string warning =
      "ifconfig: WARNING: setting interface address without mask is deprecated,\n"
      "default mask may not be correct.\n";
  // tun0 gives the test its point-to-point interface.
  Update([](State& s) { s.ifaces.push_back("tun0"); });
  // Masks follow the address class: 10.x is A (/8), 172.16.x is B (/16), 192.x and 198.51.x are C
  // (/24). Only em0 without a mask warns.
  struct Case {
    std::string iface;
    std::string addr;
    std::string err;
    std::string added;
  } cases[] = {
      {"em0", "10.1.2.3", warning, "10.1.2.3/8"},
      {"em0", "172.16.0.9", warning, "172.16.0.9/16"},
      {"em0", "192.0.2.10", warning, "192.0.2.10/24"},
      {"em0", "192.0.2.11/32", "", "192.0.2.11/32"},
      {"lo0", "127.0.0.2", "", "127.0.0.2/8"},
      {"tun0", "198.51.100.1", "", "198.51.100.1/24"},
  };
  for (const Case& c : cases) {
    auto r = Run(platform::kIfconfigPath, {c.iface, "inet", c.addr, "alias"});
    EXPECT_EQ(r.exit_code, 0) << c.addr;
    EXPECT_EQ(r.error_output, c.err) << c.addr;
    bool found = false;
    // A match needs both the interface and the address with the expected prefix.
    for (const AddrRec& a : Read().addrs) found = found || (a.iface == c.iface && a.addr == c.added);
    EXPECT_TRUE(found) << c.addr;
  }
  // Removing needs no mask and warns of nothing.
  auto r = Run(platform::kIfconfigPath, {"em0", "inet", "10.1.2.3", "-alias"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "");
}

// Adding an address the interface has already succeeds without a word, so
// the answer never tells an existing address from a new one.
TEST_F(ProgramsTest, IfconfigAddsAnAddressTheInterfaceHasSilently) {
  // The cases run in order on the state each one leaves, so em0's address list grows and reorders
  // from case to case.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: status 0 and no output
    std::vector<std::string> addrs;  // em0's addresses afterwards
  } cases[] = {
      {{"em0", "inet", "192.0.2.10/32", "alias"}, "", {"inet 192.0.2.10/32"}},
      {{"em0", "inet", "192.0.2.10/32", "alias"}, "", {"inet 192.0.2.10/32"}},
      {{"em0", "inet6", "2001:db8::5/64", "alias"}, "", {"inet 192.0.2.10/32", "inet6 2001:db8::5/64"}},
      // IPv4: taken down and added again with the prefix now given.
      {{"em0", "inet", "192.0.2.10/24", "alias"}, "", {"inet6 2001:db8::5/64", "inet 192.0.2.10/24"}},
      // IPv6: the same prefix is an update in place; another is refused.
      {{"em0", "inet6", "2001:DB8::5", "alias"}, "", {"inet6 2001:db8::5/64", "inet 192.0.2.10/24"}},
      {{"em0", "inet6", "2001:db8::5/128", "alias"},
       "ifconfig: ioctl (SIOCAIFADDR): Invalid argument\n",
       {"inet6 2001:db8::5/64", "inet 192.0.2.10/24"}},
  };
  for (const Case& c : cases) {
    auto r = Run(platform::kIfconfigPath, c.args);
    const std::string what = base::Join(c.args, " ");
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << what;
    EXPECT_EQ(r.error_output, c.err) << what;
    EXPECT_EQ(r.output, "") << what;
    std::vector<std::string> addrs;
    for (const AddrRec& a : Read().addrs) {
      // Addresses are kept in stored order, which is how the re-added IPv4 address shows up last.
      if (a.iface == "em0") addrs.push_back(a.family + " " + a.addr);
    }
    EXPECT_EQ(addrs, c.addrs) << what;
  }
}

TEST_F(ProgramsTest, SysctlPrintsTheHostsValues) {
  // sysctl -n prints only the value, one line each, straight from these state fields.
  Update([](State& s) {
    s.hostuuid = "4c4c4544-0042-3010-8052-b4c04f4e4d32";
    s.jailed = 1;
  });
  auto r = Run(platform::kSysctlPath, {"-n", "kern.hostuuid"});
  EXPECT_EQ(r.output, "4c4c4544-0042-3010-8052-b4c04f4e4d32\n");
  r = Run(platform::kSysctlPath, {"-n", "security.jail.jailed"});
  EXPECT_EQ(r.output, "1\n");
  r = Run(platform::kSysctlPath, {"-n", "kern.nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "sysctl: unknown oid 'kern.nope'\n");
}

TEST_F(ProgramsTest, JailExportsAConfigurationFile) {
  std::string good = tmp() + "/good.conf";
  std::ofstream(good) << "web { path = /jails/web; exec.start = \"/bin/sh /etc/rc\"; persist; }\n";
  // -e prints one line per jail, with its name and parameters joined by the given separator.
  auto r = Run(platform::kJailPath, {"-f", good, "-e", "\x1f"});
  ASSERT_TRUE(r.error.ok()) << r.error_output;
  // The literal is split after \x1f because a hex escape would otherwise run on into the "e" and
  // "c" of exec.
  EXPECT_EQ(r.output, "name=web\x1fpath=/jails/web\x1f" "exec.start=\"/bin/sh /etc/rc\"\x1fpersist\n");

  std::string bad = tmp() + "/bad.conf";
  std::ofstream(bad) << "web {\n path = /jails/web\n}\n";
  r = Run(platform::kJailPath, {"-f", bad, "-e", "\x1f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "jail: " + bad + " line 3: }: syntax error\n");

  // An unknown variable is a warning: the line is printed, the status is 0.
  // Relative includes are read from the including file's directory.
  std::string warn = tmp() + "/warn.conf";
  std::filesystem::create_directories(tmp() + "/conf.d");
  std::ofstream(tmp() + "/conf.d/db.conf") << "db { }\n";
  // $root is undefined, so path expands it to nothing and only warns. The include glob is resolved
  // against warn.conf's directory, which adds db.
  std::ofstream(warn) << "web { path = \"/j/$root\"; }\n.include \"conf.d/*.conf\";\n";
  r = Run(platform::kJailPath, {"-f", warn, "-e", "|"});
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "name=web|path=/j/\nname=db\n");
  EXPECT_EQ(r.error_output, "jail: web: path: variable \"root\" not found\n");

  r = Run(platform::kJailPath, {"-f", tmp() + "/missing.conf", "-e", "\x1f"});
  EXPECT_EQ(r.error_output, "jail: " + tmp() + "/missing.conf: No such file or directory\n");
  // Without -e nothing is exported and the usage text is printed with status 1.
  r = Run(platform::kJailPath, {"-f", good});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output.rfind("usage: jail", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::sim

namespace tarnwick::sim {
namespace {

class JailsimTest : public testutil::SimTest {
 protected:
  // The given subcommand arguments follow --dir and the fixture's store directory.
  base::ProcessResult Jailsim(std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = testutil::Jailsim();
    cmd.args = {"--dir", store().dir()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    return base::RunProcess(cmd);
  }
};

TEST_F(JailsimTest, ChangesTheHostByOtherMeans) {
  std::string root = Dir("roots/web");
  // create prints the new jail's jid.
  auto r = Jailsim({"create", "web", root, "host.hostname=web.local", "ip4.addr=192.0.2.10"});
  ASSERT_TRUE(r.error.ok()) << r.error_output;
  EXPECT_EQ(r.output, "1\n");
  EXPECT_EQ(Jailsim({"create", "web", root}).error_output,
            "jailsim: jail \"web\" already exists\n");
  EXPECT_EQ(Jailsim({"set", "web", "host.hostname=other"}).output, "1\n");
  r = Jailsim({"proc", "add", "web", "/usr/sbin/nginx", "-g", "daemon off;"});
  ASSERT_TRUE(r.error.ok()) << r.error_output;
  // A dataset can only be added under an existing parent, so zroot must come first.
  EXPECT_EQ(Jailsim({"zfs", "add", "zroot/jails"}).error_output,
            "jailsim: parent of zroot/jails does not exist\n");
  EXPECT_TRUE(Jailsim({"zfs", "add", "zroot"}).error.ok());
  // A dataset with a mountpoint appears as one zfs mount.
  EXPECT_TRUE(Jailsim({"zfs", "add", "zroot/jails", "used=5", "mountpoint=" + Dir("roots")}).error.ok());
  // The one-shot EBUSY makes the first remove below fail and the second one succeed.
  EXPECT_TRUE(Jailsim({"fail", "jail_remove", "EBUSY", "once"}).error.ok());

  State s = Read();
  ASSERT_EQ(s.jails.size(), 1u);
  EXPECT_EQ(*s.jails[0].Param("host.hostname"), "other");
  ASSERT_EQ(s.procs.size(), 1u);
  EXPECT_EQ(s.procs[0].cmd, "/usr/sbin/nginx -g daemon off;");
  std::vector<MountRec> mounts = Mounts();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type, "zfs");
  EXPECT_EQ(mounts[0].from, "zroot/jails");
  size_t armed = 0;
  ASSERT_TRUE(store().ReadFailures([&](const std::vector<FailureRec>& f) { armed = f.size(); }).ok());
  EXPECT_EQ(armed, 1u);

  r = Jailsim({"show"});
  EXPECT_NE(r.output.find("jail 1 web path=" + root), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("fail jail_remove EBUSY once"), std::string::npos) << r.output;

  r = Jailsim({"remove", "web"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "jailsim: jail_remove: Device or resource busy\n");
  EXPECT_TRUE(Jailsim({"remove", "web"}).error.ok());
  EXPECT_TRUE(Read().jails.empty());

  // An unknown subcommand exits 2 and starts stderr with the usage text.
  r = Jailsim({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.error_output.rfind("usage: jailsim", 0), 0u);
  EXPECT_EQ(Jailsim({"-x"}).error_output.rfind("flag provided but not defined: -x\n", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::sim

namespace tarnwick::sim {
namespace {

// The jail id the process table shows for `pid`, or -1 when it is absent.
int JidInTable(Store& store, int pid) {
  SimSysctl sysctl(store);
  // Sysctl is called twice: first without a buffer to learn the size, then to fill a buffer of
  // that size. A failure of either call returns -2.
  const int mib[3] = {platform::FB_CTL_KERN, platform::FB_KERN_PROC, platform::FB_KERN_PROC_PROC};
  size_t len = 0;
  if (sysctl.sysctl(mib, 3, nullptr, &len, nullptr, 0) != 0) return -2;
  std::vector<char> buf(len);
  if (sysctl.sysctl(mib, 3, buf.data(), &len, nullptr, 0) != 0) return -2;
  // Records have a fixed size, and a trailing partial record is never read; pid and jid are copied
  // out of the buffer at their offsets.
  for (size_t off = 0; off + platform::FB_KINFO_PROC_SIZE <= len; off += platform::FB_KINFO_PROC_SIZE) {
    int p = 0;
    int jid = 0;
    std::memcpy(&p, buf.data() + off + platform::KI_PID_OFFSET, sizeof p);
    std::memcpy(&jid, buf.data() + off + platform::KI_JID_OFFSET, sizeof jid);
    if (p == pid) return jid;
  }
  return -1;
}

// Waits (a few seconds at most) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  // The check polls every 20 ms. done is tried again before each timeout check, so false means it
  // still failed after 5 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A start command that leaves a daemon behind: it moves to a new session
// and is orphaned by its parent (a double fork), as rc scripts do.
TEST_F(ProgramsTest, DescendantsThatLeaveTheirSessionStayInTheJail) {
  ASSERT_EQ(Persistent("web"), 1);
  Dir("roots/web/root");
  std::string pidfile = tmp() + "/daemon.pid";
  // setsid's shell backgrounds sleep with its streams closed, writes its pid and exits, leaving
  // sleep orphaned in another session; wait only waits for the setsid child.
  std::string script = "setsid /bin/sh -c 'sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile +
                       "' </dev/null >/dev/null 2>&1 & wait";
  auto r = Run(platform::kJexecPath, {"-l", "--", "web", "/bin/sh", "-c", script});
  ASSERT_TRUE(r.error.ok()) << r.error.message() << r.error_output;
  int daemon = 0;
  // The pid file is polled until it holds a positive pid.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> daemon) && daemon > 0;
  }));
  // The daemon is the jail's although the command that started it ended.
  EXPECT_EQ(JidInTable(store(), daemon), 1);
  // Without persist the jail lives on while the daemon runs.
  EXPECT_GT(Create({{"name", "web"}, {"nopersist", "true"}}, platform::FB_JAIL_UPDATE), 0);
  // Still jid 1, because the daemon runs on.
  EXPECT_EQ(jails().jail_getid("web"), 1);
  // Removal kills it, and the jail is gone once it has ended.
  ASSERT_EQ(jails().jail_remove(1), 0);
  // A start time of 0 is taken here to mean the process has ended.
  EXPECT_TRUE(Eventually([&] { return ProcessStart(daemon) == 0; })) << daemon;
  // The state is copied out through an Update callback that changes nothing, then checked for no
  // jails.
  EXPECT_TRUE(Eventually([&] {
    State s;
    (void)store().Update([&](State& st) { s = st; });
    return s.jails.empty();
  }));
}

}  // namespace
}  // namespace tarnwick::sim
