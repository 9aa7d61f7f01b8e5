#include "inventory/definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/jailconf.h"

namespace tarnwick::inventory {
namespace {

// "|" in a fixture stands for the separator byte jail(8) is given.
std::string sep(std::string s) {
  for (char& c : s) {
    if (c == '|') c = kExportSeparator;
  }
  return s;
}

struct Want {
  std::string name, path, hostname;
};

struct Case {
  const char* what;
  const char* output;     // what `jail -f FILE -e SEP` printed
  std::vector<Want> want;
  const char* error;      // set when the whole export fails
};

const char* const kFile = "/etc/jail.conf.d/web.conf";

// Each output is what the simulated host's jail(8) prints (FreeBSD's
// quoting: a value quoted only when empty or holding blanks or quotes, in
// single quotes when it holds a double quote and no single one), written
// after the jail.conf fragment that produces it.
const Case kCases[] = {
    // web { path = /jails/web; host.hostname = web.local; }
    {"the three fields", "name=web|path=/jails/web|host.hostname=web.local\n",
     {{"web", "/jails/web", "web.local"}}, nullptr},
    // web { path = "/jails/my web"; host.hostname = 'say "hi"'; }
    {"double and single quotes lose one pair", "name=web|path=\"/jails/my web\"|host.hostname='say \"hi\"'\n",
     {{"web", "/jails/my web", "say \"hi\""}}, nullptr},
    {"mismatched quotes stay", "name=web|path=\"/jails/web'|host.hostname='h\"\n",
     {{"web", "\"/jails/web'", "'h\""}}, nullptr},
    {"one lone quote is not a pair", "name=\"\n", {{"\"", "", ""}}, nullptr},
    {"a value quoted twice keeps its inner pair", "name=\"\"web\"\"\n", {{"\"web\"", "", ""}}, nullptr},
    // web { exec.stop = "it's \"x\""; }: escapes are left as printed.
    {"nothing inside is unescaped", "name=web|path=\"C:\\\\d\"|exec.stop=\"it's \\\"x\\\"\"\n",
     {{"web", "C:\\\\d", ""}}, nullptr},
    // web { persist; exec.start = "/bin/sh /etc/rc"; allow.nomount; ... }
    {"bare flags and other keys are ignored",
     "name=web|persist|exec.start=\"/bin/sh /etc/rc\"|path=/j/web|allow.nomount|ip4.addr=10.0.0.1,10.0.0.2|"
     "host.hostname=w\n",
     {{"web", "/j/web", "w"}}, nullptr},
    {"the value keeps every later =", "name=web|path=/j/a=b|host.hostname==x\n", {{"web", "/j/a=b", "=x"}},
     nullptr},
    {"a later repeat wins", "name=web|path=/a|path=/b|name=web2\n", {{"web2", "/b", ""}}, nullptr},
    {"fields are trimmed, Unicode spaces too", " name=web\t|\xC2\xA0path=/j/web \r\n", {{"web", "/j/web", ""}},
     nullptr},
    {"the value is not trimmed again", "name=web|path= /j/web\n", {{"web", " /j/web", ""}}, nullptr},
    {"blank lines are skipped, jails keep their order", "name=a|path=/j/a\n \t\r\n\nname=b|path=/j/b\n",
     {{"a", "/j/a", ""}, {"b", "/j/b", ""}}, nullptr},
    {"a jail named twice is two records", "name=web|path=/a\nname=web|path=/b\n",
     {{"web", "/a", ""}, {"web", "/b", ""}}, nullptr},
    {"no final line feed", "name=web", {{"web", "", ""}}, nullptr},
    {"empty output", "", {}, nullptr},
    {"only blank lines", "\n \n\r\n", {}, nullptr},
    // web { name = ""; } cannot happen, but a quoted empty name reads as none.
    {"an empty quoted name", "name=\"\"|path=/j\n", {}, "/etc/jail.conf.d/web.conf defines a jail with no name"},
    // 7 { path = /j; }: a numeric block name sets the jid, which is never printed.
    {"a numeric block prints no name, and the file fails",
     "name=web|path=/j/web\npath=/j\nname=db\n", {}, "/etc/jail.conf.d/web.conf defines a jail with no name"},
    {"a blank before = makes another key", "name =web|path=/j\n", {},
     "/etc/jail.conf.d/web.conf defines a jail with no name"},
    {"keys are case-sensitive", "Name=web|PATH=/j\n", {}, "/etc/jail.conf.d/web.conf defines a jail with no name"},
    {"a bare name flag carries no name", "name|path=/j\n", {},
     "/etc/jail.conf.d/web.conf defines a jail with no name"},
};

TEST(ParseJailConfExport, FieldRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    base::Result<std::vector<Definition>> got = ParseJailConfExport(sep(c.output), "jailconf", kFile);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Definition& d = (*got)[i];
      EXPECT_EQ(d.name, c.want[i].name) << "record " << i;
      EXPECT_EQ(d.path, c.want[i].path) << "record " << i;
      EXPECT_EQ(d.hostname, c.want[i].hostname) << "record " << i;
      EXPECT_EQ(d.origin, "jailconf");
      EXPECT_EQ(d.source, kFile);
    }
  }
}

TEST(ParseJailConfExport, OriginAndSourceAreThoseGiven) {
  auto got = ParseJailConfExport(sep("name=web|path=/j\n"), "agent", "somewhere");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Definition{"web", "agent", "/j", "", "somewhere"}));
}

// The simulated host's own jail(8) output for whole configuration files.
TEST(ParseJailConfExport, ReadsTheSimulatedExport) {
  struct Conf {
    const char* what;
    const char* text;
    std::vector<Want> want;
  };
  const Conf confs[] = {
      {"defaults, variables and quoted values",
       "path = \"/jails/$name\";\nexec.start = \"/bin/sh /etc/rc\";\npersist;\n"
       "web { host.hostname = \"$name.example.org\"; ip4.addr = 10.0.0.1, 10.0.0.2; }\n"
       "db { path = \"/srv/my db\"; host.hostname = \"db host\"; }\n",
       {{"web", "/jails/web", "web.example.org"}, {"db", "/srv/my db", "db host"}}},
      {"a wildcard block is not a jail", "* { path = /jails/$name; }\nweb { }\n", {{"web", "/jails/web", ""}}},
      {"no jail at all", "# nothing here\n", {}},
  };
  for (const Conf& c : confs) {
    SCOPED_TRACE(c.what);
    sim::JailConfExport ex =
        sim::ExportJailConf(c.text, "/etc/jail.conf", std::string(1, kExportSeparator));
    ASSERT_TRUE(ex.ok) << ex.err;
    auto got = ParseJailConfExport(ex.out, "jailconf", "/etc/jail.conf");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size()) << ex.out;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].name, c.want[i].name);
      EXPECT_EQ((*got)[i].path, c.want[i].path);
      EXPECT_EQ((*got)[i].hostname, c.want[i].hostname);
    }
  }
}

}  // namespace
}  // namespace tarnwick::inventory
