/*
 * Tests the read-only jail tools and their registration. JailListHandler and JailGetHandler run
 * over a FakeKernel and JailDefinitionHandler over a FakeStore. Further tests cover RegisterTools'
 * tool names, schemas and description sizes, the data directory from JailDataDir and
 * JudgeJailDataDir, and ResourcesFrom's report. Tests change the fakes' public fields (jails,
 * definitions, list_error, get_error) between calls on one handler, which shows that handlers read
 * the fakes at each call. Log output is captured by swapping the log sink and restoring the
 * previous one.
 */
#include "jailsvc/read_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "jailsvc/fakes.h"
#include "jailsvc/register.h"
#include "jailsvc/resources.h"
#include "jailsvc/schema.h"
#include "testutil/host_files.h"
#include "testutil/sim_env.h"
#include "testutil/temp_dir.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;
using testutil::FakeKernel;
using testutil::FakeStore;
using testutil::RunningJail;
using ::testing::HasSubstr;

// A fresh runtime, kernel and store for each test, so changes to the fakes do not leak between
// tests.
struct ReadTools : ::testing::Test {
  std::shared_ptr<agentsvc::Runtime> rt = testutil::TestRuntime();
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

TEST_F(ReadTools, ListAnswersAnEnvelopeWhateverTheArguments) {
  testutil::TextTool list = JailListHandler(kernel, *rt);
  // Even non-object JSON gives a zero-count envelope, so the list tool never fails on its
  // arguments.
  for (const char* args : {"{}", R"({"x":1})", R"("text")", "[]"}) {
    base::Result<Value> empty = list(args);
    ASSERT_TRUE(empty.ok()) << args;
    EXPECT_EQ(empty->Find("count")->as_double(), 0) << args;
    EXPECT_EQ(base::json::Write(*empty->Find("items")), "[]") << args;
  }
  // Jails added after the handler was made still appear, so the kernel is queried on each call.
  kernel->jails = {RunningJail("web01", 3), RunningJail("db", 5)};
  base::Result<Value> two = list("{}");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->Find("kind")->as_string(), "jail");
  EXPECT_EQ(two->Find("count")->as_double(), 2);
  const auto& items = two->Find("items")->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Find("name")->as_string(), "web01");
  EXPECT_EQ(items[1].Find("jailId")->as_double(), 5);
  for (const Value& item : items) {
    // Host fields and the agent id below come from TestRuntime's identity, not from the kernel's
    // jails.
    EXPECT_EQ(item.Find("hostId")->as_string(), "h1");
    EXPECT_EQ(item.Find("host")->as_string(), "jailhost");
  }
  EXPECT_EQ(two->Find("agent")->Find("agentId")->as_string(), "h1/jail/i1");

  // A listing failure is passed up with the kernel's text unchanged and no envelope.
  kernel->list_error = base::Error::New("jail_get: broken");
  base::Result<Value> failed = list("{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "jail_get: broken");
}

TEST_F(ReadTools, GetByNameOrJailID) {
  kernel->jails = {RunningJail("web01", 3)};
  testutil::TextTool get = JailGetHandler(kernel, *rt);
  // The id matches a jail's name or its jail id as text; an upper-case "ID" key is accepted too.
  for (const char* args : {R"({"id":"web01"})", R"({"id":"3"})", R"({"ID":"web01"})"}) {
    base::Result<Value> got = get(args);
    ASSERT_TRUE(got.ok()) << args << ": " << got.error().message();
    EXPECT_EQ(got->Find("count")->as_double(), 1);
    // A get answers count 1 with items as a single object, not an array.
    ASSERT_TRUE(got->Find("items")->is_object()) << args;
    EXPECT_EQ(got->Find("items")->Find("name")->as_string(), "web01");
    EXPECT_EQ(got->Find("items")->Find("hostId")->as_string(), "h1");
  }
  // An empty id counts as missing, and a numeric id fails to decode rather than matching jail id
  // 7.
  struct Case {
    const char* args;
    const char* want;
  } failures[] = {
      {R"({"id":"db"})", R"(jail "db" not found)"},
      {"{}", "id required"},
      {R"({"id":""})", "id required"},
      {R"({"id":7})", "cannot decode"},
  };
  for (const Case& c : failures) {
    base::Result<Value> got = get(c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.args;
  }
}

TEST_F(ReadTools, Definition) {
  model::JailDefinition definition;
  definition.name = "web01";
  definition.root = "/jails/web01";
  definition.persist = true;
  store->definitions["web01"] = definition;
  testutil::TextTool def = JailDefinitionHandler(store, *rt);
  base::Result<Value> got = def(R"({"id":"web01"})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The written definition holds name, root and persist, in that order.
  EXPECT_EQ(base::json::Write(*got->Find("definition")), R"({"name":"web01","root":"/jails/web01","persist":true})");
  EXPECT_NE(got->Find("agent"), nullptr);

  base::Result<Value> missing = def(R"({"id":"db"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), R"(jail "db" is not defined here)");
  // A copy under another name defines no jail of that name.
  store->definitions["web01-old"] = definition;
  EXPECT_EQ(def(R"({"id":"web01-old"})").error().message(), R"(jail "web01-old" is not defined here)");
  // A name no file can carry is the store's refusal, in its words.
  struct Case {
    std::string args, want;
  } refused[] = {
      {R"({"id":"../x"})",
       R"(jail "../x": the definition store is unreadable: jail spec store: invalid jail name "../x")"},
      {R"({"id":"a\\b"})",
       R"(jail "a\\b": the definition store is unreadable: jail spec store: invalid jail name "a\\b")"},
      {R"({"id":".."})", R"(jail "..": the definition store is unreadable: jail spec store: invalid jail name "..")"},
  };
  // Every store refusal is wrapped as jail "ID": the definition store is unreadable:, followed by
  // the store's own text.
  for (const Case& c : refused) EXPECT_EQ(def(c.args).error().message(), c.want) << c.args;

  // A store read error reaches the caller wrapped the same way as a refused name.
  store->get_error = base::Error::New("jail spec store: web01.json: unexpected end of JSON input");
  base::Result<Value> broken = def(R"({"id":"web01"})");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(
      broken.error().message(),
      R"(jail "web01": the definition store is unreadable: jail spec store: web01.json: unexpected end of JSON input)");
}

TEST(Register, EveryToolOnceWithTheSharedIDSchema) {
  auto rt = testutil::TestRuntime();
  mcp::Registry registry;
  // Registration touches neither the disk nor the host.
  testutil::SimPlatform host(testutil::MakeTempDir("register") + "/sim");
  RegisterOptions opts;
  opts.platform = host.get();
  // Kernel notes come from NoJailNotes instead of the simulated host's kqueue.
  opts.platform.kqueue = &testutil::NoJailNotes();
  opts.kernel = std::make_shared<FakeKernel>();
  // An empty setting selects the default directory, as DataDirectory shows below.
  opts.data_dir = JailDataDir("");
  ASSERT_TRUE(RegisterTools(*rt, registry, opts).ok());
  std::vector<std::string> names;
  std::map<std::string, std::string> schemas;
  for (const mcp::Tool& t : registry.List()) {
    names.push_back(t.name);
    schemas[t.name] = base::json::Write(t.input_schema);
  }
  // Fifteen tools, each exactly once, listed in alphabetical order.
  EXPECT_THAT(names, ::testing::ElementsAre("jail.console.attach", "jail.create", "jail.definition", "jail.delete",
                                            "jail.get", "jail.import.apply", "jail.import.list", "jail.import.plan",
                                            "jail.list", "jail.preflight", "jail.start", "jail.state", "jail.stop",
                                            "jail.update", "jail.watch"));
  // Tools that take just an id share IDSchema byte for byte.
  for (const char* t : {"jail.start", "jail.stop", "jail.delete", "jail.console.attach"}) {
    EXPECT_EQ(schemas[t], schemas["jail.get"]) << t;
  }
  EXPECT_EQ(schemas["jail.get"], base::json::Write(IDSchema()));
  EXPECT_EQ(schemas["jail.create"], schemas["jail.update"]);
  // List and state take an object that forbids any property, though the list handler itself
  // ignores whatever it is given.
  EXPECT_EQ(schemas["jail.list"], R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(schemas["jail.state"], schemas["jail.list"]);
  EXPECT_EQ(
      schemas["jail.definition"],
      R"({"properties":{"id":{"description":"The jail's name.","type":"string"}},"required":["id"],"type":"object"})");

  // The descriptions, by their exact lengths in bytes.
  std::map<std::string, size_t> lengths = {{"jail.list", 311},  {"jail.get", 164},     {"jail.create", 796},
                                           {"jail.start", 359}, {"jail.stop", 322},    {"jail.delete", 283},
                                           {"jail.update", 281}, {"jail.definition", 76}, {"jail.console.attach", 272},
                                           {"jail.state", 1714}, {"jail.import.list", 86}, {"jail.import.plan", 223},
                                           {"jail.import.apply", 243}, {"jail.preflight", 527}, {"jail.watch", 701}};
  // A changed description must update its byte count here; a tool missing from the map reads as
  // length 0 and fails unless its description is empty.
  for (const mcp::Tool& t : registry.List()) EXPECT_EQ(t.description.size(), lengths[t.name]) << t.name;
}

TEST(Register, DataDirectory) {
  // Only the empty setting is replaced; other settings come back as given, trailing slash and
  // relative form included.
  EXPECT_EQ(JailDataDir(""), "/var/db/tarnwick/jail");
  EXPECT_EQ(JailDataDir("rel/dir/"), "rel/dir/");
  EXPECT_EQ(JailDataDir("/srv/defs"), "/srv/defs");
}

// The setting is judged at start: something there that is not a directory
// stops it, naming the variable; a relative path is said, and used, as the
// absolute path it means.
TEST(Register, TheDataDirectoryIsJudgedAtStart) {
  const std::string root = testutil::MakeTempDir("data-dir");
  std::ofstream(root + "/file") << "x";
  std::filesystem::create_directory(root + "/dir");
  platform::Files& files = testutil::HostFiles();
  struct Case {
    std::string setting, cwd;
    std::string dir;      // on success
    std::string error;    // else
    std::string said;     // the log line's text, if any
  };
  // Absolute settings are kept even when absent. Relative ones are joined to cwd and logged once,
  // and an empty cwd leaves them relative with no log. A relative path to a file logs its meaning
  // and then fails.
  const Case cases[] = {
      {root + "/dir", "/elsewhere", root + "/dir", "", ""},
      {root + "/absent", "/elsewhere", root + "/absent", "", ""},
      {"", "/elsewhere", "/var/db/tarnwick/jail", "", ""},
      {"dir/./", root, root + "/dir", "", "jail: TARNWICK_JAIL_DATA \"dir/./\" means " + root + "/dir"},
      {"new/defs", root, root + "/new/defs", "", "jail: TARNWICK_JAIL_DATA \"new/defs\" means " + root + "/new/defs"},
      {"dir", "", "dir", "", ""},
      {root + "/file", "/", "", "TARNWICK_JAIL_DATA \"" + root + "/file\" is not a directory", ""},
      {"file", root, "", "TARNWICK_JAIL_DATA \"" + root + "/file\" is not a directory",
       "jail: TARNWICK_JAIL_DATA \"file\" means " + root + "/file"},
      {root + "/file/defs", "/", "",
       "TARNWICK_JAIL_DATA: stat " + root + "/file/defs: not a directory", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The previous sink is restored before any assertion, so a fatal failure cannot leave logging
    // pointed at this loop's vector.
    base::LogSink previous = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    base::Result<std::string> got = JudgeJailDataDir(c.setting, c.cwd, files);
    base::SetLogSink(previous);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.setting << ": " << got.error().message();
      EXPECT_EQ(*got, c.dir) << c.setting;
    } else {
      ASSERT_FALSE(got.ok()) << c.setting;
      EXPECT_EQ(got.error().message(), c.error);
    }
    ASSERT_EQ(lines.size(), c.said.empty() ? 0u : 1u) << c.setting;
    if (!c.said.empty()) {
      // Matched as a substring ending in a newline, since the logged line carries a prefix and a
      // trailing newline.
      EXPECT_THAT(lines[0], HasSubstr(c.said + "\n")) << c.setting;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(Resources, CountsAndTheFirstEightNames) {
  FakeKernel k;
  agent::ResourceReport none = ResourcesFrom(k);
  // With no jails, the count is 0 and the sample list is empty.
  EXPECT_EQ(base::json::Write(none.ToJson()), R"({"counts":{"jail":0},"samples":{"jail":[]}})");
  for (int i = 1; i <= 10; ++i) k.jails.push_back(RunningJail("j" + std::to_string(i), i));
  agent::ResourceReport ten = ResourcesFrom(k);
  EXPECT_EQ(ten.counts["jail"], 10);
  // The count covers all ten jails, but the samples stop at the first eight in listing order.
  EXPECT_THAT(ten.samples["jail"], ::testing::ElementsAre("j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8"));
  k.list_error = base::Error::New("broken");
  std::vector<std::string> lines;
  base::LogSink previous = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // A listing failure yields an empty report and exactly one log line ending with the kernel's
  // error.
  EXPECT_TRUE(ResourcesFrom(k).Empty());
  base::SetLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" tarnwick-jail: resource report: could not list jails: broken\n"));
}

}  // namespace
}  // namespace tarnwick::jailsvc
