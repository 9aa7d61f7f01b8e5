// A fail-at-step-N sweep of "jail.import.apply": the private copy of the
// other manager's configuration (its file writes and the copy itself),
// jail(8)'s parser run on it and the definition store's write (every file
// operation) are counted together, and the Nth fails, for N = 0, 1, ...
// until the import succeeds. After every failure the store, the simulated
// host and the private-copy directory must be exactly as before.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/file.h"
#include "testutil/file_ops.h"
#include "host/jail/definition_store.h"
#include "importer/bastille.h"
#include "jailsvc/fakes.h"
#include "jailsvc/import_tools.h"
#include "jailsvc/kernel.h"
#include "testutil/fail_steps.h"
#include "testutil/host_fakes.h"
#include "testutil/sim_env.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

namespace fs = std::filesystem;
using testutil::Injected;

// The host layer's store over the given files.
class OpsStore final : public DefinitionStore {
 public:
  OpsStore(std::string dir, platform::Files& files) : store_(std::move(dir), files) {}
  base::Error Delete(const std::string& name) override { return store_.Delete(name); }
  base::Result<std::optional<model::JailDefinition>> Get(const std::string& name) override { return store_.Get(name); }
  base::Result<std::vector<model::JailDefinition>> List() override { return store_.List(); }
  base::Error Put(const model::JailDefinition& definition) override { return store_.Put(definition); }

 private:
  host::jail::DefinitionStore store_;
};

// Every file under `dir` (hidden ones too) with its bytes.
std::string Tree(const std::string& dir) {
  std::string out;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().string()] = e.is_directory() ? "(directory)" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& [path, bytes] : files) out += path + ": " + bytes + "\n";
  return out;
}

struct ImportSweep : ::testing::Test {
  testutil::SimEnv env;
  sim::SimPrograms programs{env.store(), testutil::Jailsim()};
  host::jail::testutil::FakeJexec jexec;
  testutil::FailSteps steps;
  std::shared_ptr<agentsvc::Runtime> rt = testutil::TestRuntime();
  std::string jails = env.Dir("bastille/jails");
  std::string priv = env.Dir("private");
  std::string store_dir = env.Dir("store");
  testutil::TextTool apply;

  // The store's and the private copy's writes, flushes and cuts, each a
  // step that may fail.
  testutil::HookedFiles files = [this] {
    testutil::HookedFiles f;
    f.on_write = [this, real = f.on_write](int fd, const void* data, std::size_t n) -> ssize_t {
      if (steps.Fail()) return Injected();
      return real(fd, data, n);
    };
    f.on_fsync = [this, real = f.on_fsync](int fd) {
      if (steps.Fail()) return Injected();
      return real(fd);
    };
    f.on_ftruncate = [this, real = f.on_ftruncate](int fd, off_t length) {
      if (steps.Fail()) return Injected();
      return real(fd, length);
    };
    return f;
  }();

  void SetUp() override {
    std::shared_ptr<HostKernel> kernel = testutil::SimKernel(env, jexec);
    auto store = std::make_shared<OpsStore>(store_dir, files);
    // The host as an import finds it: another jail running, one defined.
    ASSERT_GT(env.Persistent("other"), 0);
    model::JailDefinition db;
    db.name = "db";
    db.root = env.Dir("roots/db");
    ASSERT_TRUE(store->Put(db).ok());

    auto bastille = std::make_shared<importer::Bastille>(importer::Bastille::Host(
        env.files(),
        [this](const std::string& program, const std::vector<std::string>& args) -> base::Result<std::string> {
          if (steps.Fail()) return base::Error::New("injected failure");
          return RunBoundedParser(programs, base::SystemTime().steady, base::RunProcess, program, args);
        },
        jails));
    bastille->private_copy = [this](std::string_view data) -> base::Result<importer::PrivateFile> {
      if (steps.Fail()) return base::Error::FromErrno(EIO);
      return importer::PrivateCopyIn(files, priv, data);
    };
    const std::string dir = jails + "/web";
    fs::create_directories(dir + "/root");
    std::ofstream(dir + "/jail.conf") << "web {\n  path = " << dir << "/root;\n  host.hostname = web;\n  persist;\n}\n";
    auto sources = std::make_shared<const ImportSources>(ImportSources{{"bastille", bastille}});
    apply = JailImportApplyHandler(sources, kernel, store, HostStat, *rt);
  }

  std::string Snapshot() {
    return "store:\n" + Tree(store_dir) + "private:\n" + Tree(priv) + "bastille:\n" + Tree(jails) + "host:\n" +
           env.Dump();
  }
};

TEST_F(ImportSweep, AFailedApplyChangesNothing) {
  const std::string args = R"({"source":"bastille","name":"web"})";
  const std::string before = Snapshot();
  // A clean run: how many effects an import makes.
  steps.Reset(-1);
  auto clean = apply(args);
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  const int effects = steps.count();
  ASSERT_GE(effects, 5);
  const std::string imported = Snapshot();
  ASSERT_NE(imported, before);
  ASSERT_TRUE(fs::remove(store_dir + "/web.json"));
  ASSERT_EQ(Snapshot(), before);

  for (int n = 0; n <= effects; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    steps.Reset(n);
    auto r = apply(args);
    steps.Reset(-1);
    if (n < effects) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(Snapshot(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Snapshot(), imported);
    }
  }
}

}  // namespace
}  // namespace tarnwick::jailsvc
