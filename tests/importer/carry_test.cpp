/*
 * Tests the importer step that turns a dump of jail parameters into a plan for one jail. OneJail
 * reads text with one jail per line, fields joined by the 0x1f unit separator, and returns the
 * named jail's name=value pairs. Carry then folds each pair into plan.definition, or records it in
 * plan.not_carried with a reason. WarnWhenNoAddressIsCarried runs after every Carry call for the
 * jail, because it compares the whole parameter list with what the plan kept. The last tests pin
 * down smaller helpers for commands, lists, options and parameter lookups.
 */
#include "importer/carry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/address_entry.h"

namespace tarnwick::importer {
namespace {

// Builds one input line for OneJail by joining fields with 0x1f and no trailing separator, so
// line({"a", "b"}) gives "a\x1fb".
std::string line(std::vector<std::string> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "\x1f" : "") + fields[i];
  return out;
}

TEST(OneJail, PicksTheNamedJailsLine) {
  // The line with no name is skipped, and the second "web" line loses to the first. For the chosen
  // line, the expected result shows several rules: spaces around a field are trimmed, the empty
  // field is dropped, and a bare flag gets an empty value. The split happens at the first '='
  // only, so "x==y" gives value "=y". A lone quote such as "a' is kept as written.
  const std::string out = line({"name=db", "path=/j/db"}) + "\n" + line({"path=/none"}) + "\n" +
                          line({" name=web ", "path='/j/web'", "persist", "exec.start=\"/bin/sh /etc/rc\"",
                                "", "host.hostname=\"a'", "x==y"}) +
                          "\n" + line({"name=web", "path=/second"}) + "\n\n\n";
  auto params = OneJail(out, "web");
  ASSERT_TRUE(params.ok()) << params.error().message();
  std::vector<Param> want = {{"name", "web"},          {"path", "/j/web"},        {"persist", ""},
                             {"exec.start", "/bin/sh /etc/rc"}, {"host.hostname", "\"a'"}, {"x", "=y"}};
  EXPECT_EQ(*params, want);

  auto db = OneJail(out, "db");
  ASSERT_TRUE(db.ok());
  // Index 1 because the name parameter comes first in the returned list.
  EXPECT_EQ(db->at(1), (Param{"path", "/j/db"}));

  // Names must match exactly: a prefix, a trailing space, other letter case and the empty name all
  // fail. The message quotes the name as given.
  for (std::string_view name : {"we", "web ", "WEB", ""}) {
    auto none = OneJail(out, name);
    ASSERT_FALSE(none.ok()) << name;
    EXPECT_EQ(none.error().message(), "does not define a jail named \"" + std::string(name) + "\"");
  }
  // Empty input gives the same not-found message, not a separate parse error.
  EXPECT_EQ(OneJail("", "x").error().message(), "does not define a jail named \"x\"");
  // Only a pair of the same quote is removed, and only one.
  auto q = OneJail(line({"name=\"q\"", "a=\"\"x\"\"", "b='", "c=''"}), "q");
  ASSERT_TRUE(q.ok());
  // a=""x"" loses only its outer pair and keeps "x" with quotes, b=' has no pair and stays, and
  // c='' becomes empty.
  EXPECT_EQ(q->at(1).value, "\"x\"");
  EXPECT_EQ(q->at(2).value, "'");
  EXPECT_EQ(q->at(3).value, "");
}

TEST(Carry, EachParameter) {
  // Each case starts from an empty Plan, so spec_json shows what one parameter adds on top of the
  // default name, root and persist fields. vnet is carried only for an empty value or "new". An
  // exec command must split into a plain argv. mount.devfs is carried only with no value. Numbers
  // accept a leading '+' and reject text, empty values and overflow. An allow flag is carried for
  // "", "true" or "1". Parameter names are case-sensitive.
  struct Case {
    Param p;
    std::string spec_json;  // the definition's JSON after the rule
    std::vector<std::string> not_carried;
  } cases[] = {
      {{"name", "web"}, R"({"name":"web","root":"","persist":false})", {}},
      {{"path", "/j/web/root"}, R"({"name":"","root":"/j/web/root","persist":false})", {}},
      {{"host.hostname", "web.example"}, R"({"name":"","root":"","hostname":"web.example","persist":false})", {}},
      {{"ip4.addr", "em0|192.0.2.10/32, ,192.0.2.11/24,"},
       R"({"name":"","root":"","persist":false,"ip4":["em0|192.0.2.10/32","192.0.2.11/24"]})", {}},
      {{"ip6.addr", "2001:db8::1"}, R"({"name":"","root":"","persist":false,"ip6":["2001:db8::1"]})", {}},
      {{"vnet", ""}, R"({"name":"","root":"","persist":false,"vnet":true})", {}},
      {{"vnet", "new"}, R"({"name":"","root":"","persist":false,"vnet":true})", {}},
      {{"vnet", "inherit"}, R"({"name":"","root":"","persist":false})", {"vnet=inherit"}},
      {{"persist", "false"}, R"({"name":"","root":"","persist":false})", {}},
      {{"exec.start", "/bin/sh /etc/rc"},
       R"({"name":"","root":"","persist":false,"execStart":["/bin/sh","/etc/rc"]})", {}},
      {{"exec.stop", "/bin/sh  /etc/rc.shutdown jail"},
       R"({"name":"","root":"","persist":false,"execStop":["/bin/sh","/etc/rc.shutdown","jail"]})", {}},
      {{"exec.start", ""}, R"({"name":"","root":"","persist":false})", {"exec.start"}},
      {{"exec.start", "sh /etc/rc"}, R"({"name":"","root":"","persist":false})",
       {"exec.start=sh /etc/rc (not a plain command; redo it by hand)"}},
      {{"exec.stop", "/bin/sh /etc/rc > /dev/null"}, R"({"name":"","root":"","persist":false})",
       {"exec.stop=/bin/sh /etc/rc > /dev/null (not a plain command; redo it by hand)"}},
      {{"mount.devfs", ""},
       R"({"name":"","root":"","persist":false,"mounts":[{"type":"devfs","target":"/dev"}]})", {}},
      {{"mount.devfs", "1"}, R"({"name":"","root":"","persist":false})", {"mount.devfs=1"}},
      {{"enforce_statfs", "3"}, R"({"name":"","root":"","persist":false,"enforceStatfs":3})", {}},
      {{"children.max", "-1"}, R"({"name":"","root":"","persist":false,"childrenMax":-1})", {}},
      {{"securelevel", "+2"}, R"({"name":"","root":"","persist":false,"secureLevel":2})", {}},
      {{"devfs_ruleset", "0"}, R"({"name":"","root":"","persist":false,"devfsRuleset":0})", {}},
      {{"enforce_statfs", "two"}, R"({"name":"","root":"","persist":false})", {"enforce_statfs=two (not a number)"}},
      {{"securelevel", ""}, R"({"name":"","root":"","persist":false})", {"securelevel (not a number)"}},
      {{"devfs_ruleset", "99999999999999999999"}, R"({"name":"","root":"","persist":false})",
       {"devfs_ruleset=99999999999999999999 (not a number)"}},
      {{"allow.raw_sockets", ""}, R"({"name":"","root":"","persist":false,"allowRawSockets":true})", {}},
      {{"allow.mount.zfs", "true"}, R"({"name":"","root":"","persist":false,"allowMountZfs":true})", {}},
      {{"allow.nfsd", "1"}, R"({"name":"","root":"","persist":false,"allowNfsd":true})", {}},
      {{"allow.mount", "0"}, R"({"name":"","root":"","persist":false})", {"allow.mount=0"}},
      {{"allow.mount", "false"}, R"({"name":"","root":"","persist":false})", {"allow.mount=false"}},
      {{"allow.nomount", ""}, R"({"name":"","root":"","persist":false})", {"allow.nomount"}},
      {{"exec.clean", ""}, R"({"name":"","root":"","persist":false})", {"exec.clean"}},
      {{"osrelease", "14.1-RELEASE"}, R"({"name":"","root":"","persist":false})", {"osrelease=14.1-RELEASE"}},
      {{"Name", "x"}, R"({"name":"","root":"","persist":false})", {"Name=x"}},
  };
  for (const Case& c : cases) {
    Plan plan;
    Carry(plan, c.p);
    // Compares the written JSON as exact text, so key order and which keys are left out both
    // matter.
    EXPECT_EQ(base::json::Write(plan.definition.ToJson()), c.spec_json) << c.p.Text();
    EXPECT_EQ(plan.not_carried, c.not_carried) << c.p.Text();
  }
}

// A repeated list parameter appends to the list rather than replacing it, and keeps the order the
// addresses were seen.
TEST(Carry, ListsAppendInOrder) {
  Plan plan;
  Carry(plan, {"ip4.addr", "192.0.2.1,192.0.2.2"});
  Carry(plan, {"ip4.addr", "192.0.2.3"});
  EXPECT_EQ(plan.definition.ip4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

// An address entry that asks for an interface alias the start would refuse
// is not carried: the plan says why, and what it carries starts.
TEST(Carry, AnAddressAStartRefusesIsNotCarried) {
  // The shared prefix of every refusal; the reason after it quotes the rejected entry.
  const std::string refused = " (a start refuses it: jail address ";
  struct Case {
    Param p;
    std::vector<std::string> ip4, ip6, not_carried;
  } cases[] = {
      {{"ip4.addr", "bastille0|10.17.89.10/24"},
       {},
       {},
       {"ip4.addr=bastille0|10.17.89.10/24" + refused +
        R"("bastille0|10.17.89.10/24": an interface alias must be a single address (/32)))"}},
      {{"ip4.addr", "bastille0|10.17.89.10/32, bastille0|10.17.89.11, 10.17.89.12/24"},
       {"bastille0|10.17.89.10/32", "bastille0|10.17.89.11", "10.17.89.12/24"},
       {},
       {}},
      {{"ip4.addr", "em0|192.0.2.10/24,192.0.2.11"},
       {"192.0.2.11"},
       {},
       {"ip4.addr=em0|192.0.2.10/24" + refused +
        R"("em0|192.0.2.10/24": an interface alias must be a single address (/32)))"}},
      {{"ip6.addr", "em0|2001:db8::5/64,em0|2001:db8::6/128"},
       {},
       {"em0|2001:db8::6/128"},
       {"ip6.addr=em0|2001:db8::5/64" + refused +
        R"("em0|2001:db8::5/64": an interface alias must be a single address (/128)))"}},
      {{"ip4.addr", "Em0|192.0.2.10"},
       {},
       {},
       {"ip4.addr=Em0|192.0.2.10" + refused + R"("Em0|192.0.2.10": "Em0" is not an interface name))"}},
      {{"ip4.addr", "em0|2001:db8::5"},
       {},
       {},
       {"ip4.addr=em0|2001:db8::5" + refused + R"("em0|2001:db8::5": "2001:db8::5" is not an inet address))"}},
  };
  for (const Case& c : cases) {
    Plan plan;
    Carry(plan, c.p);
    EXPECT_EQ(plan.definition.ip4, c.ip4) << c.p.Text();
    EXPECT_EQ(plan.definition.ip6, c.ip6) << c.p.Text();
    EXPECT_EQ(plan.not_carried, c.not_carried) << c.p.Text();
    // In each case, whatever was carried must pass model::Aliases, which ties Carry's filtering to
    // what a start accepts.
    auto aliases = model::Aliases(plan.definition);
    // gtest builds the streamed message only when the check fails, so error() is reached only on a
    // non-ok result.
    EXPECT_TRUE(aliases.ok()) << c.p.Text() << ": " << aliases.error().message();
  }
}

// The plan warns of a jail left with no address only when its
// configuration gave it an address and none was carried. An address
// parameter with no address in it (ip4.addr = "", or only commas) gives
// the jail none, so nothing was left behind; a vnet jail sets its own up.
TEST(Carry, NoAddressWarningOnlyForAnAddressLeftBehind) {
  // The last case uses "ip4", which is not an address parameter, so it counts as no address given.
  struct Case {
    std::vector<Param> params;
    bool warned;
  } cases[] = {
      {{}, false},
      {{{"ip4.addr", ""}}, false},
      {{{"ip6.addr", ""}}, false},
      {{{"ip4.addr", " , ,"}, {"ip6.addr", ","}}, false},
      {{{"ip4.addr", "192.0.2.10"}}, false},
      {{{"ip4.addr", "em0|192.0.2.10/24"}}, true},
      {{{"ip4.addr", ""}, {"ip6.addr", "em0|2001:db8::5/64"}}, true},
      {{{"ip4.addr", "em0|192.0.2.10/24"}, {"ip4.addr", "192.0.2.11"}}, false},
      {{{"ip4.addr", "em0|192.0.2.10/24"}, {"vnet", "new"}}, false},
      {{{"ip4", "em0|192.0.2.10/24"}}, false},
  };
  for (const Case& c : cases) {
    Plan plan;
    std::string trace;
    // trace records the parameters in order so a failure names the whole sequence.
    for (const Param& p : c.params) {
      Carry(plan, p);
      trace += p.Text() + "; ";
    }
    // Called once after all Carry calls, with the same parameter list, since the warning depends
    // on the configuration as a whole.
    WarnWhenNoAddressIsCarried(plan, c.params);
    // Exact equality means the warning appears at most once and nothing else is warned.
    EXPECT_EQ(plan.warnings, c.warned ? std::vector<std::string>{kNoAddressWarning} : std::vector<std::string>{})
        << trace;
  }
}

TEST(ArgvOf, PlainCommandsOnly) {
  EXPECT_EQ(ArgvOf("/bin/sh /etc/rc"), (std::vector<std::string>{"/bin/sh", "/etc/rc"}));
  // A tab and a UTF-8 no-break space both count as separators and are trimmed at the ends.
  EXPECT_EQ(ArgvOf("\t/usr/local/bin/run\u00a0a "), (std::vector<std::string>{"/usr/local/bin/run", "a"}));
  // Rejected inputs: empty or blank commands, a relative program path, quoting, variables, and
  // shell operators, escapes or glob characters.
  for (std::string_view bad : {"", "   ", "bin/sh", "./run", "/bin/echo 'x'", "/bin/echo \"x\"", "/bin/echo $HOME",
                               "/a;b", "/a & b", "/a | b", "/a < b", "/a > b", "/a `b`", "/a \\b", "/a *",
                               "/a ?", "/a (b)", "/a [b]", "/a {b}", "/a ~"}) {
    EXPECT_FALSE(ArgvOf(bad).has_value()) << bad;
  }
}

TEST(CarryHelpers, SplitListHasOptionAndPrivileges) {
  // Pieces are trimmed and empty ones dropped, so runs of commas and spaces vanish.
  EXPECT_EQ(SplitList(" a , ,b,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(HasOption("rw,ro", "ro"));
  EXPECT_TRUE(HasOption("ro", "ro"));
  // Options match whole comma-separated items without trimming, so "noro", "ro " and "rox" do not
  // count as "ro".
  EXPECT_FALSE(HasOption("rw,noro", "ro"));
  EXPECT_FALSE(HasOption("ro ,rw", "ro"));
  EXPECT_FALSE(HasOption("rox", "ro"));

  model::JailDefinition definition;
  EXPECT_TRUE(Privileges(definition).empty());
  definition.allow_mount_nullfs = true;
  definition.allow_raw_sockets = true;
  definition.allow_nfsd = true;
  // The order comes from Privileges itself, not from the order the fields were set: nullfs was set
  // first but is listed second.
  EXPECT_EQ(Privileges(definition),
            (std::vector<std::string>{"allow.raw_sockets", "allow.mount.nullfs", "allow.nfsd"}));
  // Lookups return a pointer to the matching JailDefinition member for the full parameter name, or
  // nullptr when the name is unknown or only a prefix.
  EXPECT_EQ(AllowParam("allow.mount.zfs"), &model::JailDefinition::allow_mount_zfs);
  EXPECT_EQ(AllowParam("allow.mount.nosuch"), nullptr);
  EXPECT_EQ(IntParam("children.max"), &model::JailDefinition::children_max);
  EXPECT_EQ(IntParam("children"), nullptr);
}

}  // namespace
}  // namespace tarnwick::importer
