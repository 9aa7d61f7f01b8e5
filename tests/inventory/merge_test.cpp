/*
 * Table-driven tests of Merge, which joins definitions from the agent store and jail.conf files
 * with kernel prisons, optional process counts and the problems met while reading them. Each case
 * checks the items through one JSON string, plus the complete flag. The problems must come back
 * unchanged. A second test checks how ToJson writes a jail's root facts, or the reasons they are
 * unknown, and how it writes a Problem.
 */
#include "inventory/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::inventory {
namespace {

// Definition fields in order: name, origin, path, hostname, source; an agent definition always has
// origin "agent" and the one store as its source.
Definition agent(std::string name, std::string path = "", std::string hostname = "") {
  return {std::move(name), "agent", std::move(path), std::move(hostname), "agent definition store"};
}
// A jail.conf definition has no hostname; its source is the file that defines it.
Definition conf(std::string name, std::string path, std::string file = "/etc/jail.conf") {
  return {std::move(name), "jailconf", std::move(path), "", std::move(file)};
}
// KernelJail fields in order: jid, name, path, hostname, IPv4 addresses, dying.
model::KernelJail prison(int jid, std::string name, std::string path = "", bool dying = false) {
  return {jid, std::move(name), std::move(path), "", {}, dying};
}

// The third field is hidesJails: true for the failures of the store, jail.conf and the kernel,
// false for the process counts.
const Problem kStoreFailed{"agent definition store", "boom", true};
const Problem kConfFailed{"jail.conf", "/etc/jail.conf: exit status 1", true};
const Problem kKernelFailed{"kernel (jail_get)", "jail_get: operation not permitted", true};
const Problem kCountsFailed{"process counts (kern.proc)", "sysctl kern.proc.proc: no memory", false};

struct Case {
  const char* what;
  // An agent definition not running offers start and delete, and offers stop and delete when
  // running; a jail.conf definition offers stop only while running and nothing otherwise.
  std::vector<Definition> defs;
  // The kernel's path wins and a definition's path fills an empty one; a nameless prison is
  // dropped. Of several prisons with one name, the last live one is reported and the dying ones go
  // to dyingJids. With only dying prisons the item is dying under the first jid, with no processes
  // key and no action.
  std::vector<model::KernelJail> prisons;
  // nullopt means the counts are unknown: running items stay running and get no processes key.
  // Otherwise counts are keyed by jid, so {{3, 3}, {0, 40}} gives jid 3 three processes and the
  // jid 0 entry matches no item. A running prison missing from the map counts 0 and becomes
  // running-empty.
  std::optional<ProcessCountMap> counts;
  // Expected back unchanged. A failed definition source marks definition-less prisons unverified,
  // keeping running or running-empty instead of unmanaged-running, and leaves an agent jail only
  // delete. A failed kernel read turns defined into unknown with no action.
  std::vector<Problem> problems;
  const char* items;  // the items as JSON
  // False exactly when some problem has hidesJails set; a failed process count leaves it true.
  bool complete;
};

const std::optional<ProcessCountMap> kNoCounts;

// Same-name jail.conf definitions merge when their paths are equal or one is empty: one origin,
// with each distinct file named once in a single ", "-joined source. Agent definitions merge only
// on equal paths. Any other pair, and any name defined by both the agent and jail.conf, is a
// conflict that lists every origin and source. A conflict offers nothing when stopped and only
// stop when running. Items come out sorted by name.
const Case kCases[] = {
    {"nothing at all", {}, {}, kNoCounts, {}, "[]", true},
    {"defined by the agent, not running", {agent("web", "/j/web", "web.local")}, {}, ProcessCountMap{}, {},
     R"([{"name":"web","state":"defined","path":"/j/web","hostname":"web.local","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["start","delete"]}])",
     true},
    {"agent jail running with processes", {agent("web", "/j/web")}, {prison(3, "web", "/j/web")},
     ProcessCountMap{{3, 3}, {0, 40}}, {},
     R"([{"name":"web","state":"running","jid":3,"path":"/j/web","processes":3,"origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["stop","delete"]}])",
     true},
    {"running with no process is running-empty", {agent("web", "/j/web")}, {prison(3, "web", "/j/web")},
     ProcessCountMap{{0, 40}}, {},
     R"([{"name":"web","state":"running-empty","jid":3,"path":"/j/web","processes":0,"origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["stop","delete"]}])",
     true},
    {"counts unknown: running, no processes key", {agent("web", "/j/web")}, {prison(3, "web", "/j/web")},
     kNoCounts, {kCountsFailed},
     R"([{"name":"web","state":"running","jid":3,"path":"/j/web","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["stop","delete"]}])",
     true},
    {"kernel path wins, the definition's fills a gap", {agent("a", "/def/a"), agent("b", "/def/b")},
     {prison(1, "a", "/kern/a"), prison(2, "b", "")}, kNoCounts, {},
     R"([{"name":"a","state":"running","jid":1,"path":"/kern/a","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["stop","delete"]},)"
     R"({"name":"b","state":"running","jid":2,"path":"/def/b","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["stop","delete"]}])",
     true},
    {"running without a definition", {}, {{5, "x", "/j/x", "x.local", {"10.0.0.5"}, false}}, ProcessCountMap{{5, 0}},
     {},
     R"([{"name":"x","state":"unmanaged-running","jid":5,"path":"/j/x","hostname":"x.local","ip4":["10.0.0.5"],)"
     R"("processes":0,"actions":["stop"]}])",
     true},
    {"running without a definition while a definition source failed", {}, {prison(5, "x"), prison(6, "y")},
     ProcessCountMap{{5, 2}}, {kConfFailed},
     R"([{"name":"x","state":"running","jid":5,"processes":2,"unverified":true,"actions":["stop"]},)"
     R"({"name":"y","state":"running-empty","jid":6,"processes":0,"unverified":true,"actions":["stop"]}])",
     false},
    {"unverified and counts unknown stays running", {}, {prison(5, "x")}, kNoCounts, {kStoreFailed},
     R"([{"name":"x","state":"running","jid":5,"unverified":true,"actions":["stop"]}])", false},
    {"defined by the agent and jail.conf, not running", {agent("web", "/j/web"), conf("web", "/j/web")}, {},
     ProcessCountMap{}, {},
     R"([{"name":"web","state":"conflict","path":"/j/web","origins":["agent","jailconf"],)"
     R"("sources":["agent definition store","/etc/jail.conf"],"actions":[]}])",
     true},
    {"the same conflict running can only be stopped", {agent("web", "/j/web"), conf("web", "/j/web")},
     {prison(9, "web", "/j/web")}, ProcessCountMap{{9, 0}}, {},
     R"([{"name":"web","state":"conflict","jid":9,"path":"/j/web","processes":0,"origins":["agent","jailconf"],)"
     R"("sources":["agent definition store","/etc/jail.conf"],"actions":["stop"]}])",
     true},
    {"two jail.conf files, one without a path, are one definition",
     {conf("web", "", "/etc/jail.conf"), conf("web", "/j/web", "/etc/jail.conf.d/web.conf")}, {}, kNoCounts, {},
     R"([{"name":"web","state":"defined","path":"/j/web","origins":["jailconf"],)"
     R"("sources":["/etc/jail.conf, /etc/jail.conf.d/web.conf"],"actions":[]}])",
     true},
    {"two jail.conf files with different paths conflict",
     {conf("web", "/a", "/etc/jail.conf"), conf("web", "/b", "/etc/jail.conf.d/web.conf")}, {}, kNoCounts, {},
     R"([{"name":"web","state":"conflict","path":"/a","origins":["jailconf","jailconf"],)"
     R"("sources":["/etc/jail.conf","/etc/jail.conf.d/web.conf"],"actions":[]}])",
     true},
    {"the same file twice is named once", {conf("web", "/a"), conf("web", "/a")}, {}, kNoCounts, {},
     R"([{"name":"web","state":"defined","path":"/a","origins":["jailconf"],"sources":["/etc/jail.conf"],)"
     R"("actions":[]}])",
     true},
    {"agent definitions merge only on equal paths", {agent("web", ""), agent("web", "/j/web")}, {}, kNoCounts, {},
     R"([{"name":"web","state":"conflict","path":"/j/web","origins":["agent","agent"],)"
     R"("sources":["agent definition store","agent definition store"],"actions":[]}])",
     true},
    {"a jail.conf jail never offers start or delete", {conf("web", "/j/web")}, {prison(2, "web", "/j/web")},
     ProcessCountMap{{2, 1}}, {},
     R"([{"name":"web","state":"running","jid":2,"path":"/j/web","processes":1,"origins":["jailconf"],)"
     R"("sources":["/etc/jail.conf"],"actions":["stop"]}])",
     true},
    {"a jail.conf jail not running has no action", {conf("web", "/j/web")}, {}, kNoCounts, {},
     R"([{"name":"web","state":"defined","path":"/j/web","origins":["jailconf"],"sources":["/etc/jail.conf"],)"
     R"("actions":[]}])",
     true},
    {"re-created while the old prison is dying", {agent("web", "/j/web")},
     {prison(4, "web", "/j/web", true), prison(7, "web", "/j/web"), prison(8, "web", "/j/web", true)},
     ProcessCountMap{{7, 2}, {4, 1}}, {},
     R"([{"name":"web","state":"running","jid":7,"path":"/j/web","processes":2,"dyingJids":[4,8],)"
     R"("origins":["agent"],"sources":["agent definition store"],"actions":["stop","delete"]}])",
     true},
    {"the last live prison of a name is the live one", {}, {prison(4, "web", "/old"), prison(7, "web", "/new")},
     kNoCounts, {}, R"([{"name":"web","state":"unmanaged-running","jid":7,"path":"/new","actions":["stop"]}])",
     true},
    {"only dying prisons", {agent("web", "/j/web")},
     {prison(4, "web", "/j/web", true), prison(6, "web", "/j/web", true)}, ProcessCountMap{{4, 1}}, {},
     R"([{"name":"web","state":"dying","jid":4,"path":"/j/web","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":[]}])",
     true},
    {"a prison without a name is dropped", {}, {prison(3, "")}, kNoCounts, {}, "[]", true},
    {"kernel unreadable: defined becomes unknown", {agent("web", "/j/web"), agent("x"), conf("x", "/x")}, {},
     kNoCounts, {kKernelFailed, kCountsFailed},
     R"([{"name":"web","state":"unknown","path":"/j/web","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":[]},)"
     R"({"name":"x","state":"conflict","path":"/x","origins":["agent","jailconf"],)"
     R"("sources":["agent definition store","/etc/jail.conf"],"actions":[]}])",
     false},
    {"a failed definition source: an agent jail offers only delete", {agent("web", "/j/web")}, {}, ProcessCountMap{},
     {kConfFailed},
     R"([{"name":"web","state":"defined","path":"/j/web","unverified":true,"origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["delete"]}])",
     false},
    {"a failed process count hides nothing", {agent("web", "/j/web")}, {}, kNoCounts, {kCountsFailed},
     R"([{"name":"web","state":"defined","path":"/j/web","origins":["agent"],)"
     R"("sources":["agent definition store"],"actions":["start","delete"]}])",
     true},
    {"items sorted by name whatever the input order", {conf("m", "/m"), agent("b", "/b")},
     {prison(1, "z"), prison(2, "a")}, kNoCounts, {},
     R"([{"name":"a","state":"unmanaged-running","jid":2,"actions":["stop"]},)"
     R"({"name":"b","state":"defined","path":"/b","origins":["agent"],"sources":["agent definition store"],)"
     R"("actions":["start","delete"]},)"
     R"({"name":"m","state":"defined","path":"/m","origins":["jailconf"],"sources":["/etc/jail.conf"],)"
     R"("actions":[]},)"
     R"({"name":"z","state":"unmanaged-running","jid":1,"actions":["stop"]}])",
     true},
};

TEST(Merge, StatesOriginsAndActions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Inventory inv = Merge(c.defs, c.prisons, c.counts, c.problems);
    base::json::Value items = base::json::Value::Array();
    // Writing every item into one array lets a case's whole expectation, item order included,
    // compare as a single string.
    for (const Jail& j : inv.items) items.Push(ToJson(j));
    EXPECT_EQ(base::json::Write(items), c.items);
    EXPECT_EQ(inv.complete, c.complete);
    EXPECT_EQ(inv.problems, c.problems);
  }
}

// Root facts are written when known and replaced by their reasons when not, as shown on a bare
// defined item.
TEST(Merge, RootFactsAndProblemsAsJson) {
  Jail j;
  j.name = "web";
  j.state = "defined";
  j.userland = "14.2-RELEASE";
  j.disk_used_bytes = 0;  // a known zero is written
  // An empty reason is left out of the JSON.
  j.disk_unknown = "";
  EXPECT_EQ(base::json::Write(ToJson(j)),
            R"({"name":"web","state":"defined","userland":"14.2-RELEASE","diskUsedBytes":0,"actions":[]})");
  j.userland.clear();
  j.userland_unknown = "the jail has no root path";
  // With no byte count, diskUsedBytes is dropped and its reason is written; the cleared userland
  // is likewise left out for userlandUnknown.
  j.disk_used_bytes.reset();
  j.disk_unknown = "the jail has no root path";
  EXPECT_EQ(base::json::Write(ToJson(j)),
            R"({"name":"web","state":"defined","userlandUnknown":"the jail has no root path",)"
            R"("diskUnknown":"the jail has no root path","actions":[]})");
  EXPECT_EQ(base::json::Write(ToJson(Problem{"jail.conf", "x <y>", false})),
            R"({"source":"jail.conf","detail":"x \u003cy\u003e","hidesJails":false})");
}

}  // namespace
}  // namespace tarnwick::inventory
