#include "jailsvc/lifecycle_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "jailsvc/fakes.h"
#include "jailsvc/lifecycle_lock.h"
#include "jailsvc/schema.h"
#include "jailsvc/update_tool.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using base::json::Value;
using testutil::FakeKernel;
using testutil::FakeStore;
using testutil::RunningJail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

model::JailDefinition MakeDefinition(const std::string& name) {
  model::JailDefinition s;
  s.name = name;
  s.root = "/jails/" + name;
  s.persist = true;
  return s;
}

base::Error StartCommandFailed() {
  return base::Error::Wrap("start jail \"web01\": the jail's start command failed: /etc/rc: exit status 1: boom",
                           host::jail::ErrStartCommand());
}

base::Error StopCommandFailed() {
  return base::Error::Wrap("stop jail \"web01\": the jail's stop command failed: exit status 3: no",
                           host::jail::ErrStopCommand());
}

struct Lifecycle : ::testing::Test {
  std::shared_ptr<agentsvc::Runtime> rt = testutil::TestRuntime();
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  testutil::TextTool create = JailCreateHandler(kernel, store, *rt);
  testutil::TextTool start = JailStartHandler(kernel, store, *rt);
  testutil::TextTool stop = JailStopHandler(kernel, store, *rt);
  testutil::TextTool del = JailDeleteHandler(kernel, store, *rt);
  testutil::TextTool update = JailUpdateHandler(kernel, store, *rt);

  static void ExpectTask(const Value& answer, const std::string& action, const std::string& note) {
    const Value* task = answer.Find("task");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Find("action")->as_string(), action);
    EXPECT_EQ(task->Find("status")->as_string(), "accepted");
    EXPECT_EQ(task->Find("note")->as_string(), note);
    EXPECT_EQ(base::json::Write(*task->Find("target")), R"({"kind":"","id":""})");
    EXPECT_FALSE(task->Find("id")->as_string().empty());
    EXPECT_GT(task->Find("startedEpochMs")->as_double(), 0);
    EXPECT_NE(answer.Find("agent"), nullptr);
  }
};

TEST_F(Lifecycle, CreateStoresStartsAndAnswersTheStampedJail) {
  base::Result<Value> got = create(R"({"name":"web01","root":"/jails/web01","persist":false})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ExpectTask(*got, "jail.create", "web01");
  EXPECT_EQ(got->Find("jail")->Find("name")->as_string(), "web01");
  EXPECT_EQ(got->Find("jail")->Find("hostId")->as_string(), "h1");
  EXPECT_EQ(got->Find("warning"), nullptr);
  EXPECT_TRUE(store->definitions.at("web01").persist);
  EXPECT_THAT(kernel->calls, ElementsAre("List", "ReleaseMounts web01", "StartFromDefinition web01", "Get web01"));
  // The keys in the writer's sorted order.
  std::string text = base::json::Write(*got);
  EXPECT_LT(text.find(R"("agent")"), text.find(R"("jail")"));
  EXPECT_LT(text.find(R"("jail")"), text.find(R"("task")"));
}

TEST_F(Lifecycle, CreateOverAStoppedDefinitionReplacesIt) {
  model::JailDefinition old = MakeDefinition("web01");
  old.hostname = "old";
  store->definitions["web01"] = old;
  ASSERT_TRUE(create(R"({"name":"web01","root":"/jails/web01","hostname":"new"})").ok());
  EXPECT_EQ(store->definitions.at("web01").hostname, "new");
}

// Replacing the definition of a running jail would leave a later stop
// working from the wrong mounts and addresses: refused, nothing stored.
TEST_F(Lifecycle, CreateOfARunningJailIsRefusedBeforeAnythingIsStored) {
  model::JailDefinition running = MakeDefinition("web01");
  running.mounts = {{"devfs", "", "/dev", false}};
  store->definitions["web01"] = running;
  kernel->jails = {RunningJail("web01", 4)};
  base::Result<Value> got = create(R"({"name":"web01","root":"/jails/other"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(jail "web01" is running; stop it first, or change its definition with jail.update once it is stopped)");
  EXPECT_EQ(store->definitions.at("web01"), running);
  EXPECT_THAT(store->calls, ::testing::IsEmpty());
  EXPECT_THAT(kernel->calls, ElementsAre("List"));

  kernel->list_error = base::Error::New("kernel unreadable");
  got = create(R"({"name":"db","root":"/jails/db"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(jail "db": could not tell whether it is running, so it was not created: kernel unreadable)");
  EXPECT_EQ(store->definitions.count("db"), 0u);
}

TEST_F(Lifecycle, CreateFailures) {
  // Invalid: the validator's text, nothing stored or started.
  base::Result<Value> bad = create(R"({"name":"web01","root":"jails/web01"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(jailspec "web01": root must be an absolute path)");
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(kernel->calls.empty());

  // The store refuses: nothing started.
  store->put_error = base::Error::New("jail spec store: disk full");
  bad = create(R"({"name":"web01","root":"/jails/web01"})");
  EXPECT_EQ(bad.error().message(), "jail spec store: disk full");
  EXPECT_THAT(kernel->calls, ElementsAre("List"));
  store->put_error = {};

  // The kernel refuses: the definition stays stored.
  kernel->start_refused = true;
  kernel->start_error = base::Error::New("jail apply failed: jailparam_set: jail_set: No such file or directory");
  bad = create(R"({"name":"web01","root":"/jails/web01"})");
  EXPECT_EQ(bad.error().message(), "jail apply failed: jailparam_set: jail_set: No such file or directory");
  EXPECT_EQ(store->definitions.count("web01"), 1u);
}

TEST_F(Lifecycle, FailedCommandsAreWarnings) {
  kernel->start_error = StartCommandFailed();
  base::Result<Value> created = create(R"({"name":"web01","root":"/jails/web01","execStart":["/etc/rc"]})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->Find("warning")->as_string(), StartCommandFailed().message());
  EXPECT_EQ(created->Find("jail")->Find("status")->as_string(), "RUN");

  kernel->stop_error = StopCommandFailed();
  base::Result<Value> stopped = stop(R"({"id":"web01"})");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(stopped->Find("warning")->as_string(), StopCommandFailed().message());
  EXPECT_EQ(store->definitions.count("web01"), 1u);

  base::Result<Value> restarted = start(R"({"id":"web01"})");
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ(restarted->Find("warning")->as_string(), StartCommandFailed().message());

  // Delete of the running jail: the warning, and the definition goes all the same.
  base::Result<Value> deleted = del(R"({"id":"web01"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->Find("warning")->as_string(), StopCommandFailed().message());
  EXPECT_EQ(store->definitions.count("web01"), 0u);
}

TEST_F(Lifecycle, CommandWarningSeparatesCommandsFromActions) {
  EXPECT_TRUE(CommandWarning({}).warning.empty());
  EXPECT_TRUE(CommandWarning({}).error.ok());
  Outcome wrapped = CommandWarning(base::Wrapf(StopCommandFailed(), "outer"));
  EXPECT_EQ(wrapped.warning, "outer: " + StopCommandFailed().message());
  EXPECT_TRUE(wrapped.error.ok());
  Outcome plain = CommandWarning(base::Error::New("the jail's start command failed"));
  EXPECT_TRUE(plain.warning.empty());
  EXPECT_EQ(plain.error.message(), "the jail's start command failed");
  EXPECT_EQ(base::json::Write(WithWarning(Value::Table(), "")), "{}");
}

TEST_F(Lifecycle, Start) {
  struct Case {
    const char* args;
    const char* want;
  } failures[] = {
      {"{}", "id required"},
      {R"({"id":"7"})", R"(jail "7": no stored definition (create it first))"},
  };
  kernel->jails = {RunningJail("web01", 7)};
  for (const Case& c : failures) {
    base::Result<Value> got = start(c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error().message(), c.want);
  }
  store->definitions["db"] = MakeDefinition("db");
  base::Result<Value> got = start(R"({"id":"db"})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ExpectTask(*got, "jail.start", "db");
  EXPECT_EQ(got->Find("jail"), nullptr);
  EXPECT_EQ(kernel->calls.back(), "StartFromDefinition db");
  // Every answer carries a task of its own.
  base::Result<Value> again = start(R"({"id":"db"})");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->Find("task")->Find("id")->as_string(), got->Find("task")->Find("id")->as_string());
}

TEST_F(Lifecycle, StopByNameOrJailID) {
  kernel->jails = {RunningJail("web01", 7), RunningJail("bare", 9)};
  store->definitions["web01"] = MakeDefinition("web01");
  base::Result<Value> got = stop(R"({"id":"7"})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ExpectTask(*got, "jail.stop", "7");
  EXPECT_EQ(kernel->calls.back(), "StopFromDefinition web01");
  EXPECT_EQ(store->definitions.count("web01"), 1u);

  // No definition: removed from the kernel only.
  got = stop(R"({"id":"bare"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(kernel->calls.back(), "Stop bare");
  EXPECT_EQ(got->Find("warning"), nullptr);

  got = stop(R"({"id":"web01"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), R"(jail "web01" is not running)");

  kernel->list_error = base::Error::New("kernel unreadable");
  got = stop(R"({"id":"web01"})");
  EXPECT_EQ(got.error().message(), R"(jail "web01": could not tell whether it is running: kernel unreadable)");
}

TEST_F(Lifecycle, DeleteOfAStoppedJail) {
  base::Result<Value> none = del(R"({"id":"ghost"})");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), R"(jail "ghost": not running and not defined here, so there is nothing to delete)");

  store->definitions["web01"] = MakeDefinition("web01");
  kernel->release_error = base::Error::New(R"(jail "web01": /j/dev is still mounted and would not come down: busy)");
  base::Result<Value> refused = del(R"({"id":"web01"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), R"(jail "web01": /j/dev is still mounted and would not come down: busy; )"
                                       "its definition was kept, so this can be retried");
  EXPECT_EQ(store->definitions.count("web01"), 1u);

  kernel->release_error = {};
  base::Result<Value> deleted = del(R"({"id":"web01"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  ExpectTask(*deleted, "jail.delete", "web01");
  EXPECT_EQ(store->definitions.count("web01"), 0u);
  EXPECT_EQ(kernel->calls.back(), "ReleaseMounts web01");
}

TEST_F(Lifecycle, DeleteOfARunningJail) {
  kernel->jails = {RunningJail("web01", 7), RunningJail("bare", 9)};
  store->definitions["web01"] = MakeDefinition("web01");
  // By jail id (no definition is named "7"): the definition discarded is
  // the kernel name's.
  base::Result<Value> got = del(R"({"id":"7"})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Find("task")->Find("note")->as_string(), "7");
  EXPECT_THAT(store->calls, ElementsAre("Get 7", "Get web01", "Delete web01"));
  EXPECT_EQ(store->definitions.count("web01"), 0u);

  // A failed Delete leaves the jail stopped.
  store->delete_error = base::Error::New("remove web01.json: permission denied");
  got = del(R"({"id":"bare"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "remove web01.json: permission denied");
  EXPECT_TRUE(kernel->jails.empty());

  kernel->list_error = base::Error::New("kernel unreadable");
  got = del(R"({"id":"x"})");
  EXPECT_EQ(got.error().message(),
            R"(jail "x": could not tell whether it is running, so it was not deleted: kernel unreadable)");
}

// A definition file copied under another name (an operator's backup) acts
// on no jail: starting it is refused, naming the file and the jail inside;
// delete discards the file alone, leaving the running jail it names and
// that jail's own definition as they were. A running jail whose file holds
// another jail has no definition: stop and delete remove it from the kernel
// alone.
TEST_F(Lifecycle, ADefinitionStoredUnderAnotherNameActsOnNoJail) {
  store->definitions["web01"] = MakeDefinition("web01");
  store->definitions["web01-old"] = MakeDefinition("web01");
  kernel->jails = {RunningJail("web01", 4), RunningJail("db", 6)};
  store->definitions["db"] = MakeDefinition("web01");

  base::Result<Value> started = start(R"({"id":"web01-old"})");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            R"(jail "web01-old": its definition file web01-old.json holds the jail "web01"; a definition acts only )"
            R"(under its own name, so nothing was done (with no jail "web01-old" running, jail.delete of )"
            R"("web01-old" discards the file alone))");

  base::Result<Value> stopped = stop(R"({"id":"db"})");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(kernel->calls.back(), "Stop db");
  EXPECT_EQ(store->definitions.count("db"), 1u);
  kernel->jails.push_back(RunningJail("db", 7));
  base::Result<Value> deleted = del(R"({"id":"db"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(store->definitions.count("db"), 0u);

  deleted = del(R"({"id":"web01-old"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(store->definitions.count("web01-old"), 0u);
  EXPECT_EQ(store->definitions.count("web01"), 1u);
  ASSERT_EQ(kernel->jails.size(), 1u);
  EXPECT_EQ(kernel->jails[0].meta.name, "web01");
  for (const std::string& call : kernel->calls) {
    EXPECT_THAT(call, ::testing::Not(::testing::AnyOf(HasSubstr("StartFromDefinition"), HasSubstr("StopFromDefinition"),
                                                      HasSubstr("ReleaseMounts"), HasSubstr("Stop web01"))))
        << call;
  }
}

// Digits name a jail id only when no definition of exactly that name is
// stored: with one, the tools act on the jail of that name alone.
TEST_F(Lifecycle, ADefinitionNamedByDigitsIsNotAnotherJailsID) {
  store->definitions["5"] = MakeDefinition("5");
  kernel->jails = {RunningJail("other", 5)};
  EXPECT_EQ(stop(R"({"id":"5"})").error().message(), R"(jail "5" is not running)");
  base::Result<Value> updated = update(R"({"name":"5","root":"/jails/5b"})");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(store->definitions["5"].root, "/jails/5b");
  base::Result<Value> deleted = del(R"({"id":"5"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(kernel->calls.back(), "ReleaseMounts 5");
  EXPECT_EQ(store->definitions.count("5"), 0u);
  ASSERT_EQ(kernel->jails.size(), 1u);
  EXPECT_EQ(kernel->jails[0].meta.name, "other");

  // Without that definition, the digits are the jail id again.
  store->definitions["other"] = MakeDefinition("other");
  ASSERT_TRUE(stop(R"({"id":"5"})").ok());
  EXPECT_EQ(kernel->calls.back(), "StopFromDefinition other");
}

// FreeBSD lets a jail named by digits be only the jail of that id: while
// another jail holds it, create and start are refused before anything is
// stored or started (the kernel would refuse the jail after its addresses
// went up). The jail of that name itself is no other jail; with the id
// free, create replaces the stored definition as for any stopped jail.
TEST_F(Lifecycle, AJailNamedByDigitsWaitsWhileAnotherJailHoldsItsID) {
  store->definitions["5"] = MakeDefinition("5");
  kernel->jails = {RunningJail("other", 5)};
  const std::string held =
      R"(jail id 5 is held by the running jail "other", and FreeBSD lets a jail named by digits be only the jail )"
      R"(of that id; stop "other" first, or give this jail another name)";
  EXPECT_EQ(create(R"({"name":"5","root":"/jails/5c"})").error().message(), R"(jail "5" was not created: )" + held);
  EXPECT_EQ(start(R"({"id":"5"})").error().message(), R"(jail "5" was not started: )" + held);
  kernel->jails = {RunningJail("other", 6)};
  EXPECT_EQ(create(R"({"name":"6","root":"/jails/6"})").error().message(),
            R"(jail "6" was not created: )"
            R"(jail id 6 is held by the running jail "other", and FreeBSD lets a jail named by digits be only the )"
            R"(jail of that id; stop "other" first, or give this jail another name)");
  EXPECT_THAT(kernel->calls, ::testing::Each("List"));
  EXPECT_THAT(store->calls, ::testing::Not(::testing::Contains(::testing::StartsWith("Put"))));
  EXPECT_EQ(store->definitions["5"].root, "/jails/5");

  kernel->list_error = base::Error::New("kernel unreadable");
  EXPECT_EQ(start(R"({"id":"5"})").error().message(),
            R"(jail "5": could not tell whether another jail holds jail id 5, so it was not started: )"
            "kernel unreadable");
  kernel->list_error = {};

  // A dying jail holds its id as well, the last run of this very jail
  // included; until it is gone, nothing is started or stored.
  kernel->jails.clear();
  kernel->dying = {testutil::Prison("5", 5, true)};
  const std::string dying =
      R"(jail id 5 is still held by the dying jail "5" (removed, but kept by its processes or sockets), and FreeBSD )"
      R"(lets a jail named by digits be only the jail of that id; try again once it is gone, or give this jail )"
      R"(another name)";
  EXPECT_EQ(start(R"({"id":"5"})").error().message(), R"(jail "5" was not started: )" + dying);
  EXPECT_EQ(create(R"({"name":"5","root":"/jails/5c"})").error().message(), R"(jail "5" was not created: )" + dying);
  kernel->prisons_error = base::Error::New("jail_get: operation not permitted");
  EXPECT_EQ(create(R"({"name":"5","root":"/jails/5c"})").error().message(),
            R"(jail "5": could not tell whether another jail holds jail id 5, so it was not created: )"
            "jail_get: operation not permitted");
  kernel->prisons_error = {};
  EXPECT_THAT(kernel->calls, ::testing::Each(::testing::AnyOf("List", "Prisons")));
  EXPECT_EQ(store->definitions["5"].root, "/jails/5");
  kernel->dying = {testutil::Prison("other", 5, false), testutil::Prison("15", 15, true)};

  kernel->jails = {RunningJail("other", 6)};
  // Another dying jail's id, or a live one Prisons reports, is no holder.
  base::Result<Value> created = create(R"({"name":"5","root":"/jails/5c"})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(store->definitions["5"].root, "/jails/5c");
  ASSERT_TRUE(stop(R"({"id":"5"})").ok());
  kernel->calls.clear();
  ASSERT_TRUE(start(R"({"id":"5"})").ok());
  EXPECT_EQ(kernel->calls.back(), "StartFromDefinition 5");
}

// A jail started by other means under a name no file can carry has no
// definition: stop and delete remove it from the kernel only.
TEST_F(Lifecycle, AJailNamedBeyondTheStoresRuleHasNoDefinition) {
  kernel->jails = {RunningJail("a\\b", 3)};
  base::Result<Value> stopped = stop(R"({"id":"a\\b"})");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(kernel->calls.back(), "Stop a\\b");

  kernel->jails = {RunningJail("a\\b", 4)};
  base::Result<Value> deleted = del(R"({"id":"a\\b"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(kernel->calls.back(), "Stop a\\b");
  EXPECT_TRUE(kernel->jails.empty());
  EXPECT_EQ(start(R"({"id":"a\\b"})").error().message(), R"(jail "a\\b": no stored definition (create it first))");
}

// A stored file is held to what the tools require of their arguments: an
// operator's edit cannot start what jail.create refuses. Its count of
// mounts is not among them.
TEST_F(Lifecycle, StartRefusesWhatCreateRefuses) {
  model::JailDefinition comma = MakeDefinition("web01");
  comma.ip4 = {"em0|192.0.2.10", "192.0.2.1,192.0.2.2"};
  model::JailDefinition many = MakeDefinition("db");
  for (size_t i = 0; i < 300; ++i) many.mounts.push_back({"devfs", "", "/m" + std::to_string(i), false});
  store->definitions = {{"web01", comma}, {"db", many}};
  EXPECT_EQ(start(R"({"id":"web01"})").error().message(),
            R"(jailspec "web01": ip4 entry "192.0.2.1,192.0.2.2" holds a comma; give each address as an entry of its )"
            "own");
  EXPECT_TRUE(kernel->calls.empty());
  // A definition stored with an alias the start refuses (by an older agent,
  // or an operator's edit) is refused in the start's words before anything
  // on the host changes.
  model::JailDefinition prefixed = MakeDefinition("web02");
  prefixed.ip4 = {"em0|192.0.2.21/24"};
  store->definitions["web02"] = prefixed;
  EXPECT_EQ(start(R"({"id":"web02"})").error().message(),
            R"(jail address "em0|192.0.2.21/24": an interface alias must be a single address (/32))");
  EXPECT_TRUE(kernel->calls.empty());
  base::Result<Value> started = start(R"({"id":"db"})");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(kernel->calls.back(), "StartFromDefinition db");
}

// Create and update refuse what a start would refuse, in the start's words,
// before anything is stored: a definition that can never start is not
// recorded.
TEST_F(Lifecycle, CreateAndUpdateRefuseWhatAStartRefuses) {
  store->definitions["web01"] = MakeDefinition("web01");
  const model::JailDefinition before = store->definitions["web01"];
  struct Case {
    std::string addresses, want;
  } cases[] = {
      {R"("ip4":["em0|192.0.2.21/24"])",
       R"(jail address "em0|192.0.2.21/24": an interface alias must be a single address (/32))"},
      {R"("ip4":["192.0.2.20","em0|192.0.2.21/31"])",
       R"(jail address "em0|192.0.2.21/31": an interface alias must be a single address (/32))"},
      {R"("ip6":["em0|2001:db8::5/64"])",
       R"(jail address "em0|2001:db8::5/64": an interface alias must be a single address (/128))"},
      {R"("ip4":["Em0|192.0.2.21"])", R"(jail address "Em0|192.0.2.21": "Em0" is not an interface name)"},
      {R"("ip4":["em0|224.0.0.1"])", R"(jail address "em0|224.0.0.1": 224.0.0.1 is not a host address)"},
  };
  for (const Case& c : cases) {
    for (const std::string name : {"web01", "db"}) {
      const std::string args = R"({"name":")" + name + R"(","root":"/jails/)" + name + R"(",)" + c.addresses + "}";
      EXPECT_EQ(create(args).error().message(), c.want) << args;
      if (name == "web01") {
        EXPECT_EQ(update(args).error().message(), c.want) << args;
      }
    }
  }
  EXPECT_TRUE(kernel->calls.empty());
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(store->definitions.size(), 1u);
  EXPECT_EQ(store->definitions["web01"], before);
  // The forms a start takes still go in.
  ASSERT_TRUE(update(R"({"name":"web01","root":"/j","ip4":["em0|192.0.2.21/32","192.0.2.22/24"]})").ok());
  ASSERT_TRUE(create(R"({"name":"db","root":"/j","ip6":["em0|2001:db8::5/128","2001:db8::6/64"]})").ok());
}

// What a jail that stopped without the agent left behind comes down before
// a start mounts again; a teardown that refuses refuses the start.
TEST_F(Lifecycle, StartTakesDownWhatWasLeftFirst) {
  store->definitions["web01"] = MakeDefinition("web01");
  ASSERT_TRUE(start(R"({"id":"web01"})").ok());
  EXPECT_THAT(kernel->calls, ElementsAre("List", "ReleaseMounts web01", "StartFromDefinition web01"));

  // Running: left to the kernel, which refuses to create it again.
  kernel->calls.clear();
  kernel->start_refused = true;
  kernel->start_error = base::Error::New(R"(jail "web01" already exists)");
  EXPECT_EQ(start(R"({"id":"web01"})").error().message(), R"(jail "web01" already exists)");
  EXPECT_THAT(kernel->calls, ElementsAre("List", "StartFromDefinition web01"));

  kernel->jails.clear();
  kernel->calls.clear();
  kernel->release_error = base::Error::New(R"(jail "web01": /j/dev has nullfs from /x mounted, not this jail's devfs)");
  EXPECT_EQ(start(R"({"id":"web01"})").error().message(), kernel->release_error.message());
  EXPECT_THAT(kernel->calls, ElementsAre("List", "ReleaseMounts web01"));
  EXPECT_EQ(create(R"({"name":"web01","root":"/jails/web01"})").error().message(), kernel->release_error.message());
  EXPECT_TRUE(kernel->jails.empty());

  kernel->release_error = {};
  kernel->list_error = base::Error::New("kernel unreadable");
  EXPECT_EQ(start(R"({"id":"web01"})").error().message(),
            R"(jail "web01": could not tell whether it is running: kernel unreadable)");
}

// A stop that fails for any reason but the stop command fails the delete:
// the definition stays, so the delete can be retried.
TEST_F(Lifecycle, DeleteKeepsTheDefinitionWhenTheStopFails) {
  store->definitions["web01"] = MakeDefinition("web01");
  kernel->jails = {RunningJail("web01", 4)};
  kernel->stop_error = base::Error::New(R"(stop jail "web01": jail_remove 4: device busy)");
  base::Result<Value> got = del(R"({"id":"web01"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kernel->stop_error.message());
  EXPECT_EQ(store->definitions.count("web01"), 1u);
  EXPECT_THAT(store->calls, ::testing::Not(::testing::Contains("Delete web01")));
}

// Every changing tool waits for the lifecycle lock before it does
// anything, and goes on once it is free.
TEST_F(Lifecycle, EveryChangingToolWaitsForTheLifecycleLock) {
  using namespace std::chrono_literals;
  store->definitions["db"] = MakeDefinition("db");
  store->definitions["web01"] = MakeDefinition("web01");
  store->definitions["old"] = MakeDefinition("old");
  store->definitions["spare"] = MakeDefinition("spare");
  kernel->jails = {RunningJail("web01", 4), RunningJail("old", 5)};
  struct Case {
    const char* tool;
    testutil::TextTool* handler;
    const char* args;
  } cases[] = {
      {"jail.create", &create, R"({"name":"new","root":"/jails/new"})"},
      {"jail.start", &start, R"({"id":"db"})"},
      {"jail.stop", &stop, R"({"id":"web01"})"},
      {"jail.delete", &del, R"({"id":"old"})"},
      {"jail.update", &update, R"({"name":"spare","root":"/jails/spare2"})"},
  };
  for (const Case& c : cases) {
    kernel->calls.clear();
    store->calls.clear();
    std::future<base::Result<Value>> waiting;
    {
      std::lock_guard held(LifecycleMutex());
      waiting = std::async(std::launch::async, [&] { return (*c.handler)(c.args); });
      EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << c.tool;
      EXPECT_THAT(kernel->calls, ::testing::IsEmpty()) << c.tool;
      EXPECT_THAT(store->calls, ::testing::IsEmpty()) << c.tool;
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.tool;
    base::Result<Value> got = waiting.get();
    EXPECT_TRUE(got.ok()) << c.tool << ": " << got.error().message();
  }
}

TEST_F(Lifecycle, Update) {
  model::JailDefinition old = MakeDefinition("web01");
  old.mounts = {{"devfs", "", "/dev", false}};
  store->definitions["web01"] = old;
  base::Result<Value> got = update(R"({"name":"web01","root":"/jails/web01","persist":false,"execStart":["/etc/rc"]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Find("updated")->as_bool());
  EXPECT_EQ(base::json::Write(*got->Find("jail")),
            R"({"name":"web01","root":"/jails/web01","persist":true,"execStart":["/etc/rc"]})");
  EXPECT_TRUE(store->definitions.at("web01").mounts.empty());
  EXPECT_EQ(got->Find("task"), nullptr);

  model::JailDefinition before = store->definitions.at("web01");
  struct Case {
    std::string args;
    std::string want;
  } refusals[] = {
      {R"({"name":"db","root":"/jails/db"})", R"(jail "db" is not defined here; create it instead)"},
      {R"({"name":"web01","root":"/jails/web01","enforceStatfs":3})",
       R"(jailspec "web01": enforceStatfs must be 0, 1 or 2)"},
  };
  for (const Case& c : refusals) {
    base::Result<Value> r = update(c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Digits with no definition of their own name a jail id: "6" counts as
  // running while jail id 6 runs (a stored "5" is the subject of the
  // digits test). A file holding another jail is no definition.
  store->definitions["x"] = MakeDefinition("y");
  kernel->jails = {RunningJail("web01", 4), RunningJail("other", 6)};
  for (const char* name : {"web01", "6"}) {
    base::Result<Value> r = update(std::string(R"({"name":")") + name + R"(","root":"/x"})");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(),
              std::string("jail \"") + name + "\" is running; stop it before changing its definition");
  }
  EXPECT_EQ(update(R"({"name":"x","root":"/x"})").error().message(),
            R"(jail "x" is not defined here; create it instead)");
  EXPECT_EQ(store->definitions.at("x").name, "y");
  EXPECT_EQ(store->definitions.at("web01"), before);

  kernel->jails.clear();
  store->get_error = base::Error::New("jail spec store: web01.json: bad");
  EXPECT_EQ(update(R"({"name":"web01","root":"/x"})").error().message(),
            R"(jail "web01": the definition store is unreadable: jail spec store: web01.json: bad)");
  store->get_error = {};
  kernel->list_error = base::Error::New("kernel unreadable");
  EXPECT_EQ(update(R"({"name":"web01","root":"/x"})").error().message(),
            R"(jail "web01": could not tell whether it is running, so it was not changed: kernel unreadable)");
  kernel->list_error = {};
  store->put_error = base::Error::New("write failed");
  EXPECT_EQ(update(R"({"name":"web01","root":"/x"})").error().message(), R"(jail "web01": write failed)");
}

}  // namespace
}  // namespace tarnwick::jailsvc
