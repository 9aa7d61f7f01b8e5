/*
 * Tests the jail preflight checks, which turn an action, an id, JSON arguments, a kernel view, a
 * definition store and a stat function into an ordered list of checks. Each check carries an id, a
 * PASS or FAIL status and a message whose only parameter is a subject. The fixture builds a
 * simulated host in SetUp before each table test. Other tests use fake kernels and stores with
 * hand-set jails, definitions and errors, plus stat lambdas, and the handler tests drive the JSON
 * tool and its schema.
 */
#include "jailsvc/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jailsvc/fakes.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;
using ::testing::HasSubstr;

// A check as one line: "id STATUS subject".
std::vector<std::string> render(const std::vector<model::PreflightCheck>& checks) {
  // Rendering keeps rows short and exact: the id, the status, and the subject if one is given, so
  // a check without a subject renders as two words.
  std::vector<std::string> out;
  for (const auto& c : checks) {
    std::string line = c.id + " " + c.status;
    // Only the "subject" parameter is shown; a check such as list's jail.kernel_read PASS has none
    // and ends after its status.
    if (auto it = c.message.params.find("subject"); it != c.message.params.end()) line += " " + it->second;
    // Every check's message key must equal its id and hold at most one parameter, so showing the
    // subject alone drops nothing the check reports.
    EXPECT_EQ(c.message.key, c.id);
    EXPECT_LE(c.message.params.size(), 1u);
    out.push_back(line);
  }
  return out;
}

// A simulated host with: "web" defined and running, "other" running without
// a definition, "db" defined and stopped, "gone" defined with no root on
// disk, "fileroot" whose root is a regular file, "linkroot" whose root is a
// link to a directory, and "bad" whose stored definition cannot be read.
struct PreflightHost : ::testing::Test {
  testutil::SimEnv env;
  host::jail::testutil::FakeJexec jexec;
  std::shared_ptr<HostKernel> kernel;
  std::shared_ptr<HostDefinitionStore> store;
  std::string web_jid;

  // An empty root means a directory made under roots/<name> by env.Dir; the web and db rows rely
  // on it existing, so they expect root_exists to PASS.
  model::JailDefinition definition(const std::string& name, std::string root = "") {
    model::JailDefinition s;
    s.name = name;
    s.root = root.empty() ? env.Dir("roots/" + name) : root;
    s.persist = true;
    return s;
  }

  // Setup order matters: web is stored and then started so its jid can be captured for rows that
  // address it by number.
  void SetUp() override {
    kernel = testutil::SimKernel(env, jexec);
    store = std::make_shared<HostDefinitionStore>(env.tmp() + "/store", env.files());
    ASSERT_TRUE(store->Put(definition("web")).ok());
    auto started = kernel->StartFromDefinition(definition("web"));
    ASSERT_TRUE(started.error.ok()) << started.error.message();
    web_jid = std::to_string(started.jid);
    // "other" is started but never Put, so it runs in the kernel with no stored definition.
    ASSERT_TRUE(kernel->StartFromDefinition(definition("other")).error.ok());
    ASSERT_TRUE(store->Put(definition("db")).ok());
    // Nothing creates roots/absent, so this definition's root is missing on disk.
    ASSERT_TRUE(store->Put(definition("gone", env.tmp() + "/roots/absent")).ok());
    // env.File makes the root a regular file, which root_exists must reject even though the path
    // exists.
    ASSERT_TRUE(store->Put(definition("fileroot", env.File("roots/plainfile", "x"))).ok());
    // The link target is made by env.Dir first, so the link resolves to a real directory and
    // root_exists passes for linkroot.
    std::filesystem::create_directory_symlink(env.Dir("roots/real"), env.tmp() + "/roots/link");
    ASSERT_TRUE(store->Put(definition("linkroot", env.tmp() + "/roots/link")).ok());
    // Written straight into the store directory, this file holds "{" as JSON, so reading the
    // definition "bad" fails and yields jail.store_read.
    env.File("store/bad.json", "{");
  }

  // The name and root are pasted in without escaping, so they must not hold quotes or backslashes.
  std::string args(const std::string& name, const std::string& root) {
    return R"({"name":")" + name + R"(","root":")" + root + R"("})";
  }
};

TEST_F(PreflightHost, VerdictPerAction) {
  const std::string root = env.Dir("roots/fresh");
  const std::string web_root = env.tmp() + "/roots/web";
  const std::string db_root = env.tmp() + "/roots/db";
  const std::string absent = env.tmp() + "/roots/absent";
  struct Row {
    std::string action, id, args;
    std::vector<std::string> want;
  };
  // The rows show the rules: action names are matched case-sensitively ("START" fails); start with
  // no definition stops after not_running because no root is known; an unreadable definition
  // yields only store_read; update ignores the id, while create adds id_matches FAIL when the id
  // differs from the spec name (web01 vs fresh).
  const std::vector<Row> rows = {
      {"list", "anything", "", {"jail.kernel_read PASS"}},
      {"", "", "", {"jail.action_known FAIL"}},
      {"START", "web", "", {"jail.action_known FAIL START"}},
      {"get", "", "", {"jail.id_given FAIL"}},
      {"get", "web", "", {"jail.running PASS web"}},
      {"get", web_jid, "", {"jail.running PASS " + web_jid}},
      {"get", "db", "", {"jail.running FAIL db"}},
      {"start", "", "", {"jail.id_given FAIL"}},
      {"start", "web", "", {"jail.defined PASS web", "jail.not_running FAIL web", "jail.root_exists PASS " + web_root}},
      {"start",
       web_jid,
       "",
       {"jail.defined PASS web", "jail.not_running FAIL web", "jail.root_exists PASS " + web_root}},
      {"start", "nope", "", {"jail.defined FAIL nope", "jail.not_running PASS nope"}},
      {"start", "db", "", {"jail.defined PASS db", "jail.not_running PASS db", "jail.root_exists PASS " + db_root}},
      {"start",
       "gone",
       "",
       {"jail.defined PASS gone", "jail.not_running PASS gone", "jail.root_exists FAIL " + absent}},
      {"start",
       "fileroot",
       "",
       {"jail.defined PASS fileroot", "jail.not_running PASS fileroot",
        "jail.root_exists FAIL " + env.tmp() + "/roots/plainfile"}},
      {"start",
       "linkroot",
       "",
       {"jail.defined PASS linkroot", "jail.not_running PASS linkroot",
        "jail.root_exists PASS " + env.tmp() + "/roots/link"}},
      {"start", "bad", "", {"jail.store_read FAIL bad"}},
      // A name no file can carry has no definition, as jail.start finds.
      {"start", "../x", "", {"jail.defined FAIL ../x", "jail.not_running PASS ../x"}},
      {"stop", "", "", {"jail.id_given FAIL"}},
      {"stop", "web", "", {"jail.running PASS web"}},
      {"stop", "db", "", {"jail.running FAIL db"}},
      {"stop", "bad", "", {"jail.store_read FAIL bad"}},
      {"delete", "db", "", {"jail.exists PASS db"}},
      {"delete", "other", "", {"jail.exists PASS other"}},
      {"delete", "nope", "", {"jail.exists FAIL nope"}},
      {"create", "web01", "", {"jail.spec_valid FAIL jailspec: invalid name \"\""}},
      {"create", "", "null", {"jail.spec_valid FAIL jailspec: invalid name \"\""}},
      {"create",
       "web01",
       args("fresh", root),
       {"jail.spec_valid PASS fresh", "jail.name_free PASS fresh", "jail.root_exists PASS " + root,
        "jail.id_matches FAIL web01"}},
      {"create",
       "fresh",
       args("fresh", root),
       {"jail.spec_valid PASS fresh", "jail.name_free PASS fresh", "jail.root_exists PASS " + root}},
      {"create",
       "",
       args("web", absent),
       {"jail.spec_valid PASS web", "jail.name_free FAIL web", "jail.root_exists FAIL " + absent}},
      {"create",
       "",
       args("other", root),
       {"jail.spec_valid PASS other", "jail.name_free FAIL other", "jail.root_exists PASS " + root}},
      {"create", "x", args("bad", root), {"jail.store_read FAIL bad", "jail.id_matches FAIL x"}},
      {"update",
       "ignored",
       args("db", root),
       {"jail.spec_valid PASS db", "jail.defined PASS db", "jail.not_running PASS db",
        "jail.root_exists PASS " + root}},
      {"update",
       "",
       args("web", absent),
       {"jail.spec_valid PASS web", "jail.defined PASS web", "jail.not_running FAIL web",
        "jail.root_exists FAIL " + absent}},
      {"update",
       "",
       args("nope", root),
       {"jail.spec_valid PASS nope", "jail.defined FAIL nope", "jail.not_running PASS nope",
        "jail.root_exists PASS " + root}},
      {"update", "", args("bad", root), {"jail.store_read FAIL bad"}},
  };
  // Each row also checks the verdict, so a wrong status fails twice: once in the rendered lines
  // and once in viable.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action + " " + r.id + " " + r.args);
    auto checks = PreflightChecks(r.action, r.id, testutil::Args(r.args), *kernel, *store, HostStat);
    EXPECT_EQ(render(checks), r.want);
    bool viable = true;
    // A row is viable only when no expected line holds " FAIL"; "start db" has three PASS lines
    // and is viable, "start web" fails not_running and is not.
    for (const auto& line : r.want) viable = viable && line.find(" FAIL") == std::string::npos;
    EXPECT_EQ(model::GatherPreflight(checks, 0).viable, viable);
  }
}

// The checks judge a name as the tools do: a stored definition's own name
// before a jail id that digits spell (though a jail so named cannot start
// while another jail holds that id: FreeBSD lets it be only the jail of
// that id), a file holding another jail as no definition, a name no file
// can carry as no definition, and a stored definition held to the tools'
// rules for a start, which create and update hold new definitions to.
TEST(Preflight, NamesAreJudgedAsTheToolsJudgeThem) {
  testutil::FakeKernel kernel;
  testutil::FakeStore store;
  auto def = [](const std::string& name) {
    model::JailDefinition s;
    s.name = name;
    s.root = "/jails/" + name;
    s.persist = true;
    return s;
  };
  // Store keys differ from stored names on purpose: "x-old" holds a definition named "x", and the
  // rows find no definition under either name, yet delete still finds x-old.
  store.definitions = {{"5", def("5")}, {"x-old", def("x")}, {"web01-old", def("web01")}, {"c", def("c")}};
  // This ip4 entry packs two addresses into one string, so starting "c" appends a spec_valid FAIL
  // after the three checks that pass.
  store.definitions["c"].ip4 = {"192.0.2.1,192.0.2.2"};
  store.definitions["p"] = def("p");
  // An interface alias with a /24 prefix breaks the single-address rule, so start, create and
  // update all report it as spec_valid FAIL.
  store.definitions["p"].ip4 = {"em0|192.0.2.21/24"};
  // Jail id 5 is held by "other", so the definition named "5" passes defined but fails
  // not_running; "a\\b" shows that a backslash in a running name still matches.
  kernel.jails = {testutil::RunningJail("other", 5), testutil::RunningJail("web01-old", 6),
                  testutil::RunningJail("a\\b", 7)};
  // The last run of "8" is dying, and holds jail id 8 still.
  store.definitions["8"] = def("8");
  // The dying prison keeps jid 8, so "start 8" fails not_running although no live jail has that
  // id.
  kernel.dying = {testutil::Prison("8", 8, true)};
  // This stat reports every path as a directory, so root_exists passes for any root without
  // touching disk.
  StatFunc dirs = [](const std::string&) -> base::Result<struct stat> {
    struct stat st {};
    st.st_mode = S_IFDIR;
    return st;
  };
  struct Row {
    std::string action, id, args;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"stop", "5", "", {"jail.running FAIL 5"}},
      {"start", "5", "", {"jail.defined PASS 5", "jail.not_running FAIL 5", "jail.root_exists PASS /jails/5"}},
      {"start", "8", "", {"jail.defined PASS 8", "jail.not_running FAIL 8", "jail.root_exists PASS /jails/8"}},
      {"create", "", R"({"name":"6","root":"/jails/6"})",
       {"jail.spec_valid PASS 6", "jail.name_free FAIL 6", "jail.root_exists PASS /jails/6"}},
      {"delete", "5", "", {"jail.exists PASS 5"}},
      {"update", "", R"({"name":"5","root":"/jails/5"})",
       {"jail.spec_valid PASS 5", "jail.defined PASS 5", "jail.not_running PASS 5", "jail.root_exists PASS /jails/5"}},
      {"start", "x", "", {"jail.defined FAIL x", "jail.not_running PASS x"}},
      {"start", "x-old", "", {"jail.defined FAIL x-old", "jail.not_running PASS x-old"}},
      {"update", "", R"({"name":"x-old","root":"/j"})",
       {"jail.spec_valid PASS x-old", "jail.defined FAIL x-old", "jail.not_running PASS x-old",
        "jail.root_exists PASS /j"}},
      {"delete", "x-old", "", {"jail.exists PASS x-old"}},
      {"stop", "web01-old", "", {"jail.running PASS web01-old"}},
      {"stop", "a\\b", "", {"jail.running PASS a\\b"}},
      {"delete", "a\\b", "", {"jail.exists PASS a\\b"}},
      {"start",
       "c",
       "",
       {"jail.defined PASS c", "jail.not_running PASS c", "jail.root_exists PASS /jails/c",
        R"(jail.spec_valid FAIL jailspec "c": ip4 entry "192.0.2.1,192.0.2.2" holds a comma; give each address as )"
        "an entry of its own"}},
      {"start",
       "p",
       "",
       {"jail.defined PASS p", "jail.not_running PASS p", "jail.root_exists PASS /jails/p",
        R"(jail.spec_valid FAIL jail address "em0|192.0.2.21/24": an interface alias must be a single address (/32))"}},
      {"create", "", R"({"name":"q","root":"/jails/q","ip4":["em0|192.0.2.21/24"]})",
       {R"(jail.spec_valid FAIL jail address "em0|192.0.2.21/24": an interface alias must be a single address (/32))"}},
      {"update", "", R"({"name":"p","root":"/jails/p","ip6":["em0|2001:db8::5/64"]})",
       {R"(jail.spec_valid FAIL jail address "em0|2001:db8::5/64": an interface alias must be a single address )"
        "(/128)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action + " " + r.id + " " + r.args);
    EXPECT_EQ(render(PreflightChecks(r.action, r.id, testutil::Args(r.args), kernel, store, dirs)), r.want);
  }
  // Whether a dying jail holds the id is a read of the kernel too.
  kernel.prisons_error = base::Error::New("jail_get: operation not permitted");
  EXPECT_EQ(render(PreflightChecks("start", "8", Value(), kernel, store, dirs)),
            std::vector<std::string>{"jail.kernel_read FAIL 8"});
}

TEST(Preflight, AnUnreadableKernelFailsTheFirstCheckAndStops) {
  testutil::FakeKernel kernel;
  testutil::FakeStore store;
  kernel.list_error = base::Error::New("kernel unreadable");
  // This stat fails every path, but no row reaches root_exists, because the failed kernel read
  // comes first.
  StatFunc no_stat = [](const std::string& p) -> base::Result<struct stat> { return base::Error::New("no " + p); };
  struct Row {
    std::string action, id, args;
    std::vector<std::string> want;
  } rows[] = {
      {"list", "x", "", {"jail.kernel_read FAIL"}},
      {"get", "7", "", {"jail.kernel_read FAIL 7"}},
      {"start", "web", "", {"jail.kernel_read FAIL web"}},
      {"delete", "web", "", {"jail.kernel_read FAIL web"}},
      {"create", "other", R"({"name":"n","root":"/r"})", {"jail.kernel_read FAIL n", "jail.id_matches FAIL other"}},
      {"update", "", R"({"name":"n","root":"/r"})", {"jail.kernel_read FAIL n"}},
      {"stop", "", "", {"jail.id_given FAIL"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(render(PreflightChecks(r.action, r.id, testutil::Args(r.args), kernel, store, no_stat)), r.want)
        << r.action;
  }
  // Without an id (the last row) the kernel is not asked.
  EXPECT_EQ(kernel.calls, std::vector<std::string>(6, "List"));
  EXPECT_TRUE(store.calls.empty());
}

TEST(Preflight, HandlerAnswerAndArgumentErrors) {
  auto rt = testutil::TestRuntime();
  auto kernel = std::make_shared<testutil::FakeKernel>();
  auto store = std::make_shared<testutil::FakeStore>();
  kernel->jails = {testutil::RunningJail("web", 3)};
  // The handler wraps the same checks in a preflight object, next to agent details taken from the
  // runtime it is given.
  testutil::TextTool h = JailPreflightHandler(kernel, store, *rt, HostStat);

  auto list = h(R"({"ACTION":"list","id":"whatever"})");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->Find("agent")->Find("agentId")->as_string(), "h1/jail/i1");
  const Value* pf = list->Find("preflight");
  ASSERT_NE(pf, nullptr);
  EXPECT_TRUE(pf->Find("viable")->as_bool());
  // A check with no parameters is written without a "params" field.
  EXPECT_EQ(base::json::Write(*pf->Find("checks")),
            R"([{"id":"jail.kernel_read","status":"PASS","message":{"key":"jail.kernel_read"}}])");

  // An empty body, an empty object and null are answered, not rejected, with jail.action_known as
  // the first blocker.
  for (const char* empty : {"", "{}", "null"}) {
    auto r = h(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_FALSE(r->Find("preflight")->Find("viable")->as_bool());
    EXPECT_EQ(r->Find("preflight")->Find("blockers")->items().at(0).Find("id")->as_string(), "jail.action_known");
  }

  // Arguments are ignored for stop, and the single check serializes its subject under
  // message.params.
  auto stop = h(R"({"action":"stop","id":"web","args":{"ignored":true}})");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(base::json::Write(*stop->Find("preflight")->Find("checks")),
            R"([{"id":"jail.running","status":"PASS","message":{"key":"jail.running","params":{"subject":"web"}}}])");

  // The create arguments are passed on as they were written.
  auto create = h(R"({"action":"create","id":"web","args":{"name":"web","root":"/nonexistent-root"}})");
  ASSERT_TRUE(create.ok());
  // No id_matches appears because the id equals the spec name; the second check, name_free, fails
  // because the fake kernel already runs "web".
  EXPECT_EQ(create->Find("preflight")->Find("checks")->items().size(), 3u);
  EXPECT_EQ(create->Find("preflight")->Find("checks")->items()[1].Find("status")->as_string(), "FAIL");

  // Values of the wrong JSON type are errors prefixed "jail.preflight: ", unlike a missing action,
  // which yields a failed check.
  for (const char* bad : {"[1]", R"({"action":1})", R"({"id":["x"]})", R"("list")"}) {
    auto r = h(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("jail.preflight: ")) << bad;
  }
}

TEST(Preflight, Schema) {
  Value s = PreflightSchema();
  const Value* props = s.Find("properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(
      base::json::Write(*props->Find("args")),
      R"({"description":"For create: the arguments you will pass to jail.create, checked here first.","type":"object"})");
  // The enum lists seven actions and defaults to list; only action is required.
  EXPECT_EQ(base::json::Write(*props->Find("action")->Find("enum")),
            R"(["list","get","create","update","start","stop","delete"])");
  EXPECT_EQ(props->Find("action")->Find("default")->as_string(), "list");
  EXPECT_EQ(base::json::Write(*s.Find("required")), R"(["action"])");
}

}  // namespace
}  // namespace tarnwick::jailsvc
