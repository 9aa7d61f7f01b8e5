/*
 * Runs ExportJailConf over a table of jail.conf texts and compares the result with each fixture.
 * On success there is one line per jail, starting with name= and with the parameters joined by the
 * given separator. On failure the output is empty and the message names the file and line.
 * Defaults set outside any block and in the star block come before a jail's own settings, and a
 * jail named twice is merged into one. The last tests pass a custom separator and arbitrary bytes.
 */
#include "platform/sim/jailconf.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::sim {
namespace {

struct Fixture {
  const char* what;
  const char* conf;
  const char* out;  // with "|" as the separator; null when it fails
  // The expected error text when out is null; otherwise unused.
  const char* err;
};

// A parameter's place in the output is set by its first setting. In the defaults case web's path
// replaces /x but stays first, and in the repeated jail a=3 still prints before b=2. Values with
// spaces, or empty values, are printed in double quotes with inner quotes escaped.
const Fixture kFixtures[] = {
    {"empty file", "", "", nullptr},
    {"comments only", "# a\n// b\n/* c\n d */\n", "", nullptr},
    {"one jail",
     "web {\n  path = /jails/web;\n  host.hostname = web.local;\n  persist;\n}\n",
     "name=web|path=/jails/web|host.hostname=web.local|persist\n", nullptr},
    {"defaults outside, then star, then the jail, in place",
     "path = /x;\nexec.clean;\n* { path = \"/jails/$name\"; mount.devfs; }\n"
     "web { host.hostname = \"$name.example\"; path = /srv/web; }\ndb { }\n",
     "name=web|path=/srv/web|exec.clean|mount.devfs|host.hostname=web.example\n"
     "name=db|path=/jails/db|exec.clean|mount.devfs\n",
     nullptr},
    {"lists, appends and quoting",
     "web {\n ip4.addr = 192.0.2.1, \"192.0.2.2\";\n ip4.addr += 192.0.2.3;\n"
     " exec.start = \"/bin/sh /etc/rc\";\n exec.stop = '/bin/sh \"$x\"';\n"
     " host.hostname = \"\";\n}\n",
     "name=web|ip4.addr=192.0.2.1,192.0.2.2,192.0.2.3|exec.start=\"/bin/sh /etc/rc\"|"
     "exec.stop=\"/bin/sh \\\"$x\\\"\"|host.hostname=\"\"\n",
     nullptr},
    {"no forms override and print as no forms",
     "* { persist; allow.mount; }\nweb { nopersist; allow.nomount; allow.raw_sockets; }\n",
     "name=web|nopersist|allow.nomount|allow.raw_sockets\n", nullptr},
    {"variables, braces, adjacency and escapes",
     "$base = /jails;\nweb { $dom = example.org; path = ${base}/$name;"
     " host.hostname = \"$name.${dom}\"; exec.start = \"echo \\$HOME\"; }\n",
     "name=web|path=/jails/web|host.hostname=web.example.org|exec.start=\"echo $HOME\"\n",
     nullptr},
    {"a name given inside the block is the block's", "web { name = other; }\n", "name=web\n",
     nullptr},
    {"a jail named twice is one jail", "web { a = 1; }\ndb { }\nweb { b = 2; a = 3; }\n",
     "name=web|a=3|b=2\nname=db\n", nullptr},
    {"only the star block: no jail", "* { persist; }\n", "", nullptr},
    {"missing semicolon", "web {\n  path = /x\n}\n", nullptr,
     "jail: /etc/jail.conf line 3: syntax error\n"},
    {"unterminated string", "web {\n  path = \"/x;\n}\n", nullptr,
     "jail: /etc/jail.conf line 4: syntax error\n"},
    {"unterminated comment", "/* open\n\n", nullptr, "jail: /etc/jail.conf line 1: syntax error\n"},
    {"unclosed block", "web {\n persist;\n", nullptr, "jail: /etc/jail.conf line 3: syntax error\n"},
    {"stray brace", "}\n", nullptr, "jail: /etc/jail.conf line 1: syntax error\n"},
    {"assignment without value", "web { path = ; }\n", nullptr,
     "jail: /etc/jail.conf line 1: syntax error\n"},
    {"unknown variable", "web {\n path = /jails/$nope;\n}\n", nullptr,
     "jail: /etc/jail.conf line 2: web: unknown variable \"nope\"\n"},
    {"variable loop", "web { a = $b; b = $a; }\n", nullptr,
     "jail: /etc/jail.conf line 1: web: variable loop at \"a\"\n"},
};

TEST(JailConfTest, ExportsEachFixtureAsJailDoes) {
  for (const Fixture& f : kFixtures) {
    // The file path is used only in error messages, so every error fixture expects /etc/jail.conf.
    JailConfExport ex = ExportJailConf(f.conf, "/etc/jail.conf", "|");
    // A successful parse must leave err empty, and a failed one must leave out empty, so no
    // partial output is produced.
    if (f.out) {
      EXPECT_TRUE(ex.ok) << f.what << ": " << ex.err;
      EXPECT_EQ(ex.out, f.out) << f.what;
      EXPECT_EQ(ex.err, "") << f.what;
    } else {
      EXPECT_FALSE(ex.ok) << f.what;
      EXPECT_EQ(ex.err, f.err) << f.what;
      EXPECT_EQ(ex.out, "") << f.what;
    }
  }
}

TEST(JailConfTest, SeparatorIsUsedAsGiven) {
  // The 0x1f byte appears between fields exactly as passed, and each jail line still ends in a
  // newline.
  JailConfExport ex = ExportJailConf("web { path = /j/web; persist; }", "f", "\x1f");
  ASSERT_TRUE(ex.ok);
  EXPECT_EQ(ex.out, "name=web\x1fpath=/j/web\x1fpersist\n");
}

TEST(JailConfTest, ArbitraryBytesNeverCrash) {
  std::string text;
  // Multiplying by 7919 fills 4096 bytes that cover every byte value. Each cut at a multiple of 97
  // is parsed through to the end, and the results are ignored because only a crash would fail the
  // test.
  for (int i = 0; i < 4096; ++i) text += static_cast<char>((i * 7919) % 256);
  for (size_t cut = 0; cut < text.size(); cut += 97) {
    (void)ExportJailConf(std::string_view(text).substr(cut), "f", "|");
  }
  (void)ExportJailConf("web { a = \"${\"; }", "f", "|");
  (void)ExportJailConf("web { a = $", "f", "|");
  (void)ExportJailConf("web { a = '", "f", "|");
}

}  // namespace
}  // namespace tarnwick::platform::sim
