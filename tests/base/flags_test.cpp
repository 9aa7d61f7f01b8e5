/*
 * Tests the flag set. Each case builds a fresh set through parse, with a string -config and a
 * boolean -version, then checks the bound variables, the leftover arguments and the outcome.
 * Parsing stops at the first non-flag argument, a lone dash or a double dash. An error gives exit
 * code 2 and its message followed by the full usage; help gives 0 and the usage alone.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

using Outcome = FlagParseResult::Outcome;

// The exact usage text for the two flags that parse registers. Error and help outputs embed it
// verbatim.
const char kUsage[] =
    "Usage of tarnwick-jail:\n"
    "  -config string\n"
    "    \tpath to JSON config\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct Parsed {
  FlagParseResult result;
  std::string config;
  bool version = false;
  std::vector<std::string> rest;
};

// Variables are bound before Parse, so an unset flag keeps its registered default. Args is read
// after Parse to get the unparsed remainder.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("tarnwick-jail");
  flags.StringVar(&p.config, "config", "", "path to JSON config");
  flags.BoolVar(&p.version, "version", false, "print the version and exit");
  p.result = flags.Parse(args);
  p.rest = flags.Args();
  return p;
}

TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, {}},
      {{"-config", "/etc/t.json"}, "/etc/t.json", false, {}},
      {{"--config=/etc/t.json", "-version"}, "/etc/t.json", true, {}},
      {{"-config="}, "", false, {}},
      {{"-config", "-version"}, "-version", false, {}},  // a value may look like a flag
      {{"--version=false"}, "", false, {}},
      {{"-version=T", "extra", "-config", "x"}, "", true, {"extra", "-config", "x"}},
      {{"-version", "--", "-config", "x"}, "", true, {"-config", "x"}},
      {{"-", "-version"}, "", false, {"-", "-version"}},
      {{"-config=a=b"}, "a=b", false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kOk) << p.result.output;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
  // A boolean takes a value only through "=". The false cases set the flag first, so the reset is
  // visible.
  for (const char* v : {"1", "t", "TRUE", "true", "True"}) EXPECT_TRUE(parse({std::string("-version=") + v}).version);
  for (const char* v : {"0", "f", "F", "FALSE", "False"}) {
    EXPECT_FALSE(parse({"-version", std::string("-version=") + v}).version);
  }
}

TEST(Flags, ErrorsCarryTheUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kError);
    EXPECT_EQ(p.result.exit_code, 2);
    EXPECT_EQ(p.result.output, c.message + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageAndStatus0) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    // Help is reported even though -undefined follows it, and the output carries no error for that
    // later flag.
    Parsed p = parse({"-config", "x", h, "-undefined"});
    EXPECT_EQ(p.result.outcome, Outcome::kHelp);
    EXPECT_EQ(p.result.exit_code, 0);
    EXPECT_EQ(p.result.output, kUsage);
  }
}

TEST(Flags, UsageShowsDefaults) {
  std::string s;
  bool b = false, v = false;
  FlagSet flags("prog");
  // Registering a flag stores its default at once. Usage sorts flags by name and puts a boolean's
  // description on the same line after a tab. It indents each continuation line and shows a
  // default only when it is not the zero value, so -q shows none.
  flags.StringVar(&s, "listen", "127.0.0.1:9742", "listen address\non two lines");
  flags.BoolVar(&b, "v", true, "verbose");
  flags.BoolVar(&v, "q", false, "quiet");
  EXPECT_EQ(s, "127.0.0.1:9742");
  EXPECT_TRUE(b);
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -listen string\n"
            "    \tlisten address\n"
            "    \ton two lines (default \"127.0.0.1:9742\")\n"
            "  -q\tquiet\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace tarnwick::base
