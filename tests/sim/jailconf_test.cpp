/*
 * Checks ExportJailConf, which parses jail.conf text and prints one line per jail with its
 * resolved parameters joined by a caller's separator. Warnings and errors are gathered as text
 * apart from that output. A table of fixtures pins the output and error text for lexing, quoting,
 * parameter merging, variables and syntax errors. Further tests cover the separator, includes read
 * through an injected loader, and inputs that must not crash the parser. Each call returns a
 * JailConfExport whose ok, out and err are compared together.
 */
#include "sim/jailconf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace tarnwick::sim {
namespace {

// A configuration and what `jail -f /etc/jail.conf -e '|'` prints for it on
// FreeBSD 14: standard output (null when the export fails, status 1) and
// standard error (warnings, or the error).
struct Fixture {
  const char* what;
  const char* conf;
  const char* out;
  // Compared exactly even on success, so warnings such as an unknown variable must match byte for
  // byte.
  const char* err;
};

// Worked case: in "top-level before a jail, lists" the top-level path "/j/$name" is expanded for
// web to /j/web and printed after name=. The two ip4.addr items are joined by a comma with no
// space.
const Fixture kFixtures[] = {
    // Lines, fields and values.
    {"empty file", "", "", ""},
    {"comments only", "# a\n// b\n/* c\n d */\n;\n", "", ""},
    {"top-level parameters alone print nothing", "persist;\npath = /x;\n", "", ""},
    {"top-level before a jail, lists",
     "path = \"/j/$name\"; web { persist; ip4.addr = 10.0.0.1, 10.0.0.2; }",
     "name=web|path=/j/web|persist|ip4.addr=10.0.0.1,10.0.0.2\n", ""},
    {"append", "a { x = 1; x += 2; }", "name=a|x=1,2\n", ""},
    {"append to nothing", "a { x += 1; }", "name=a|x=1\n", ""},
    {"a later value replaces in place, a flag replaces a value",
     "a { x = 1; y = 2; x = 3; y; }", "name=a|x=3|y\n", ""},
    {"value without =", "a { path /srv/a; }", "name=a|path=/srv/a\n", ""},
    {"duplicate block names are two jails", "a { x = 1; } a { x = 2; }",
     "name=a|x=1\nname=a|x=2\n", ""},
    {"unknown parameters and values are printed as written",
     "a { foo.bar = maybe; ip4.addr = \"em0|10.0.0.1/24\"; persist = yes; }",
     "name=a|foo.bar=maybe|ip4.addr=em0|10.0.0.1/24|persist=yes\n", ""},
    {"jid is never printed", "a { jid = 5; path = /a; }", "name=a|path=/a\n", ""},
    {"variables are never printed", "a { $v = 1; x = $v; }", "name=a|x=1\n", ""},
    {"no forms are one parameter under the last name written",
     "\"my jail\" { allow.mount; allow.nomount; persist = false; nopersist; }",
     "name=\"my jail\"|allow.nomount|nopersist\n", ""},

    // Quoting of the output.
    {"quoting",
     "a { e = \"it's\"; f = \"\"; g = a\\,b; h = 'say \"hi\"'; i = \"a b\"; j = \"it's \\\"x\\\"\";"
     " k = \"C:\\\\d\"; l = \"tab\\there\"; m = \"x;y=$\"; }",
     "name=a|e=\"it's\"|f=\"\"|g=a,b|h='say \"hi\"'|i=\"a b\"|j=\"it's \\\"x\\\"\"|k=C:\\\\d|"
     "l=\"tab\there\"|m=x;y=$\n",
     ""},
    {"each element quoted on its own", "a { exec.start = \"/bin/sh /etc/rc\", x; }",
     "name=a|exec.start=\"/bin/sh /etc/rc\",x\n", ""},
    {"a newline does not cause quoting", "a { x = \"1\\n2\"; }", "name=a|x=1\n2\n", ""},

    // Lexical rules.
    {"adjacent pieces are one word", "a { x = \"a\"'b'c; y = 10.0.0.1/24; }",
     "name=a|x=abc|y=10.0.0.1/24\n", ""},
    {"escapes", "a { x = \\x41\\102\\q; y = 'a\\tb'; z = long\\\nword; }",
     "name=a|x=ABq|y=\"a\tb\"|z=longword\n", ""},
    {"a comment inside an unquoted word", "a { path = /a//b;\n x = 1; }",
     nullptr, "jail: /etc/jail.conf line 2: x: syntax error\n"},
    {"a dollar before no name is literal", "a { x = 5$; y = \"$ 1\"; }",
     "name=a|x=5$|y=\"$ 1\"\n", ""},
    {"single quotes do not substitute", "a { x = '$name'; }", "name=a|x=$name\n", ""},

    // How top-level parameters, wildcards and a block combine.
    {"a wildcard block before the jail", "* { exec.clean; } a { }", "name=a|exec.clean\n", ""},
    {"top level before and after a block (14: applied before the jail's own)",
     "exec.clean;\na { path = \"/x\"; }\npath = \"/y\";\n", "name=a|exec.clean|path=/x\n", ""},
    {"top level only after a block applies after the jail's own",
     "a { path = \"/x\"; }\npath = \"/y\";\n", "name=a|path=/y\n", ""},
    {"wildcard after the jail overrides, first position kept",
     "a { x = 1; y = 2; }\n* { x = 3; }\n", "name=a|x=3|y=2\n", ""},
    {"top level, star, then the jail",
     "path = /x;\nexec.clean;\n* { path = \"/jails/$name\"; mount.devfs; }\n"
     "web { host.hostname = \"$name.example\"; path = /srv/web; }\ndb { }\n",
     "name=web|path=/srv/web|exec.clean|mount.devfs|host.hostname=web.example\n"
     "name=db|path=/jails/db|exec.clean|mount.devfs\n",
     ""},
    {"wildcards match whole components",
     "foo.* { x = 1; } *.bar { y = 2; } web* { } foo { } foo.a { } foo.a.b { } z.bar { }",
     "name=web*\nname=foo\nname=foo.a|x=1\nname=foo.a.b|x=1\nname=z.bar|y=2\n", ""},
    {"nested blocks do not inherit", "a { x = 1; b { path = \"/x\"; } y = 2; }",
     "name=a|x=1|y=2\nname=a.b|path=/x\n", ""},

    // Numeric block names set the jail id.
    {"numeric block", "7 { path = \"/j\"; }", "path=/j\n", ""},
    {"empty numeric block", "7 { }", "\n", ""},
    {"numeric block with a name", "007 { name = web; }", "name=web\n", ""},
    {"negative numeric block", "-3 { x = 1; }", "x=1\n", ""},
    {"zero is a name", "0 { }", "name=0\n", ""},

    // Variables.
    {"variables defined later, at top level or in a wildcard",
     "a { path = \"$root/$name\"; host.hostname = ${dom}; }\n* { $dom = example.org; }\n"
     "$root = /jails;\n",
     "name=a|path=/jails/a|host.hostname=example.org\n", ""},
    {"a parameter used as a variable", "a { ip4.addr = 10.0.0.1; x = \"ip=${ip4.addr}\"; }",
     "name=a|ip4.addr=10.0.0.1|x=ip=10.0.0.1\n", ""},
    {"unknown variable: warning, line printed", "web {\n path = \"/j/$root\";\n}\n",
     "name=web|path=/j/\n", "jail: web: path: variable \"root\" not found\n"},
    {"an array variable as a whole value", "$a = 10.0.0.1, \"x y\"; w { ip4.addr = $a; }",
     "name=w|ip4.addr=10.0.0.1,\"x y\"\n", ""},
    {"an array variable inline", "$a = 1, 2; w { x = \"v$a\"; }", "name=w|x=v\n",
     "jail: w: x: array cannot be substituted inline\n"},
    {"a variable loop", "a { x = $y; y = $x; }", "name=a|x=\"\"|y=\"\"\n",
     "jail: a: x: variable loop\n"},
    {"redefining the name", "a { name = b; x = 1; }", "name=a|x=1\n",
     "jail: a: cannot redefine parameter \"name\".\n"},
    {"a variable named like a parameter", "a { $path = 1; path = /p; }", "name=a|path=/p\n",
     "jail: a: variable \"$path\" cannot have the same name as a parameter.\n"},

    // Syntax errors: nothing printed, status 1.
    {"missing semicolon", "web {\n  path = /x\n}\n", nullptr,
     "jail: /etc/jail.conf line 3: }: syntax error\n"},
    {"unterminated string", "web {\n  path = \"/x;\n}\n", nullptr,
     "jail: /etc/jail.conf line 2: unterminated string\n"},
    {"unterminated comment", "a { }\n/* open\n\n", nullptr,
     "jail: /etc/jail.conf line 2: unterminated comment\n"},
    {"unterminated variable", "a {\n x = ${abc\n; }", nullptr,
     "jail: /etc/jail.conf line 2: unterminated variable\n"},
    {"file ends in a block", "web {\n persist;\n", nullptr, "jail: /etc/jail.conf: unexpected EOF\n"},
    {"file ends in a statement", "web { x = 1", nullptr, "jail: /etc/jail.conf: unexpected EOF\n"},
    {"stray brace", "}\n", nullptr, "jail: /etc/jail.conf line 1: }: syntax error\n"},
    {"assignment without value", "web { path = ; }\n", nullptr,
     "jail: /etc/jail.conf line 1: ;: syntax error\n"},
    {"a character no token starts with", "a { x = \x01; }", nullptr,
     "jail: /etc/jail.conf line 1: \x01: syntax error\n"},
};

// f.what tags each failure so a mismatch names its fixture, and a null out is compared as the
// empty string.
TEST(JailConfTest, ExportsEachFixtureAsJailDoes) {
  for (const Fixture& f : kFixtures) {
    JailConfExport ex = ExportJailConf(f.conf, "/etc/jail.conf", "|");
    EXPECT_EQ(ex.ok, f.out != nullptr) << f.what;
    EXPECT_EQ(ex.out, f.out ? f.out : "") << f.what;
    EXPECT_EQ(ex.err, f.err) << f.what;
  }
}

TEST(JailConfTest, SeparatorIsUsedVerbatim) {
  // The separators are a control byte, a literal backslash followed by t, nothing, and a comma
  // with a space. Each must appear unchanged, so the empty one gives name=webpath=/j/webpersist.
  for (std::string sep : {std::string("\x1f"), std::string("\\t"), std::string(), std::string(", ")}) {
    JailConfExport ex = ExportJailConf("web { path = /j/web; persist; }", "f", sep);
    ASSERT_TRUE(ex.ok);
    // The line ends with a newline whatever the separator.
    EXPECT_EQ(ex.out, "name=web" + sep + "path=/j/web" + sep + "persist\n");
  }
}

// Includes read through a loader over a map of files.
TEST(JailConfTest, IncludesAreReadInPlace) {
  std::map<std::string, std::string> files = {
      {"/etc/jail.conf.d/a.conf", "a { x = 1; }\n"},
      {"/etc/jail.conf.d/b.conf", "persist;\nb { }\n"},
      {"/etc/loop.conf", ".include \"/etc/loop.conf\";\n"},
  };
  std::vector<std::string> asked;
  // The loader records each pattern it is asked for. The jail.conf.d glob returns both files in
  // map order, a then b, and the /etc/none glob matches nothing without error. Any other pattern
  // is an exact lookup that fails with ENOENT.
  IncludeLoader loader = [&](const std::string& pattern) -> base::Result<std::vector<IncludedFile>> {
    asked.push_back(pattern);
    std::vector<IncludedFile> out;
    if (pattern == "/etc/jail.conf.d/*.conf") {
      for (const auto& [p, t] : files) {
        if (p.starts_with("/etc/jail.conf.d/")) out.push_back({p, t});
      }
      return out;
    }
    if (pattern == "/etc/none/*.conf") return out;
    auto it = files.find(pattern);
    if (it == files.end()) return base::Error::FromErrno(ENOENT);
    out.push_back({it->first, it->second});
    return out;
  };
  JailConfExport ex = ExportJailConf(
      "exec.clean;\n.include \"jail.conf.d/*.conf\", \"/etc/none/*.conf\";\nc { }\n", "/etc/jail.conf", "|",
      loader);
  EXPECT_TRUE(ex.ok) << ex.err;
  // The top-level statements of every file are one block, placed at the first.
  EXPECT_EQ(ex.out, "name=a|exec.clean|persist|x=1\nname=b|exec.clean|persist\nname=c|exec.clean|persist\n");
  // Only two patterns reach the loader, so an include that matches no file is not an error.
  EXPECT_EQ(asked, (std::vector<std::string>{"/etc/jail.conf.d/*.conf", "/etc/none/*.conf"}));

  // Each bad case fails at a different stage. The first fails the file lookup, reported under its
  // resolved /etc path. The second puts a variable in the filename, and the third is the
  // self-including loop.conf hitting the depth limit. The last has a stray brace after an include,
  // and its line number counts lines of the including file.
  struct Bad {
    const char* conf;
    const char* err;
  } bad[] = {
      {".include \"missing.conf\";", "jail: /etc/missing.conf: No such file or directory\n"},
      {"\n.include \"$x.conf\";", "jail: /etc/jail.conf line 2: variables not permitted in '.include' filename\n"},
      {".include \"/etc/loop.conf\";", "jail: maximum include depth exceeded\n"},
      {".include \"jail.conf.d/b.conf\";\n}", "jail: /etc/jail.conf line 2: }: syntax error\n"},
  };
  for (const Bad& b : bad) {
    ex = ExportJailConf(b.conf, "/etc/jail.conf", "|", loader);
    EXPECT_FALSE(ex.ok) << b.conf;
    // A failure discards anything parsed before it, so out stays empty.
    EXPECT_EQ(ex.out, "") << b.conf;
    EXPECT_EQ(ex.err, b.err) << b.conf;
  }
}

// Only the absence of a crash or hang is checked; every result is discarded.
TEST(JailConfTest, ArbitraryBytesNeverCrash) {
  std::string text;
  // A fixed 4096-byte sequence derived from i, so every run feeds the same input.
  for (int i = 0; i < 4096; ++i) text += static_cast<char>((i * 7919) % 256);
  // Suffixes start every 97 bytes, at 0, 97 and so on up to 4074, giving 43 inputs that each begin
  // part way into the sequence.
  for (size_t cut = 0; cut < text.size(); cut += 97) {
    (void)ExportJailConf(std::string_view(text).substr(cut), "f", "|");
  }
  // Hand-picked inputs end inside a variable, a quote, nested blocks or an escape. Two more add an
  // empty ${} and a variable loop built from repeated substitution.
  for (const char* s : {"web { a = \"${\"; }", "web { a = $", "web { a = '", "a { b { c {", "\\",
                        "a { x = \\", "$", "${}", "a { x = $a$a$a$a; $a = $x; }"}) {
    (void)ExportJailConf(s, "f", "|");
  }
}

}  // namespace
}  // namespace tarnwick::sim
