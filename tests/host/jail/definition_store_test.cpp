/*
 * Tests DefinitionStore, which keeps each jail definition as NAME.json in a directory it creates
 * with mode 0700. Writes go to NAME.json.new, are synced, renamed, and the directory is synced.
 * The fixture points the store two levels below a fresh temp directory and writes or reads files
 * around the store to check its exact bytes and modes. Tests cover clearing interrupted writes,
 * name and directory validation, durability failures, and listing of operator-written files.
 */
#include "host/jail/definition_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "testutil/file_ops.h"
#include "testutil/temp_dir.h"

namespace tarnwick::host::jail {
namespace {

namespace fs = std::filesystem;

class DefinitionStoreTest : public ::testing::Test {
 protected:
  // dir_ lies two levels down, so the first Put must create both "a" and "specs" itself.
  void SetUp() override {
    tmp_ = testutil::MakeTempDir("specstore");
    dir_ = tmp_ + "/a/specs";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Writes straight to the directory, bypassing the store, to plant leftovers and operator files.
  void WriteRaw(const std::string& file, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/" + file) << text;
  }
  std::string ReadRaw(const std::string& file) {
    std::ifstream in(dir_ + "/" + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns only the permission bits, or 0 when stat fails.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static model::JailDefinition definition(const std::string& name) {
    model::JailDefinition s;
    s.name = name;
    s.root = "/j/" + name;
    return s;
  }

  std::string tmp_;
  std::string dir_;
};

// Only the temporary files of the store's own writes go: regular files
// named NAME.json.new, not a link or a directory of such a name, nor a
// definition, nor one named just .json.new (no jail has an empty name, so
// no write of the store's left it). A store with no directory yet has
// nothing to clear.
TEST_F(DefinitionStoreTest, ClearLeftoversRemovesOnlyInterruptedWrites) {
  DefinitionStore store(dir_, testutil::HostFiles());
  auto none = store.ClearLeftovers();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(store.Put(definition("web")).ok());
  WriteRaw("web.json.new", "{\"name\": \"we");
  WriteRaw("db.json.new", "");
  WriteRaw("notes.new", "x");
  WriteRaw(".json.new", "an operator's");
  fs::create_directories(dir_ + "/sub.json.new");
  fs::create_symlink(dir_ + "/web.json", dir_ + "/link.json.new");
  auto removed = store.ClearLeftovers();
  ASSERT_TRUE(removed) << removed.error().message();
  // Only the two regular NAME.json.new files go, reported in name order; the link, the directory,
  // notes.new and the nameless .json.new stay.
  EXPECT_EQ(*removed, (std::vector<std::string>{"db.json.new", "web.json.new"}));
  EXPECT_FALSE(fs::exists(dir_ + "/web.json.new"));
  EXPECT_TRUE(fs::exists(dir_ + "/notes.new"));
  EXPECT_EQ(ReadRaw(".json.new"), "an operator's");
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub.json.new"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json.new"));
  EXPECT_TRUE(store.Get("web").value().has_value());
}

TEST_F(DefinitionStoreTest, WritesExactBytesAndModes) {
  DefinitionStore store(dir_, testutil::HostFiles());
  ASSERT_TRUE(store.Put(definition("web")).ok());
  // Fields left unset, such as hostname, are absent here, while persist appears as false.
  EXPECT_EQ(ReadRaw("web.json"), "{\n  \"name\": \"web\",\n  \"root\": \"/j/web\",\n  \"persist\": false\n}\n");
  EXPECT_EQ(ModeOf(dir_ + "/web.json"), 0600u);
  // The new file is 0600 and each directory the store created is 0700.
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(tmp_ + "/a"), 0700u);
  EXPECT_FALSE(fs::exists(dir_ + "/web.json.new"));

  model::JailDefinition s = definition("web");
  s.enforce_statfs = 0;
  s.hostname = "a<b";
  s.mounts = {{"nullfs", "/data", "/srv", true}};
  s.exec_start = {"/bin/sh", "/etc/rc"};
  ASSERT_TRUE(store.Put(s).ok());
  EXPECT_EQ(ReadRaw("web.json"),
            "{\n"
            "  \"name\": \"web\",\n"
            "  \"root\": \"/j/web\",\n"
            "  \"hostname\": \"a\\u003cb\",\n"
            "  \"persist\": false,\n"
            "  \"mounts\": [\n"
            "    {\n"
            "      \"type\": \"nullfs\",\n"
            "      \"source\": \"/data\",\n"
            "      \"target\": \"/srv\",\n"
            "      \"readOnly\": true\n"
            "    }\n"
            "  ],\n"
            "  \"enforceStatfs\": 0,\n"
            "  \"execStart\": [\n"
            "    \"/bin/sh\",\n"
            "    \"/etc/rc\"\n"
            "  ]\n"
            "}\n");
  base::Result<std::optional<model::JailDefinition>> got = store.Get("web");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, s);
}

// List skips the .json.new file, and Put writes into the leftover rather than a fresh file, so its
// 0640 mode carries over to web.json.
TEST_F(DefinitionStoreTest, LeftoverNewFileIsReusedAndSkipped) {
  // Longer than the definition written over it, so a write that kept the
  // leftover's tail would leave undecodable bytes behind.
  const std::string leftover(4096, '#');
  WriteRaw("web.json.new", leftover);
  ::chmod((dir_ + "/web.json.new").c_str(), 0640);
  DefinitionStore store(dir_, testutil::HostFiles());
  base::Result<std::vector<model::JailDefinition>> list = store.List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  ASSERT_TRUE(store.Put(definition("web")).ok());
  EXPECT_EQ(ModeOf(dir_ + "/web.json"), 0640u);  // the leftover keeps its mode
  EXPECT_EQ(ReadRaw("web.json"), DefinitionStore::Encode(definition("web")));
  base::Result<std::optional<model::JailDefinition>> got = store.Get("web");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, definition("web"));
}

TEST_F(DefinitionStoreTest, PutIsDurableOrFails) {
  auto log = std::make_shared<testutil::SyncLog>();
  testutil::RecordingFiles files(log);
  DefinitionStore store(dir_, files);
  ASSERT_TRUE(store.Put(definition("web")).ok());
  // The new directories into their parents, the file, then the rename.
  EXPECT_EQ(log->synced, (std::vector<std::string>{tmp_, tmp_ + "/a", dir_ + "/web.json.new", dir_}));

  const struct {
    std::string fail;
    std::string want;
  } cases[] = {
      {dir_ + "/db.json.new", "sync " + dir_ + "/db.json.new: input/output error"},
      {dir_, "sync " + dir_ + ": input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // A failing sync of either the temp file or the directory fails Put with that sync's error.
    log->fail = c.fail;
    EXPECT_EQ(store.Put(definition("db")).message(), c.want);
  }
  // A fresh store under b must create and sync tmp_/b first, so failing that sync fails the Put.
  log->fail = tmp_ + "/b";
  DefinitionStore fresh(tmp_ + "/b/specs", files);
  EXPECT_EQ(fresh.Put(definition("web")).message(), "sync " + tmp_ + "/b: input/output error");
}

TEST_F(DefinitionStoreTest, InvalidDefinitionTouchesNothing) {
  DefinitionStore store(dir_, testutil::HostFiles());
  // The definition is checked before any directory is created.
  EXPECT_EQ(store.Put(definition("-web")).message(), R"(jailspec: invalid name "-web")");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DefinitionStoreTest, NameRule) {
  DefinitionStore store(dir_, testutil::HostFiles());
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../web", "a\\b", std::string("we\0b", 4)}) {
    base::Result<std::optional<model::JailDefinition>> got = store.Get(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().message().starts_with("jail spec store: invalid jail name \"")) << name;
    EXPECT_FALSE(store.Delete(name).ok());
  }
  EXPECT_EQ(store.Get("../web").error().message(), R"(jail spec store: invalid jail name "../web")");
  // A NUL inside the directory path makes Put, List and Get fail, with the path quoted in Put's
  // message.
  DefinitionStore bad_dir(dir_ + std::string("\0x", 2), testutil::HostFiles());
  EXPECT_EQ(bad_dir.Put(definition("web")).message(),
            "jail spec store: invalid directory " + base::Quote(dir_ + std::string("\0x", 2)));
  EXPECT_FALSE(bad_dir.List().ok());
  EXPECT_FALSE(bad_dir.Get("web").ok());
}

TEST_F(DefinitionStoreTest, GetAndDeleteOfAbsentDefinition) {
  DefinitionStore store(dir_, testutil::HostFiles());
  // An absent definition is a successful empty result, and deleting it again succeeds.
  base::Result<std::optional<model::JailDefinition>> got = store.Get("web");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store.Delete("web").ok());
  ASSERT_TRUE(store.Put(definition("web")).ok());
  EXPECT_TRUE(store.Delete("web").ok());
  EXPECT_FALSE(fs::exists(dir_ + "/web.json"));
}

// The jail name comes from the file's content, not its file name ("web.json" yields db). Keys
// match regardless of case, unknown keys are ignored, and ".json" counts as a definition.
// Non-.json files and directories are skipped. Results are sorted by name: alpha, db, mid.
TEST_F(DefinitionStoreTest, ListingReadsWhatOperatorsWrote) {
  DefinitionStore store(dir_, testutil::HostFiles());
  base::Result<std::vector<model::JailDefinition>> empty = store.List();  // no directory yet
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  WriteRaw("web.json", R"(  {"name": "db", "root": "/j/db", "unknown": 1}  )");
  WriteRaw("z.json", R"({"NAME": "alpha", "Root": "/j/a"})");
  WriteRaw(".json", R"({"name": "mid"})");
  WriteRaw("notes.txt", "{");
  fs::create_directories(dir_ + "/x.json");
  base::Result<std::vector<model::JailDefinition>> list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[0].root, "/j/a");
  EXPECT_EQ((*list)[1].name, "db");
  EXPECT_EQ((*list)[2].name, "mid");

  // One unreadable file fails Get with its file name in the message, and fails the whole List.
  WriteRaw("broken.json", "{");
  base::Result<std::optional<model::JailDefinition>> got = store.Get("broken");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("jail spec store: broken.json: ")) << got.error().message();
  EXPECT_FALSE(store.List().ok());
}

}  // namespace
}  // namespace tarnwick::host::jail
