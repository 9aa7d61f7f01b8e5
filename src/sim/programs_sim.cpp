// ifconfig, sysctl, jail -e and jexec of the simulated host.
#include "sim/programs_sim.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "sim/host.h"
#include "sim/jailconf.h"
#include "sim/kernel.h"

extern char** environ;

namespace tarnwick::sim {
namespace {

// jail.conf files are small; this bounds what a mistaken path can cost.
constexpr size_t kJailConfMax = 16 * 1024 * 1024;

ProgramOutput Failed(std::string err, int status = 1) {
  ProgramOutput o;
  o.status = status;
  o.err = std::move(err);
  return o;
}

// A failure armed for the program itself: "/usr/sbin/jexec", ...
int InjectedProgram(Store& store, const char* program) { return Injected(store, program); }

// FreeBSD's wording of the error the alias code looks for.
std::string ErrText(int err) {
  if (err == EADDRNOTAVAIL) return "Can't assign requested address";
  return std::strerror(err);
}

// The mask the kernel gives an IPv4 address added without one: its class's
// (A /8, B /16, anything else /24).
int ClassfulLen(const unsigned char* a) {
  if (a[0] < 128) return 8;
  if (a[0] < 192) return 16;
  return 24;
}

// Whether an interface is a loopback or point-to-point one, on which
// ifconfig does not warn about a missing mask. The simulated interfaces
// carry no flags, so the name's driver decides: lo, and the tunnels tun,
// gif, gre and ppp.
bool LoopbackOrPointToPoint(std::string_view iface) {
  for (std::string_view driver : {"lo", "tun", "gif", "gre", "ppp"}) {
    if (iface.starts_with(driver) && iface.size() > driver.size() &&
        iface.find_first_not_of("0123456789", driver.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Parses ADDR[/LEN] of a family into canonical address and prefix length;
// `given` tells whether the text had a prefix. Without one an IPv4 address
// gets its class's mask, an IPv6 one /64.
bool ParseAddr(const std::string& family, const std::string& text, std::string& addr, int& len, bool& given) {
  bool v4 = family == "inet";
  std::string a = text;
  len = v4 ? 32 : 64;
  size_t slash = text.find('/');
  given = slash != std::string::npos;
  if (slash != std::string::npos) {
    a = text.substr(0, slash);
    std::string l = text.substr(slash + 1);
    if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    len = std::atoi(l.c_str());
    if (len > (v4 ? 32 : 128)) return false;
  }
  unsigned char buf[16];
  if (inet_pton(v4 ? AF_INET : AF_INET6, a.c_str(), buf) != 1) return false;
  if (v4 && !given) len = ClassfulLen(buf);
  char out[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, buf, out, sizeof out);
  addr = out;
  return true;
}

std::string AddrPart(const std::string& a) { return a.substr(0, a.find('/')); }

// The fields of a passwd entry jexec uses.
struct Passwd {
  std::string name;
  std::string home;
  std::string shell;
};

std::optional<Passwd> FromEntry(const struct passwd* pw) {
  if (!pw) return std::nullopt;
  return Passwd{pw->pw_name, pw->pw_dir ? pw->pw_dir : "/", pw->pw_shell ? pw->pw_shell : ""};
}

std::optional<Passwd> HostUser(const std::string& name) { return FromEntry(::getpwnam(name.c_str())); }
std::optional<Passwd> HostUser(uid_t uid) { return FromEntry(::getpwuid(uid)); }

// A user of the jail's own /etc/passwd ("name:pw:uid:gid:gecos:home:shell").
std::optional<Passwd> JailUser(const std::string& root, const std::string& name) {
  auto text = base::ReadFile(root + "/etc/passwd", kJailConfMax);
  if (!text.ok()) return std::nullopt;
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string> f = base::Split(line, ":");
    if (f.size() == 7 && f[0] == name) return Passwd{f[0], f[5].empty() ? "/" : f[5], f[6]};
  }
  return std::nullopt;
}

std::string Listing(const State& s, const std::string& iface) {
  std::string out = iface;
  if (iface.rfind("lo", 0) == 0) {
    out += ": flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> metric 0 mtu 16384\n";
  } else {
    out += ": flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n";
  }
  for (const AddrRec& a : s.addrs) {
    if (a.iface != iface) continue;
    int len = std::atoi(a.addr.substr(a.addr.find('/') + 1).c_str());
    if (a.family == "inet") {
      uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", mask);
      out += "\tinet " + AddrPart(a.addr) + " netmask " + hex + "\n";
    } else {
      out += "\tinet6 " + AddrPart(a.addr) + " prefixlen " + std::to_string(len) + "\n";
    }
  }
  return out;
}

}  // namespace

ProgramOutput RunIfconfig(Store& store, const std::vector<std::string>& args) {
  ProgramOutput o;
  if (int err = InjectedProgram(store, "/sbin/ifconfig")) {
    return Failed("ifconfig: " + ErrText(err) + "\n");
  }
  if (args.empty() || (args.size() == 1 && args[0] == "-a")) {
    base::Error e = store.Read([&](const State& s) {
      for (const std::string& i : s.ifaces) o.out += Listing(s, i);
    });
    if (e) return Failed("ifconfig: " + e.message() + "\n");
    return o;
  }
  const std::string& iface = args[0];
  if (args.size() == 1) {
    bool found = false;
    base::Error e = store.Read([&](const State& s) {
      for (const std::string& i : s.ifaces) {
        if (i == iface) {
          found = true;
          o.out = Listing(s, i);
        }
      }
    });
    if (e) return Failed("ifconfig: " + e.message() + "\n");
    if (!found) return Failed("ifconfig: interface " + iface + " does not exist\n");
    return o;
  }
  if (args.size() != 4 || (args[3] != "alias" && args[3] != "-alias")) {
    return Failed("usage: ifconfig [-a] [interface [address_family] [address [dest_address]]]\n");
  }
  const std::string& family = args[1];
  if (family != "inet" && family != "inet6") {
    return Failed("ifconfig: " + family + ": bad address family\n");
  }
  std::string addr;
  int len = 0;
  bool prefix_given = false;
  if (!ParseAddr(family, args[2], addr, len, prefix_given)) {
    return Failed("ifconfig: " + args[2] + ": bad value\n");
  }
  bool add = args[3] == "alias";
  // ifconfig names the request the same for both families.
  std::string ioctl = add ? "SIOCAIFADDR" : "SIOCDIFADDR";
  if (add && family == "inet" && !prefix_given && !LoopbackOrPointToPoint(iface)) {
    o.err = "ifconfig: WARNING: setting interface address without mask is deprecated,\n"
            "default mask may not be correct.\n";
  }
  bool found_iface = false;
  int err = 0;
  base::Error e = store.Update([&](State& s) {
    found_iface = std::find(s.ifaces.begin(), s.ifaces.end(), iface) != s.ifaces.end();
    if (!found_iface) return;
    auto it = std::find_if(s.addrs.begin(), s.addrs.end(), [&](const AddrRec& a) {
      return a.iface == iface && a.family == family && AddrPart(a.addr) == addr;
    });
    if (add) {
      AddrRec rec{iface, family, addr + "/" + std::to_string(len)};
      if (it == s.addrs.end()) {
        s.addrs.push_back(std::move(rec));
      } else if (family == "inet") {
        // The kernel takes an IPv4 address already on the interface down
        // and adds it again, with the prefix now given.
        s.addrs.erase(it);
        s.addrs.push_back(std::move(rec));
      } else if (it->addr != rec.addr) {
        // An IPv6 address keeps its prefix length for as long as it exists.
        err = EINVAL;
      }
      // The same IPv6 address and prefix: updated in place, nothing to do.
    } else {
      if (it == s.addrs.end()) {
        err = EADDRNOTAVAIL;
        return;
      }
      s.addrs.erase(it);
    }
  });
  if (e) return Failed("ifconfig: " + e.message() + "\n");
  if (!found_iface) return Failed("ifconfig: interface " + iface + " does not exist\n");
  if (err) return Failed(o.err + "ifconfig: ioctl (" + ioctl + "): " + ErrText(err) + "\n");
  return o;
}

ProgramOutput RunSysctl(Store& store, const std::vector<std::string>& args) {
  ProgramOutput o;
  if (int err = InjectedProgram(store, "/sbin/sysctl")) {
    return Failed("sysctl: " + ErrText(err) + "\n");
  }
  size_t i = 0;
  bool bare = false;
  if (i < args.size() && args[i] == "-n") {
    bare = true;
    ++i;
  }
  if (i >= args.size()) return Failed("usage: sysctl [-n] name ...\n");
  State st;
  base::Error e = store.Read([&](const State& s) { st = s; });
  if (e) return Failed("sysctl: " + e.message() + "\n");
  for (; i < args.size(); ++i) {
    const std::string& name = args[i];
    std::string value;
    if (name == "kern.hostuuid") {
      value = st.hostuuid;
    } else if (name == "security.jail.jailed") {
      value = std::to_string(st.jailed);
    } else if (name == "kern.hostname") {
      value = HostName();
    } else if (name == "kern.ostype") {
      value = "FreeBSD";
    } else if (name == "kern.osrelease") {
      value = "14.2-RELEASE";
    } else {
      o.status = 1;
      o.err += "sysctl: unknown oid '" + name + "'\n";
      continue;
    }
    o.out += bare ? value + "\n" : name + ": " + value + "\n";
  }
  return o;
}

ProgramOutput RunJail(Store& store, const std::vector<std::string>& args) {
  static const char* kUsage =
      "usage: jail [-dhilqv] [-J jid_file] [-u username] [-U username]\n"
      "            -[cmr] param=value ... [command=command ...]\n"
      "       jail [-dqv] [-f file] -[cmr] [jail]\n"
      "       jail [-f file] -e separator\n";
  std::string file = "/etc/jail.conf";
  std::optional<std::string> sep;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "-e") {
      if (i + 1 >= args.size()) return Failed(kUsage);
      (a == "-f" ? file : sep.emplace()) = args[++i];
    } else if (a.size() > 2 && (a.rfind("-f", 0) == 0 || a.rfind("-e", 0) == 0)) {
      (a[1] == 'f' ? file : sep.emplace()) = a.substr(2);
    } else {
      return Failed(kUsage);
    }
  }
  if (!sep) return Failed(kUsage);
  if (int err = InjectedProgram(store, "/usr/sbin/jail")) {
    return Failed("jail: " + file + ": " + ErrText(err) + "\n");
  }
  std::string text;
  if (file == "-") {
    // Messages name standard input as jail(8) does.
    file = "STDIN";
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto read = base::ReadFile(file, kJailConfMax);
    if (!read.ok()) {
      int err = base::ErrnoOf(read.error());
      return Failed("jail: " + file + ": " + (err ? ErrText(err) : read.error().message()) + "\n");
    }
    text = std::move(*read);
  }
  JailConfExport ex = ExportJailConf(text, file, *sep);
  if (!ex.ok) return Failed(ex.err);
  // Substitution warnings do not fail the export.
  ProgramOutput o;
  o.out = std::move(ex.out);
  o.err = std::move(ex.err);
  return o;
}

ProgramOutput RunJexec(Store& store, const std::vector<std::string>& args) {
  static const char* kUsage =
      "usage: jexec [-l] [-d working-directory] [[-U username] | [-u username]] jail "
      "[command ...]\n";
  bool login = false;
  std::optional<std::string> host_user;
  std::optional<std::string> jail_user;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    if (a == "-l") {
      login = true;
    } else if (a == "-u" || a == "-U" || a == "-d") {
      if (++i >= args.size()) return Failed(kUsage);
      if (a == "-u") host_user = args[i];
      if (a == "-U") jail_user = args[i];
    } else {
      return Failed(kUsage);
    }
  }
  if (i >= args.size() || (host_user && jail_user)) return Failed(kUsage);
  const std::string jail = args[i++];
  std::vector<std::string> cmd(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  int injected = InjectedProgram(store, "/usr/sbin/jexec");
  // -u names a user of the host, looked up before attaching; with -l and
  // no user, the caller's own entry is (root's home is /root).
  std::optional<Passwd> user;
  if (host_user) {
    user = HostUser(*host_user);
    if (!user) return Failed("jexec: " + *host_user + ": no such user\n");
  } else if (login && !jail_user) {
    user = HostUser(::getuid());
  }
  std::string cmdline;
  for (const std::string& c : cmd) cmdline += (cmdline.empty() ? "" : " ") + c;
  std::string root;
  int jid = 0;
  base::Error e = store.Update([&](State& s) {
    JailRec* j = FindRunning(s, jail);
    if (!j) return;
    root = j->path;
    jid = j->jid;
    if (!injected) Attach(s, *j, ::getpid(), true, cmdline);
  });
  if (e) return Failed("jexec: " + e.message() + "\n");
  if (root.empty()) return Failed("jexec: " + NotFoundText(jail) + "\n");
  // A failure armed for jexec is its attach failing.
  if (injected) return Failed("jexec: jail_attach(" + std::to_string(jid) + "): " + ErrText(injected) + "\n");
  if (::chdir(root.c_str()) != 0) {
    return Failed("jexec: chdir: /: " + ErrText(errno) + "\n");
  }
  // -U names a user of the jail, looked up after attaching.
  if (jail_user) {
    user = JailUser(root, *jail_user);
    if (!user) return Failed("jexec: " + *jail_user + ": no such user\n");
  }
  if (login) {
    const char* term = std::getenv("TERM");
    std::string keep_term = term ? term : "";
    ::clearenv();
    if (!keep_term.empty()) ::setenv("TERM", keep_term.c_str(), 1);
    std::string home = user ? user->home : "/";
    // The default login class's path and environment.
    ::setenv("PATH", ("/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin:" + home + "/bin").c_str(), 1);
    // The default class's locale (":charset=UTF-8:", ":lang=C.UTF-8:" on 13 and 14).
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("MM_CHARSET", "UTF-8", 1);
    if (user) {
      ::setenv("MAIL", ("/var/mail/" + user->name).c_str(), 1);
      ::setenv("BLOCKSIZE", "K", 1);
      ::setenv("USER", user->name.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("SHELL", user->shell.empty() ? "/bin/sh" : user->shell.c_str(), 1);
    }
    // The home directory inside the jail; a jail without it cannot be
    // entered this way.
    std::string in_jail = root == "/" ? home : root + home;
    if (::chdir(in_jail.c_str()) != 0) {
      return Failed("jexec: chdir: " + home + ": " + ErrText(errno) + "\n");
    }
  }
  if (cmd.empty()) {
    const char* shell = std::getenv("SHELL");
    cmd = {shell && *shell ? shell : "/bin/sh", "-i"};
  }
  // The command and everything it starts are processes of the jail.
  ::setenv(kJailEnv, JailMarker(jid, store.dir()).c_str(), 1);
  std::vector<char*> argv;
  for (std::string& c : cmd) argv.push_back(c.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return Failed("jexec: execvp: " + cmd[0] + ": " + ErrText(errno) + "\n");
}

}  // namespace tarnwick::sim
