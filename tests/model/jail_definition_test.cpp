/*
 * Checks the rules, messages and JSON form of a jail definition. Validate is driven through a
 * table of edits to a minimal valid definition, and each edit must leave the definition unchanged.
 * Wrapped errors must keep the inner error as their cause. ToJson must write fixed bytes and key
 * order, omitting absent optionals. Compact and indented JSON must decode back to an equal
 * definition. Decode's key matching, null handling and type errors are covered too.
 */
#include "model/jail_definition.h"

#include <gtest/gtest.h>

namespace tarnwick::model {
namespace {

namespace json = base::json;

// The smallest definition that passes Validate: a name and an absolute root.
JailDefinition Valid() {
  JailDefinition s;
  s.name = "web01";
  s.root = "/jails/web01";
  return s;
}

// An argv of n entries whose program is absolute, so only the count can fail it.
std::vector<std::string> Argv(size_t n) {
  std::vector<std::string> v(n, "x");
  v[0] = "/bin/sh";
  return v;
}

// The first failing rule wins: the name is checked before the root, and execStart before execStop.
// Mount indexes in messages start at 0. Only .. path components are refused, so "/a/..b" passes,
// and only the program must be absolute and free of .., not its arguments. Arguments may be up to
// 4096 bytes, and a NUL anywhere, the program included, gives the same message. Some integers,
// such as childrenMax, secureLevel and devfsRuleset, are not range-checked at all.
TEST(JailDefinitionValidate, Rules) {
  struct Case {
    const char* what;
    std::function<void(JailDefinition&)> edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"plain", [](JailDefinition&) {}, ""},
      {"digits only", [](JailDefinition& s) { s.name = "1234"; }, ""},
      {"dots dashes underscores", [](JailDefinition& s) { s.name = "a.b-c_d"; }, ""},
      {"empty name", [](JailDefinition& s) { s.name = ""; }, R"(jailspec: invalid name "")"},
      {"leading dash", [](JailDefinition& s) { s.name = "-web"; }, R"(jailspec: invalid name "-web")"},
      {"blank", [](JailDefinition& s) { s.name = "web 1"; }, R"(jailspec: invalid name "web 1")"},
      {"slash", [](JailDefinition& s) { s.name = "web/1"; }, R"(jailspec: invalid name "web/1")"},
      {"trailing newline", [](JailDefinition& s) { s.name = "web01\n"; }, R"(jailspec: invalid name "web01\n")"},
      {"name before root",
       [](JailDefinition& s) {
         s.name = "-";
         s.root = "";
       },
       R"(jailspec: invalid name "-")"},
      {"empty root", [](JailDefinition& s) { s.root = ""; }, R"(jailspec "web01": root must be an absolute path)"},
      {"relative root", [](JailDefinition& s) { s.root = "var/jails/web"; },
       R"(jailspec "web01": root must be an absolute path)"},
      {"root slash", [](JailDefinition& s) { s.root = "/"; }, ""},
      {"ipc new", [](JailDefinition& s) { s.sysvmsg = "new"; }, ""},
      {"ipc all",
       [](JailDefinition& s) {
         s.sysvmsg = "inherit";
         s.sysvsem = "disable";
         s.sysvshm = "new";
       },
       ""},
      {"ipc case", [](JailDefinition& s) { s.sysvmsg = "New"; },
       R"(jailspec "web01": sysvmsg = "New" (want inherit|new|disable))"},
      {"ipc shm", [](JailDefinition& s) { s.sysvshm = "x"; },
       R"(jailspec "web01": sysvshm = "x" (want inherit|new|disable))"},
      {"statfs 0", [](JailDefinition& s) { s.enforce_statfs = 0; }, ""},
      {"statfs 2", [](JailDefinition& s) { s.enforce_statfs = 2; }, ""},
      {"statfs 3", [](JailDefinition& s) { s.enforce_statfs = 3; },
       R"(jailspec "web01": enforceStatfs must be 0, 1 or 2)"},
      {"statfs -1", [](JailDefinition& s) { s.enforce_statfs = -1; },
       R"(jailspec "web01": enforceStatfs must be 0, 1 or 2)"},
      {"unchecked integers",
       [](JailDefinition& s) {
         s.children_max = -5;
         s.secure_level = -1;
         s.devfs_ruleset = 99999;
       },
       ""},
      {"mount tmpfs third",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "", "/dev", false}, {"nullfs", "/src", "/a/..b", true}, {"tmpfs", "", "/tmp", false}};
       },
       R"(jailspec "web01": mount 2: type "tmpfs" (want nullfs or devfs))"},
      {"mount target root",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "", "/", false}};
       },
       ""},
      {"mount devfs with source",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "/x", "/dev", false}};
       },
       ""},
      {"mount relative",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "", "dev", false}};
       },
       R"(jailspec "web01": mount 0: target "dev" must be an absolute in-jail path)"},
      {"mount dotdot",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "", "/a/../b", false}};
       },
       R"(jailspec "web01": mount 0: target "/a/../b" must not contain ..)"},
      {"mount trailing dotdot",
       [](JailDefinition& s) {
         s.mounts = {{"devfs", "", "/a/..", false}};
       },
       R"(jailspec "web01": mount 0: target "/a/.." must not contain ..)"},
      {"nullfs without source",
       [](JailDefinition& s) {
         s.mounts = {{"nullfs", "", "/srv", false}};
       },
       R"(jailspec "web01": mount 0: nullfs mount needs a source host path)"},
      {"64 args", [](JailDefinition& s) { s.exec_start = Argv(64); }, ""},
      {"65 args", [](JailDefinition& s) { s.exec_start = Argv(65); },
       R"(jailspec "web01": execStart: more than 64 arguments)"},
      {"relative program", [](JailDefinition& s) { s.exec_stop = {"bin/sh"}; },
       R"(jailspec "web01": execStop: program "bin/sh" must be an absolute path inside the jail)"},
      {"empty program", [](JailDefinition& s) { s.exec_start = {""}; },
       R"(jailspec "web01": execStart: program "" must be an absolute path inside the jail)"},
      {"program dotdot", [](JailDefinition& s) { s.exec_start = {"/bin/../sh"}; },
       R"(jailspec "web01": execStart: program "/bin/../sh" must not contain ..)"},
      {"argument dotdot",
       [](JailDefinition& s) {
         s.exec_start = {"/bin/sh", "../x"};
       },
       ""},
      {"4096 bytes",
       [](JailDefinition& s) {
         s.exec_start = {"/bin/sh", std::string(4096, 'a')};
       },
       ""},
      {"4097 bytes",
       [](JailDefinition& s) {
         s.exec_start = {"/bin/sh", std::string(4097, 'a')};
       },
       R"(jailspec "web01": execStart: an argument is longer than 4096 bytes or contains NUL)"},
      {"NUL in argument",
       [](JailDefinition& s) {
         s.exec_start = {"/bin/sh", std::string("a\0b", 3)};
       },
       R"(jailspec "web01": execStart: an argument is longer than 4096 bytes or contains NUL)"},
      {"NUL in program", [](JailDefinition& s) { s.exec_start = {std::string("/bin/sh\0", 8)}; },
       R"(jailspec "web01": execStart: an argument is longer than 4096 bytes or contains NUL)"},
      {"start before stop",
       [](JailDefinition& s) {
         s.exec_start = {"x"};
         s.exec_stop = {"y"};
       },
       R"(jailspec "web01": execStart: program "x" must be an absolute path inside the jail)"},
  };
  for (const Case& c : cases) {
    JailDefinition s = Valid();
    c.edit(s);
    // A copy taken after the edit, to prove Validate does not change the definition.
    JailDefinition before = s;
    base::Error err = s.Validate();
    EXPECT_EQ(err.message(), c.want) << c.what;
    EXPECT_EQ(s, before) << c.what;
  }
}

// The outer error adds the jail and mount or command context, and its cause holds the inner
// message alone, such as "more than 64 arguments" without the execStop prefix.
TEST(JailDefinitionValidate, WrappingKeepsTheInnerError) {
  JailDefinition s = Valid();
  s.mounts = {{"devfs", "", "/dev", false}, {"tmpfs", "", "/tmp", false}};
  base::Error inner = s.mounts[1].Validate();
  base::Error err = s.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.cause().message(), inner.message());

  s = Valid();
  s.exec_stop = Argv(65);
  err = s.Validate();
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.cause().message(), "more than 64 arguments");
}

// An empty command is valid, so a definition need not set execStart or execStop.
TEST(ValidateCommand, EmptyIsValid) { EXPECT_TRUE(ValidateCommand({}).ok()); }

// Every field is set to a non-default value, so the exact-bytes and round-trip tests cover every
// key.
JailDefinition Full() {
  JailDefinition s;
  s.name = "web01";
  s.root = "/jails/web01";
  s.hostname = "web01.example";
  s.persist = true;
  s.vnet = true;
  s.ip4 = {"em0|10.0.0.5/24"};
  s.ip6 = {"fd00::5"};
  s.mounts = {{"nullfs", "/data", "/srv", true}, {"devfs", "", "/dev", false}};
  // Chained assignment turns on every allow flag.
  s.allow_mlock = s.allow_sysvipc = s.allow_raw_sockets = s.allow_socket_af = s.allow_chflags = true;
  s.allow_quotas = s.allow_set_hostname = s.allow_reserved_ports = s.allow_mount = true;
  s.allow_mount_devfs = s.allow_mount_nullfs = s.allow_mount_tmpfs = s.allow_mount_fdescfs = true;
  s.allow_mount_procfs = s.allow_mount_linprocfs = s.allow_mount_linsysfs = s.allow_mount_zfs = true;
  s.allow_vmm = s.allow_nfsd = true;
  s.sysvmsg = "new";
  s.sysvsem = "inherit";
  s.sysvshm = "disable";
  s.enforce_statfs = 1;
  s.children_max = 4;
  s.secure_level = -1;
  s.devfs_ruleset = 5;
  s.exec_start = {"/bin/sh", "/etc/rc"};
  s.exec_stop = {"/bin/sh", "/etc/rc.shutdown"};
  return s;
}

// Keys appear in ToJson's fixed order. The devfs mount omits its empty source and false readOnly,
// and an ip4 prefix of /24 is kept since the JSON form is not validated.
constexpr char kFullJson[] =
    R"({"name":"web01","root":"/jails/web01","hostname":"web01.example","persist":true,"vnet":true,)"
    R"("ip4":["em0|10.0.0.5/24"],"ip6":["fd00::5"],)"
    R"("mounts":[{"type":"nullfs","source":"/data","target":"/srv","readOnly":true},{"type":"devfs","target":"/dev"}],)"
    R"("allowMlock":true,"allowSysvipc":true,"allowRawSockets":true,"allowSocketAf":true,"allowChflags":true,)"
    R"("allowQuotas":true,"allowSetHostname":true,"allowReservedPorts":true,"allowMount":true,)"
    R"("allowMountDevfs":true,"allowMountNullfs":true,"allowMountTmpfs":true,"allowMountFdescfs":true,)"
    R"("allowMountProcfs":true,"allowMountLinprocfs":true,"allowMountLinsysfs":true,"allowMountZfs":true,)"
    R"("allowVmm":true,"allowNfsd":true,"sysvmsg":"new","sysvsem":"inherit","sysvshm":"disable",)"
    R"("enforceStatfs":1,"childrenMax":4,"secureLevel":-1,"devfsRuleset":5,)"
    R"("execStart":["/bin/sh","/etc/rc"],"execStop":["/bin/sh","/etc/rc.shutdown"]})";

TEST(JailDefinitionJson, ExactBytes) {
  EXPECT_EQ(json::Write(Full().ToJson()), kFullJson);

  JailDefinition minimal = Valid();
  // Persist is always written, even when false, while empty strings, empty lists and absent
  // optionals are left out.
  EXPECT_EQ(json::Write(minimal.ToJson()), R"({"name":"web01","root":"/jails/web01","persist":false})");

  // A present zero is written; absent optionals are not.
  minimal.enforce_statfs = 0;
  minimal.secure_level = 0;
  EXPECT_EQ(json::Write(minimal.ToJson()),
            R"({"name":"web01","root":"/jails/web01","persist":false,"enforceStatfs":0,"secureLevel":0})");
}

// Both compact and indented text must decode to a definition equal to the source and re-encode to
// the same compact bytes.
TEST(JailDefinitionJson, RoundTrip) {
  for (const JailDefinition& s : {Full(), Valid()}) {
    for (const std::string& text : {json::Write(s.ToJson()), json::WriteIndent(s.ToJson())}) {
      auto v = json::Parse(text);
      ASSERT_TRUE(v.ok()) << v.error().message();
      JailDefinition back;
      // Decoding into a default definition, so every field must come from the text.
      ASSERT_TRUE(JailDefinition::Decode(*v, back).ok());
      EXPECT_EQ(back, s);
      EXPECT_EQ(json::Write(back.ToJson()), json::Write(s.ToJson()));
    }
  }
}

TEST(JailDefinitionJson, DecodeRules) {
  // Keys match without regard to case (exact first), null empties lists and
  // optionals and leaves scalars, unknown keys are ignored.
  JailDefinition s = Full();
  auto v = json::Parse(
      R"({"NAME":"db","Root":"/j/db","name":"web02","ip4":null,"enforceStatfs":null,"hostname":null,)"
      R"("ALLOWVMM":false,"mounts":[{"TYPE":"devfs","target":"/dev","readonly":true}],"extra":1})");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(JailDefinition::Decode(*v, s).ok());
  EXPECT_EQ(s.name, "web02");
  EXPECT_EQ(s.root, "/j/db");
  EXPECT_TRUE(s.ip4.empty());
  EXPECT_FALSE(s.enforce_statfs.has_value());
  EXPECT_EQ(s.hostname, "web01.example");
  EXPECT_FALSE(s.allow_vmm);
  ASSERT_EQ(s.mounts.size(), 1u);
  EXPECT_EQ(s.mounts[0], (JailMount{"devfs", "", "/dev", true}));

  // Wrong JSON types fail, including a number for a bool, a fraction for an integer, a string for
  // a list and an array at the top level.
  for (const char* bad : {R"({"name":7})", R"({"persist":"yes"})", R"({"enforceStatfs":1.5})",
                          R"({"mounts":[{"readOnly":1}]})", R"({"execStart":"/bin/sh"})", R"([])"}) {
    auto bv = json::Parse(bad);
    ASSERT_TRUE(bv.ok()) << bad;
    JailDefinition out;
    EXPECT_FALSE(JailDefinition::Decode(*bv, out).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::model
