/*
 * Tests the three import tools (list, plan and apply) over a Bastille tree in a temporary
 * directory, with the simulated host's jail(8) parser run as a child through RunBoundedParser.
 * SetUp builds every handler from one ImportSources map holding that Bastille source, together
 * with a FakeKernel that records its calls and a host-backed definition store under tmp/store.
 * jail() writes a jail's configuration, args() builds the tool arguments and error() reduces an
 * answer to its error text. TearDown requires the private-copy directory to be empty, so every
 * apply, whether it succeeds or fails, must leave no private copy behind. Further tests cover the
 * lifecycle lock around apply, the bound on the parser's output and the schema's list of sources.
 */
#include "jailsvc/import_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "importer/bastille.h"
#include "jailsvc/fakes.h"
#include "jailsvc/lifecycle_lock.h"
#include "testutil/sim_env.h"
#include "testutil/temp_dir.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Parent directories are created first, and the text is written in binary mode so the bytes land
// exactly. ListsWhatIsThere also uses this to put a plain file where the jails directory stood.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Bastille tree in a temporary directory, read through the production
// runner (jail(8)'s parser of the simulated host, run as a child).
struct ImportTools : ::testing::Test {
  std::shared_ptr<agentsvc::Runtime> rt = testutil::TestRuntime();
  // The fake kernel starts with no jails, so plan's checks see nothing running unless a test
  // plants a jail.
  std::shared_ptr<testutil::FakeKernel> kernel = std::make_shared<testutil::FakeKernel>();
  std::string tmp = testutil::MakeTempDir("import-tools");
  std::string jails = tmp + "/bastille/jails";
  // The host layer's store writes real files under tmp/store, which the refusal test compares by
  // directory listing.
  std::shared_ptr<HostDefinitionStore> store =
      std::make_shared<HostDefinitionStore>(tmp + "/store", testutil::HostFiles());
  std::shared_ptr<const ImportSources> sources;
  testutil::TextTool list, plan, apply;

  // A simulated platform rooted at tmp/sim; its files and its programs serve both the Bastille
  // source and the parser run.
  testutil::SimPlatform host{tmp + "/sim"};

  void SetUp() override {
    auto bastille = std::make_shared<importer::Bastille>(importer::Bastille::Host(
        *host.get().files,
        [this](const std::string& program, const std::vector<std::string>& args) {
          // Every parse goes through the production runner, with the simulated host's programs and
          // the real process runner.
          return RunBoundedParser(host.programs(), base::SystemTime().steady, base::RunProcess, program, args);
        },
        jails));
    // Created up front because TearDown calls the throwing fs::is_empty on this directory, which
    // fails on a missing path.
    fs::create_directories(tmp + "/private");
    bastille->private_copy = [this](std::string_view data) {
      return importer::PrivateCopyIn(testutil::HostFiles(), tmp + "/private", data);
    };
    sources = std::make_shared<const ImportSources>(ImportSources{{"bastille", bastille}});
    // List needs neither kernel nor store; plan and apply share the same kernel and store, so a
    // test's plantings reach both.
    list = JailImportListHandler(sources, *rt);
    plan = JailImportPlanHandler(sources, kernel, store, HostStat, *rt);
    apply = JailImportApplyHandler(sources, kernel, store, HostStat, *rt);
  }
  void TearDown() override {
    // Every apply, refused, failed or successful, must have removed its private copy by now.
    EXPECT_TRUE(fs::is_empty(tmp + "/private"));
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(tmp, ec);
  }

  // exec.clean and persist are always written. `extra` goes just before the closing brace and must
  // carry its own indentation and newline: jail("web") writes path = <jails>/web/root.
  void jail(const std::string& name, const std::string& extra = "") {
    const std::string dir = jails + "/" + name;
    fs::create_directories(dir + "/root");
    WriteFile(dir + "/jail.conf", name + " {\n  path = " + dir + "/root;\n  host.hostname = " + name +
                                      ";\n  exec.clean;\n  persist;\n" + extra + "}\n");
  }
  // The name is spliced in without escaping, so args("web") gives
  // {"source":"bastille","name":"web"}.
  std::string args(const std::string& name) { return R"({"source":"bastille","name":")" + name + R"("})"; }
  std::string error(const testutil::TextTool& h, const std::string& a) {
    auto r = h(a);
    // A success becomes "(answered)", so an unexpected success never equals an expected error
    // text.
    return r ? "(answered)" : r.error().message();
  }
};

// The source is checked first by every tool. Both "{}" and empty text read as source "", a key is
// matched case by case ("Bastille" is refused, and "SOURCE" is not read), and only plan and apply
// need a name.
TEST_F(ImportTools, ArgumentErrors) {
  for (const auto* h : {&list, &plan, &apply}) {
    EXPECT_EQ(error(*h, "{}"), R"(jail import: source "" is not one of: bastille)");
    EXPECT_EQ(error(*h, ""), R"(jail import: source "" is not one of: bastille)");
    EXPECT_EQ(error(*h, R"({"source":"Bastille","name":"web"})"),
              R"(jail import: source "Bastille" is not one of: bastille)");
    EXPECT_THAT(error(*h, R"({"source":1})"), ::testing::StartsWith("jail import: "));
    EXPECT_THAT(error(*h, "[]"), ::testing::StartsWith("jail import: "));
  }
  EXPECT_EQ(error(plan, R"({"source":"bastille"})"), "jail import: name the jail to import");
  EXPECT_EQ(error(apply, R"({"SOURCE":"bastille","name":""})"), "jail import: name the jail to import");
  EXPECT_EQ(error(plan, args("../etc")), R"(jail import: bastille "../etc": "../etc" is not a plain jail name)");
  EXPECT_EQ(error(plan, args("ghost")),
            "jail import: bastille \"ghost\": " + jails + "/ghost/jail.conf is not inside " + jails);
}

TEST_F(ImportTools, ListsWhatIsThere) {
  // List ignores a name it is given. Its answer keys come out sorted: agent, jails, source.
  auto none = list(R"({"source":"bastille","name":"ignored"})");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(base::json::Write(*none), R"({"agent":)" + base::json::Write(rt->ID().ToJson()) +
                                          R"(,"jails":[],"source":"bastille"})");
  jail("web");
  jail("db");
  auto two = list(R"({"source":"bastille"})");
  ASSERT_TRUE(two.ok());
  // The names are sorted ("db" before "web") although web was created first.
  EXPECT_EQ(base::json::Write(*two->Find("jails")), R"(["db","web"])");
  fs::remove_all(jails);
  WriteFile(jails, "not a directory");
  EXPECT_EQ(error(list, R"({"source":"bastille"})"),
            "jail import: bastille: reading " + jails + ": open " + jails + ": not a directory");
}

TEST_F(ImportTools, PlanAnswersTheChecks) {
  // allow.raw_sockets is an extra line; exec.clean comes from jail() and is reported as not
  // carried.
  jail("web", "  allow.raw_sockets;\n");
  auto r = plan(args("web"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Find("viable")->as_bool());
  const Value* p = r->Find("plan");
  EXPECT_EQ(p->Find("source")->as_string(), "bastille");
  EXPECT_EQ(p->Find("spec")->Find("root")->as_string(), jails + "/web/root");
  EXPECT_EQ(base::json::Write(*p->Find("notCarried")), R"(["exec.clean"])");
  // The checks arrive in a fixed order: not_running, name_free, root_exists. A plan writes nothing
  // to the store.
  EXPECT_EQ(p->Find("warnings")->items().size(), 2u);
  const std::string root = jails + "/web/root";
  EXPECT_EQ(
      base::json::Write(*r->Find("checks")),
      R"([{"id":"jail.not_running","status":"PASS","message":{"key":"jail.not_running","params":{"subject":"web"}}},)"
      R"({"id":"jail.name_free","status":"PASS","message":{"key":"jail.name_free","params":{"subject":"web"}}},)"
      R"({"id":"jail.root_exists","status":"PASS","message":{"key":"jail.root_exists","params":{"subject":")" +
          root + R"("}}}])");
  std::vector<std::string> keys;
  for (const auto& m : r->members()) keys.push_back(m.first);
  EXPECT_THAT(keys, ::testing::ElementsAre("agent", "checks", "plan", "viable"));
  EXPECT_TRUE(store->List()->empty());
}

TEST_F(ImportTools, ApplyStoresTheDefinitionAndNothingElse) {
  jail("web");
  const std::string conf_before = *base::ReadFile(jails + "/web/jail.conf", 1 << 20);
  auto r = apply(args("web"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Find("imported")->as_bool());
  EXPECT_EQ(r->Find("plan")->Find("spec")->Find("name")->as_string(), "web");
  auto stored = store->Get("web");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->root, jails + "/web/root");
  EXPECT_TRUE((*stored)->persist);
  // The stored definition is exactly the spec the answer's plan shows.
  EXPECT_EQ(base::json::Write(*r->Find("plan")->Find("spec")), base::json::Write((*stored)->ToJson()));
  // Nothing was started or torn down, and Bastille's file is as it was.
  EXPECT_THAT(kernel->calls, ::testing::Each("List"));
  EXPECT_EQ(*base::ReadFile(jails + "/web/jail.conf", 1 << 20), conf_before);

  // The name is taken now: a second apply is refused and changes nothing.
  const std::string file_before = *base::ReadFile(tmp + "/store/web.json", 1 << 20);
  // Bastille's file now differs, so a second apply that went through would change the stored
  // bytes.
  jail("web", "  securelevel = 3;\n");
  EXPECT_EQ(error(apply, args("web")), R"(jail import of "web" refused: jail.name_free (web))");
  EXPECT_EQ(*base::ReadFile(tmp + "/store/web.json", 1 << 20), file_before);
  auto again = plan(args("web"));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Find("viable")->as_bool());
}

// Each row makes the apply fail; the store and the kernel stay as they were.
TEST_F(ImportTools, RefusedOrFailedApplyChangesNothing) {
  jail("web");
  jail("strict", "  enforce_statfs = 3;\n");
  // plan_viable is the plan's verdict on the same planting, before apply is tried.
  struct Row {
    std::string name;
    std::function<void()> plant;
    std::string want;
    bool plan_viable;
  };
  // Refused checks are named in the error, joined by "; " when more than one fails. The last row
  // passes the plan but fails the store's validation.
  std::vector<Row> rows = {
      {"web", [&] { kernel->jails = {testutil::RunningJail("web", 4)}; },
       R"(jail import of "web" refused: jail.not_running (web))", false},
      {"web", [&] { kernel->list_error = base::Error::New("kernel unreadable"); },
       R"(jail import of "web" refused: jail.kernel_read (web))", false},
      {"web", [&] { WriteFile(tmp + "/store/web.json", "{"); },
       R"(jail import of "web" refused: jail.store_read (web))", false},
      {"web",
       [&] {
         model::JailDefinition s;
         s.name = "web";
         s.root = tmp;
         s.persist = true;
         ASSERT_TRUE(store->Put(s).ok());
         kernel->jails = {testutil::RunningJail("web", 4)};
       },
       R"(jail import of "web" refused: jail.not_running (web); jail.name_free (web))", false},
      // The checks do not validate; the store's write does.
      {"strict", [] {}, R"(jail import of "strict": jailspec "strict": enforceStatfs must be 0, 1 or 2)", true},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.want);
    // Each row starts from an empty store and a readable kernel with no jails.
    kernel->jails.clear();
    kernel->list_error = {};
    fs::remove_all(tmp + "/store");
    r.plant();
    // Taken after plant(), so a file the row planted counts as already there.
    std::set<std::string> files_before;
    if (fs::exists(tmp + "/store")) {
      for (const auto& e : fs::directory_iterator(tmp + "/store")) files_before.insert(e.path().filename().string());
    }
    auto p = plan(args(r.name));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Find("viable")->as_bool(), r.plan_viable);
    EXPECT_EQ(error(apply, args(r.name)), r.want);
    std::set<std::string> files_after;
    if (fs::exists(tmp + "/store")) {
      for (const auto& e : fs::directory_iterator(tmp + "/store")) files_after.insert(e.path().filename().string());
    }
    EXPECT_EQ(files_after, files_before);
    EXPECT_THAT(kernel->calls, ::testing::Each("List"));
  }
}

// A source whose plans record when they run, to see what the lock keeps apart.
struct SlowSource : importer::Source {
  std::string root;
  // inside counts Plan calls in progress. fetch_add returns the earlier count, so a value above 0
  // means another plan was already running.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  base::Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
  std::string Name() const override { return "slow"; }
  base::Result<importer::Plan> Plan(const std::string& name) override {
    if (inside.fetch_add(1) > 0) overlapped = true;
    // The 50ms sleep widens the window in which two plans could overlap.
    std::this_thread::sleep_for(50ms);
    inside.fetch_sub(1);
    importer::Plan p;
    p.source = "slow";
    p.definition.name = name;
    p.definition.root = root;
    p.definition.persist = true;
    return p;
  }
};

TEST_F(ImportTools, ApplyRunsUnderTheLifecycleLock) {
  auto slow = std::make_shared<SlowSource>();
  slow->root = tmp;
  auto slow_sources = std::make_shared<const ImportSources>(ImportSources{{"slow", slow}});
  testutil::TextTool slow_apply = JailImportApplyHandler(slow_sources, kernel, store, HostStat, *rt);
  testutil::TextTool slow_plan = JailImportPlanHandler(slow_sources, kernel, store, HostStat, *rt);

  std::future<base::Result<Value>> waiting;
  {
    std::lock_guard held(LifecycleMutex());
    waiting = std::async(std::launch::async, [&] { return slow_apply(R"({"source":"slow","name":"a"})"); });
    // A 300ms timeout while the lock is held shows that the apply is waiting.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // The plan tool takes no lock.
    auto dry = std::async(std::launch::async, [&] { return slow_plan(R"({"source":"slow","name":"a"})"); });
    // The dry plan finishes while the apply still waits, and nothing has been stored yet.
    ASSERT_EQ(dry.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(dry.get().ok());
    EXPECT_TRUE(store->List()->empty());
  }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());

  // Two applies of different jails one after the other, never interleaved.
  auto b = std::async(std::launch::async, [&] { return slow_apply(R"({"source":"slow","name":"b"})"); });
  auto c = std::async(std::launch::async, [&] { return slow_apply(R"({"source":"slow","name":"c"})"); });
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(b.get().ok());
  EXPECT_TRUE(c.get().ok());
  // No overlap means each apply planned only inside the lock, and the plans of b and c ran one
  // after the other. The store then holds a, b and c.
  EXPECT_FALSE(slow->overlapped);
  EXPECT_EQ(store->List()->size(), 3u);
}

// jail(8)'s output is read up to the limit: the runner asks the process
// runner to stop the parser at its first byte past it, and a real parser
// that prints more fails the plan with the limit's text.
TEST_F(ImportTools, ParserOutputIsBoundedWhileItIsRead) {
  base::Command seen;
  // A fake process runner records the command the runner built and answers at once.
  auto fake = [&](const base::Command& cmd) {
    seen = cmd;
    base::ProcessResult r;
    r.started = true;
    r.exit_code = 0;
    r.output = "out";
    return r;
  };
  auto out =
      RunBoundedParser(host.programs(), base::SystemTime().steady, fake, "/usr/sbin/jail", {"-f", "/x", "-e", "\x1f"});
  ASSERT_TRUE(out.ok());
  // The output cap is kMaxExportBytes, the child is stopped past the cap, the head is kept rather
  // than the tail, and a deadline is set.
  EXPECT_EQ(seen.output_limit.max_bytes, importer::kMaxExportBytes);
  EXPECT_TRUE(seen.output_limit.stop_past);
  EXPECT_FALSE(seen.output_limit.keep_tail);
  EXPECT_TRUE(seen.deadline.has_value());
  EXPECT_THAT(
      RunBoundedParser(host.programs(), base::SystemTime().steady, fake, "/bin/sh", {"-c", "yes"}).error().message(),
      HasSubstr("refusing to run /bin/sh"));

  // A small configuration whose export is large: one long value repeated.
  std::string extra = "  $v = \"" + std::string(4000, 'v') + "\";\n";
  for (int i = 0; i < 80; ++i) extra += "  exec.prestart += \"/bin/echo ${v}\";\n";
  jail("loud", extra);
  EXPECT_EQ(error(plan, args("loud")), "jail import: bastille \"loud\": " + jails +
                                           "/loud/jail.conf: jail(8) printed more than 262144 bytes");
}

TEST(ImportSchemas, ExactAndSortedSourceNames) {
  // "zeta" is given first but listed after "bastille": the enum comes out sorted. Passing true
  // adds the name property and makes it required.
  ImportSources two = {{"zeta", nullptr}, {"bastille", nullptr}};
  EXPECT_EQ(base::json::Write(ImportSchema(two, false)),
            R"({"properties":{"source":{"description":"The manager whose jail you are importing.",)"
            R"("enum":["bastille","zeta"],"type":"string"}},"required":["source"],"type":"object"})");
  EXPECT_EQ(base::json::Write(ImportSchema(two, true)),
            R"({"properties":{"name":{"description":"The jail's name in that manager.","type":"string"},)"
            R"("source":{"description":"The manager whose jail you are importing.","enum":["bastille","zeta"],)"
            R"("type":"string"}},"required":["source","name"],"type":"object"})");
}

}  // namespace
}  // namespace tarnwick::jailsvc
