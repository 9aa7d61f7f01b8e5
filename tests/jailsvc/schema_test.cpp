/*
 * Tests the jail service's published schemas and the decoding of tool arguments into a
 * model::JailDefinition. The schema tests compare written JSON text exactly, so key order and
 * description wording are pinned along with structure. The decoding tests check what is accepted:
 * persist forced on, keys outside the schema's properties still decoded, and 300 mounts taken. A
 * table of refusals is then matched by substrings of the error message.
 */
#include "jailsvc/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;
using ::testing::HasSubstr;
using testutil::Args;

// A list of `n` devfs mounts, each at a target of its own.
std::string mounts(size_t n) {
  // Builds the comma-joined body of a JSON array and leaves the brackets to the caller; mounts(2)
  // gives {"type":"devfs","target":"/m0"},{"type":"devfs","target":"/m1"}, with the comma placed
  // only before entries after the first.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"type":"devfs","target":"/m)") + std::to_string(i) + "\"}";
  }
  return out;
}

TEST(Schema, DefinitionSchemaNamesTheCommonKeys) {
  Value a = JailDefinitionSchema();
  Value b = JailDefinitionSchema();
  // Two separate builds write the same text, so the schema comes out the same on every call.
  EXPECT_EQ(base::json::Write(a), base::json::Write(b));
  // With no additionalProperties member the schema does not forbid extra keys, which fits the
  // decoder accepting secureLevel and osrelease below.
  EXPECT_EQ(a.Find("additionalProperties"), nullptr);
  EXPECT_EQ(base::json::Write(*a.Find("required")), R"(["name","root"])");
  const Value* props = a.Find("properties");
  ASSERT_NE(props, nullptr);
  std::vector<std::string> keys;
  // Only the key names are gathered here, and the matcher ignores their order; the exact Write
  // comparisons below are what pin member order.
  for (const auto& [k, v] : props->members()) keys.push_back(k);
  // Exactly these 17 properties, no more and no fewer.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("name", "root", "hostname", "ip4", "ip6", "vnet", "allowMlock",
                                                    "allowVmm", "allowSysvipc", "sysvshm", "sysvsem", "sysvmsg",
                                                    "enforceStatfs", "childrenMax", "mounts", "execStart",
                                                    "execStop"));
  // The description's escaped quotes must survive writing byte for byte.
  EXPECT_EQ(base::json::Write(*props->Find("ip4")),
            R"({"description":"IPv4 addresses, each \"addr\" or \"iface|addr\". Example: [\"em0|10.0.0.5\"].",)"
            R"("items":{"type":"string"},"type":"array"})");
  // Each mount item requires only type and target; source and readOnly may be left out, as devfs
  // entries do.
  EXPECT_EQ(base::json::Write(*props->Find("mounts")),
            R"({"description":"Extra mounts applied on start, removed on stop (e.g. a nullfs of shared host storage, )"
            R"(or devfs).","items":{"properties":{"readOnly":{"description":"Mount read-only (nullfs).","type":)"
            R"("boolean"},"source":{"description":"Host source path (nullfs); omit for devfs.","type":"string"},)"
            R"("target":{"description":"Absolute in-jail mountpoint, e.g. \"/usr/local/storage\".","type":"string"},)"
            R"("type":{"description":"Mount type.","enum":["nullfs","devfs"],"type":"string"}},)"
            R"("required":["type","target"],"type":"object"},"type":"array"})");
  EXPECT_EQ(base::json::Write(*props->Find("sysvshm")),
            R"({"description":"sysvshm mode.","enum":["inherit","new","disable"],"type":"string"})");
}

TEST(Schema, IDSchemaDescription) {
  Value s = IDSchema();
  EXPECT_EQ(s.Find("properties")->Find("id")->Find("description")->as_string(),
            "Jail name or jid \u2014 Copy the exact name (preferred) or jid from jail.list. Example: \"web01\".");
  EXPECT_EQ(base::json::Write(*s.Find("required")), R"(["id"])");
}

TEST(DefinitionFromArgs, DecodesEveryKeyForcesPersistAndValidates) {
  // persist is given as false here, yet the decoded definition below has it true.
  base::Result<model::JailDefinition> s =
      DefinitionFromArgs(Args(R"({"name":"web01","root":"/jails/web01","persist":false})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->persist);
  // Keys left out stay empty or unset rather than taking defaults.
  EXPECT_FALSE(s->hostname.size());
  EXPECT_FALSE(s->enforce_statfs.has_value());

  // allowRawSockets, secureLevel and osrelease are not among the schema's properties but still
  // decode.
  s = DefinitionFromArgs(
      Args(R"({"name":"web01","root":"/jails/web01","allowRawSockets":true,"secureLevel":3,"osrelease":"14"})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->allow_raw_sockets);
  EXPECT_EQ(s->secure_level, 3);

  // FreeBSD sets no limit on a jail's mounts, and neither do the tools.
  s = DefinitionFromArgs(Args(R"({"name":"web01","root":"/jails/web01","mounts":[)" + mounts(300) + "]}"));
  // All 300 entries survive, so the decoder applies no mount count cap.
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->mounts.size(), 300u);
}

// Each case must fail to decode. The cases cover a relative root, arguments that are not an
// object, enforceStatfs out of range or of the wrong type, names with a path part, a space or a
// newline, a mount target with .., an unlisted mount type, a relative execStart, an unknown
// sysvshm mode, and addresses joined by a comma in one entry.
TEST(DefinitionFromArgs, RefusalsBeforeAnyEffect) {
  struct Case {
    std::string args;
    std::string want;  // a part of the error
  } cases[] = {
      {R"({"name":"web01","root":"jails/web01"})", "root must be an absolute path"},
      {R"([])", "cannot"},
      {R"("text")", "cannot"},
      {R"({"name":"web01","root":"/j","enforceStatfs":3})", "enforceStatfs must be 0, 1 or 2"},
      {R"({"name":"../etc","root":"/j"})", "invalid name"},
      {R"({"name":"web 01","root":"/j"})", "invalid name"},
      {R"({"name":"web01\n","root":"/j"})", "invalid name"},
      {R"({"name":"web01","root":"/j","mounts":[{"type":"nullfs","source":"/srv","target":"/../../etc"}]})",
       "must not contain .."},
      {R"({"name":"web01","root":"/j","mounts":[{"type":"procfs","target":"/proc"}]})", "want nullfs or devfs"},
      {R"({"name":"web01","root":"/j","execStart":["sh","-c","x"]})", "must be an absolute path"},
      {R"({"name":"web01","root":"/j","sysvshm":"share"})", "want inherit|new|disable"},
      {R"({"name":"web01","root":"/j","enforceStatfs":"2"})", "cannot decode"},
      {R"({"name":"web01","root":"/j","ip4":["192.0.2.1,192.0.2.2"]})",
       R"(jailspec "web01": ip4 entry "192.0.2.1,192.0.2.2" holds a comma; give each address as an entry of its own)"},
      {R"({"name":"web01","root":"/j","ip6":["em0|2001:db8::1,2001:db8::2"]})", "ip6 entry"},
  };
  for (const Case& c : cases) {
    base::Result<model::JailDefinition> s = DefinitionFromArgs(Args(c.args));
    // ASSERT stops at the first case that wrongly succeeds, and the streamed arguments name that
    // case.
    ASSERT_FALSE(s.ok()) << c.args;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.args;
  }
}

}  // namespace
}  // namespace tarnwick::jailsvc
