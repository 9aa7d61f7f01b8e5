/*
 * Pins the JSON form of jail records and tasks, how host stamps fill jail metadata, and which
 * power status strings count as running. Listed builds one fully listed jail that the JSON and
 * stamp tests start from. The expected strings fix the key order and show which keys are left out
 * when their values are empty.
 */
#include "model/jail.h"

#include <gtest/gtest.h>

#include "model/task.h"

namespace tarnwick::model {
namespace {

namespace json = base::json;

Jail Listed() {
  Jail j;
  j.meta.id = "3";
  j.meta.name = "web01";
  j.status = kPowerRunning;
  j.os = "14.1-RELEASE";
  j.hostname = "web01.example";
  j.primary_ip = "10.0.0.5";
  j.jail_id = 3;
  return j;
}

TEST(JailJson, ListedRecord) {
  EXPECT_EQ(json::Write(Listed().ToJson()),
            R"({"id":"3","name":"web01","status":"RUN","os":"14.1-RELEASE","hostname":"web01.example",)"
            R"("ip":"10.0.0.5","vcpus":0,"ramBytes":0,"diskBytes":0,"jailId":3})");
  // A default jail still writes id, name and status as empty strings and the three sizes as zero,
  // while os, hostname, ip and jailId drop out of the output.
  EXPECT_EQ(json::Write(Jail{}.ToJson()), R"({"id":"","name":"","status":"","vcpus":0,"ramBytes":0,"diskBytes":0})");
}

TEST(JailStamp, OnlyNonEmptyValues) {
  std::vector<Jail> jails = {Listed(), Listed()};
  jails[1].meta.host = "old";
  // The stamp's host is empty, so only host_id is written: jail 0 keeps no host and jail 1 keeps
  // its earlier "old" instead of being cleared.
  StampJails(jails, HostStamp{"hid-1", "", "agent-9"});
  for (const Jail& j : jails) EXPECT_EQ(j.meta.host_id, "hid-1");
  EXPECT_EQ(jails[0].meta.host, "");
  EXPECT_EQ(jails[1].meta.host, "old");

  // A stamp carrying only a host sets host and leaves the host_id from the earlier stamp in place.
  jails[0].meta.Stamp(HostStamp{"", "h1", ""});
  EXPECT_EQ(jails[0].meta.host_id, "hid-1");
  EXPECT_EQ(jails[0].meta.host, "h1");
  // Once set, hostId and host are written directly after name and before status.
  EXPECT_EQ(json::Write(jails[0].ToJson()),
            R"({"id":"3","name":"web01","hostId":"hid-1","host":"h1","status":"RUN","os":"14.1-RELEASE",)"
            R"("hostname":"web01.example","ip":"10.0.0.5","vcpus":0,"ramBytes":0,"diskBytes":0,"jailId":3})");
}

TEST(PowerStatus, Running) {
  EXPECT_TRUE(IsRunning("RUN"));
  // Only the exact upper-case string matches. Lower case, a trailing space, the empty string and
  // another status are all false.
  for (const char* s : {"run", "RUN ", "", "STOP"}) EXPECT_FALSE(IsRunning(s)) << s;
}

TEST(TaskJson, TargetAlwaysWritten) {
  Task t;
  t.id = "x";
  t.action = "jail.start";
  t.status = kTaskAccepted;
  // The target object is written even when both its fields are empty. Name, progressPercent, the
  // two times, actor, note and the error fields appear only after the second half of the test sets
  // them.
  EXPECT_EQ(json::Write(t.ToJson()),
            R"({"id":"x","action":"jail.start","status":"accepted","target":{"kind":"","id":""}})");

  t.name = "n";
  t.progress_percent = 12.5;
  t.target = {"jail", "web01"};
  t.started_at = 1;
  t.finished_at = 2;
  t.actor = "a";
  t.note = "web01";
  t.error_code = "E";
  t.error_message = "m";
  EXPECT_EQ(json::Write(t.ToJson()),
            R"({"id":"x","name":"n","action":"jail.start","status":"accepted","progressPercent":12.5,)"
            R"("target":{"kind":"jail","id":"web01"},"startedEpochMs":1,"finishedEpochMs":2,"actor":"a",)"
            R"("note":"web01","errorCode":"E","errorMessage":"m"})");
}

}  // namespace
}  // namespace tarnwick::model
