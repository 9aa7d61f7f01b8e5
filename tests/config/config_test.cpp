#include "config/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "testutil/temp_dir.h"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir("config");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& content) {
    std::string path = (dir_ / "agent.json").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The configuration a file holding `content` gives the jail service.
  AgentConfig Load(const std::string& content) {
    auto c = LoadAgent(File(content), "jail", true, hostname_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : AgentConfig{};
  }

  static AgentConfig Defaults() {
    AgentConfig c;
    c.hostname = "host-a";
    c.service = "jail";
    c.mcp.listen = "127.0.0.1:9742";
    return c;
  }

  fs::path dir_;
  HostnameSource hostname_ = [] { return base::Result<std::string>("host-a"); };
};

TEST_F(ConfigTest, DefaultsWithoutAFile) {
  for (const std::string& path : {std::string(), (dir_ / "absent.json").string()}) {
    auto c = LoadAgent(path, "jail", true, hostname_);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, Defaults());
    EXPECT_EQ(c->mcp.path, "/mcp/sse");
    EXPECT_EQ(c->log_level, "info");
    EXPECT_EQ(c->heartbeat_interval_sec, 15);
    EXPECT_EQ(c->listen_addr, "127.0.0.1");
  }
}

TEST_F(ConfigTest, AMissingFileIsSaidInTheLog) {
  std::vector<std::string> lines;
  base::LogSink previous = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::string absent = (dir_ / "absent.json").string();
  auto c = LoadAgent(absent, "jail", true, hostname_);
  (void)LoadAgent("", "jail", true, hostname_);  // no file named, nothing to say
  base::SetLogSink(previous);
  ASSERT_TRUE(c);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("config: " + absent + " does not exist; starting on the built-in defaults"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(Load("{}"), Defaults());
  EXPECT_EQ(Load("null"), Defaults());
}

TEST_F(ConfigTest, EachKeyLandsInItsField) {
  struct Case {
    std::string json;
    std::function<void(AgentConfig&)> want;  // applied to the defaults
  };
  const Case cases[] = {
      {R"({"hostId":"h1"})", [](AgentConfig& c) { c.host_id = "h1"; }},
      {R"({"hostname":"box"})", [](AgentConfig& c) { c.hostname = "box"; }},
      {R"({"fqdn":"box.example"})", [](AgentConfig& c) { c.fqdn = "box.example"; }},
      {R"({"instanceId":"i-1"})", [](AgentConfig& c) { c.instance_id = "i-1"; }},
      {R"({"controlPlaneUrl":"https://cp"})", [](AgentConfig& c) { c.control_plane_url = "https://cp"; }},
      {R"({"listenAddr":"0.0.0.0"})", [](AgentConfig& c) { c.listen_addr = "0.0.0.0"; }},
      {R"({"listenPort":8080})", [](AgentConfig& c) { c.listen_port = 8080; }},
      {R"({"heartbeatIntervalSec":30})", [](AgentConfig& c) { c.heartbeat_interval_sec = 30; }},
      {R"({"dataDir":"/var/db/x"})", [](AgentConfig& c) { c.data_dir = "/var/db/x"; }},
      {R"({"logLevel":"debug"})", [](AgentConfig& c) { c.log_level = "debug"; }},
      {R"({"labels":{"b":"2","a":"1","a":"3"}})", [](AgentConfig& c) { c.labels = {{"a", "3"}, {"b", "2"}}; }},
      {R"({"mcp":{"listen":"0.0.0.0:9742"}})", [](AgentConfig& c) { c.mcp.listen = "0.0.0.0:9742"; }},
      {R"({"mcp":{"path":"/sse"}})", [](AgentConfig& c) { c.mcp.path = "/sse"; }},
      {R"({"mcp":{"tlsCert":"c.pem","tlsKey":"k.pem"}})",
       [](AgentConfig& c) {
         c.mcp.tls_cert = "c.pem";
         c.mcp.tls_key = "k.pem";
       }},
      {R"({"mcp":{"endpoint":"https://e/mcp"}})", [](AgentConfig& c) { c.mcp.endpoint = "https://e/mcp"; }},
      {R"({"mcp":{"streamPath":"/mcp"}})", [](AgentConfig& c) { c.mcp.stream_path = "/mcp"; }},
      {R"({"mcp":{"allowedOrigins":["https://a",null]}})",
       [](AgentConfig& c) { c.mcp.allowed_origins = {"https://a", ""}; }},
      {R"({"mcp":{"auditTrail":"off"}})", [](AgentConfig& c) { c.mcp.audit_trail = "off"; }},
      {R"({"mcp":{"auditArgumentsFor":["jail.start"]}})",
       [](AgentConfig& c) { c.mcp.audit_arguments_for = {"jail.start"}; }},
      {R"({"mcp":{"sessionTtlSec":60,"keepAliveSec":5,"maxSessions":-1}})",
       [](AgentConfig& c) {
         c.mcp.session_ttl_sec = 60;
         c.mcp.keep_alive_sec = 5;
         c.mcp.max_sessions = -1;
       }},
      {R"({"auth":{"tokenFile":"/etc/t","token":"s"}})",
       [](AgentConfig& c) {
         c.auth.token_file = "/etc/t";
         c.auth.token = "s";
       }},
      // Letter case is not significant; an exact match is preferred.
      {R"({"HOSTID":"h2","Mcp":{"PATH":"/x"}})",
       [](AgentConfig& c) {
         c.host_id = "h2";
         c.mcp.path = "/x";
       }},
      {R"({"fqdn":"exact","FQDN":"folded"})", [](AgentConfig& c) { c.fqdn = "exact"; }},
      // A repeated key overwrites; unknown keys and null leave things as they were.
      {R"({"fqdn":"a","fqdn":"b"})", [](AgentConfig& c) { c.fqdn = "b"; }},
      {R"({"unknown":{"deep":[1]},"logLevel":null,"mcp":null,"labels":null})", [](AgentConfig&) {}},
      // The service is always the service kind.
      {R"({"service":"bhyve"})", [](AgentConfig&) {}},
      // Normalize fills emptied values again.
      {R"({"hostname":"","listenAddr":"","logLevel":"","heartbeatIntervalSec":-1,"mcp":{"path":""}})",
       [](AgentConfig&) {}},
      {R"({"heartbeatIntervalSec":0})", [](AgentConfig&) {}},
  };
  for (const Case& c : cases) {
    AgentConfig want = Defaults();
    c.want(want);
    EXPECT_EQ(Load(c.json), want) << c.json;
  }
}

// A key no field takes does not stop the load (an older file may carry
// keys this version no longer reads), but the log names each, with where it
// stands and, for a likely slip, what was meant.
TEST_F(ConfigTest, EachUnknownKeyIsNamedInTheLog) {
  struct Case {
    std::string json;
    std::vector<std::string> said;  // after "config: FILE: "
  };
  const Case cases[] = {
      {R"({"mcp":{"listne":"127.0.0.1:26001"}})",
       {R"(unknown key "listne" in "mcp" (ignored; did you mean "listen"?))"}},
      {R"({"mcp.listen":"127.0.0.1:26001"})",
       {R"(unknown key "mcp.listen" at the top level (ignored; write it as {"mcp": {"listen": ...}}))"}},
      {R"({"hostid":"h","Auth":{"tokenfile":"/t","toke":"x"},"colour":"blue","mcp":{"zzz":1}})",
       {R"(unknown key "colour" at the top level (ignored))", R"(unknown key "zzz" in "mcp" (ignored))",
        R"(unknown key "toke" in "auth" (ignored; did you mean "token"?))"}},
      // Known keys in any letter case, the labels' own keys and sections
      // given as null are no news.
      {R"({"HOSTID":"h","labels":{"anything":"x"},"mcp":null,"auth":{"TOKEN":"t"}})", {}},
      // A key with a line break in it cannot forge a line of its own.
      {"{\"a\\nb\":1}", {R"(unknown key "a\nb" at the top level (ignored))"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    base::LogSink previous = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    std::string path = File(c.json);
    auto loaded = LoadAgent(path, "jail", true, hostname_);
    base::SetLogSink(previous);
    EXPECT_TRUE(loaded) << c.json;
    ASSERT_EQ(lines.size(), c.said.size()) << c.json;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = "config: " + path + ": " + c.said[i] + "\n";
      EXPECT_TRUE(lines[i].ends_with(want)) << lines[i] << "\nwant: " << want;
    }
  }
  // Unknown keys change nothing.
  EXPECT_EQ(Load(R"({"mcp.listen":"127.0.0.1:26001","mcp":{"listne":"x"}})"), Defaults());
}

TEST_F(ConfigTest, GenericListenAddressCountsAsUnset) {
  struct Case {
    std::string listen;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:9740", "127.0.0.1:9742"},
      {"", "127.0.0.1:9742"},
      {"0.0.0.0:9742", "0.0.0.0:9742"},
      {"127.0.0.1:9741", "127.0.0.1:9741"},
      {"localhost:9740", "localhost:9740"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(R"({"mcp":{"listen":")" + c.listen + R"("}})").mcp.listen, c.want) << c.listen;
  }
  EXPECT_EQ(DefaultListenFor("jail"), "127.0.0.1:9742");
  EXPECT_EQ(DefaultListenFor("unknown"), "127.0.0.1:9740");
  EXPECT_EQ(DefaultListenFor(""), "127.0.0.1:9740");

  // Another kind without a port of its own keeps the generic address.
  auto other = LoadAgent("", "other", true, hostname_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->mcp.listen, "127.0.0.1:9740");
  EXPECT_EQ(other->service, "other");
}

TEST_F(ConfigTest, BrokenFilesStopTheLoad) {
  const std::string broken[] = {
      "",                                    // zero bytes
      "{",                                   // cut short
      "not json",
      R"({"a":1,})",                         // trailing comma
      "[]",                                  // not an object
      R"({"listenPort":"80"})",              // text for a number
      R"({"listenPort":1.5})",               // fraction for an integer
      R"({"hostname":7})",                   // number for a text
      R"({"mcp":"x"})",                      // text for a section
      R"({"mcp":{"allowedOrigins":"x"}})",   // text for a list
      R"({"labels":{"a":1}})",               // number as a label
      R"({"mcp":{"maxSessions":1e400}})",    // out of range
      "{} {}",                               // trailing data
  };
  for (const std::string& content : broken) {
    auto c = LoadAgent(File(content), "jail", true, hostname_);
    EXPECT_FALSE(c) << content;
  }
  auto c = LoadAgent(File(R"({"hostname":7})"), "jail", true, hostname_);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("hostname"), std::string::npos) << c.error().message();

  // A failed decode leaves the target as it was, the fields decoded before
  // the failing one included (fqdn and the section's listen come first).
  AgentConfig target = Defaults();
  base::Error err =
      LoadJSON(File(R"({"fqdn":"x","mcp":{"listen":"127.0.0.1:1","maxSessions":"many"}})"), target, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("maxSessions"), std::string::npos) << err.message();
  EXPECT_EQ(target, Defaults());
}

TEST_F(ConfigTest, ReadFailures) {
  std::string absent = (dir_ / "absent.json").string();
  auto missing = LoadAgent(absent, "jail", false, hostname_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + absent + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));

  // A directory is no configuration file, missing files allowed or not.
  auto dir = LoadAgent(dir_.string(), "jail", true, hostname_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::IsErrno(dir.error(), EISDIR)) << dir.error().message();
}

TEST_F(ConfigTest, HostnameThatCannotBeReadStaysEmpty) {
  hostname_ = [] { return base::Result<std::string>(base::Error::FromErrno(EPERM)); };
  auto c = LoadAgent("", "jail", true, hostname_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hostname, "");
  EXPECT_EQ(DefaultAgent(hostname_).hostname, "");
  EXPECT_EQ(DefaultAgent(hostname_).mcp.listen, "127.0.0.1:9740");
  EXPECT_EQ(DefaultAgent(hostname_).service, "");
}

}  // namespace
}  // namespace tarnwick::config
