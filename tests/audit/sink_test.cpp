/*
 * Drives the audit Sink against real files in a temporary directory, using hooked file operations
 * to inject write, fsync and truncate failures. Open creates the trail's directory and a 32-byte
 * key file, refuses a second holder, checks only the last line against its own hash, and resumes
 * the chain from it. Write hashes each entry onto the one before, appends it as a line and flushes
 * it, while WriteThen hands an entry over and reports through a callback. Close ends the sink for
 * good. After each scenario, VerifyTrail reads the whole file again to check the chain.
 */
#include "audit/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "audit/trail_verifier.h"
#include "base/crypto.h"
#include "base/log.h"
#include "testutil/file_ops.h"
#include "testutil/temp_dir.h"

namespace tarnwick::audit {
namespace {

namespace fs = std::filesystem;
using testutil::VerifyTrail;

// Each test gets a fresh directory. The trail sits in a logs subdirectory that Open has to create,
// and TearDown removes everything.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir("audit");
    path_ = (dir_ / "logs" / "audit.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed Open records a test failure and returns nullptr.
  std::unique_ptr<Sink> MustOpen(platform::Files& files = testutil::HostFiles()) {
    auto sink = Open(path_, files, base::RandomBytes);
    EXPECT_TRUE(sink) << sink.error().message();
    return sink ? std::move(*sink) : nullptr;
  }

  // Entries carry the real time and a random id, so the tests compare hashes, actions and messages
  // rather than fixed bytes.
  static Entry Make(const std::string& action) {
    Entry e = New(model::EpochMsOf(std::chrono::system_clock::now()), base::RandomBytes, action, {"tool", action},
                  std::string(kSuccess));
    e.actor.service_name = "bearer-token";
    e.after["argsDigest"] = "d";
    return e;
  }

  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Overwrite replaces the whole trail. WriteKey replaces the key file kept beside it at path_ +
  // ".key".
  void Overwrite(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
  void WriteKey(const std::string& bytes) const {
    std::ofstream(path_ + ".key", std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::string path_;
};

// Three entries, close, reopen: the fourth entry's prev hash is the third's, recovered from the
// file. The file's first line has no prevEntryHash key at all.
TEST_F(SinkTest, ChainContinuesAcrossReopen) {
  auto sink = MustOpen();
  std::vector<std::string> hashes;
  for (const char* action : {"jail.list", "jail.get", "jail.start"}) {
    Entry e = Make(action);
    ASSERT_FALSE(sink->Write(e));
    hashes.push_back(e.entry_hash);
  }
  ASSERT_FALSE(sink->Close());

  sink = MustOpen();
  Entry e = Make("jail.stop");
  ASSERT_FALSE(sink->Write(e));
  EXPECT_EQ(e.prev_entry_hash, hashes.back());

  // An empty problem means the whole chain is sound. parsed holds the entries in file order.
  auto check = VerifyTrail(path_);
  EXPECT_EQ(check.problem, "");
  ASSERT_EQ(check.entries, 4u);
  EXPECT_EQ(check.parsed[0].prev_entry_hash, "");
  const std::string content = Read();
  EXPECT_EQ(content.substr(0, content.find('\n')).find("prevEntryHash"), std::string::npos);
  EXPECT_EQ(check.parsed[1].prev_entry_hash, hashes[0]);
  EXPECT_EQ(check.parsed[3].action, "jail.stop");
}

// Open reads and checks only the final line, so edits further back pass Open and are caught only
// by VerifyTrail. Each case pairs the Open result with the whole-chain report.
TEST_F(SinkTest, OpenChecksOnlyTheLastLine) {
  {
    auto sink = MustOpen();
    for (const char* action : {"jail.list", "jail.get", "jail.start"}) {
      Entry e = Make(action);
      ASSERT_FALSE(sink->Write(e));
    }
  }
  const std::string good = Read();
  const size_t second = good.find('\n') + 1;
  const size_t third = good.find('\n', second) + 1;
  struct Case {
    std::string name;
    std::string content;
    std::string open_error;     // empty: Open succeeds
    std::string verify_prefix;  // what the whole-chain check reports
  };
  // middle_edit alters the second entry and last_edit the third. copied repeats the second line at
  // the end. hand_line does the same but alters that repeated line, so it no longer matches its
  // own hash.
  std::string middle_edit = good;
  middle_edit.replace(middle_edit.find("jail.get"), 8, "jail.GET");
  std::string last_edit = good;
  last_edit.replace(last_edit.find("jail.start"), 10, "jail.STOP!");
  std::string copied = good + good.substr(second, third - second);
  std::string hand_line = good + good.substr(second, third - second);
  hand_line.replace(hand_line.rfind("jail.get"), 8, "jail.set");
  // The message ends in ": " so that only this prefix is matched, whatever reason the parser
  // gives.
  std::string unreadable_err = "audit: last entry in " + path_ + " is unreadable: ";
  const Case cases[] = {
      {"untouched", good, "", ""},
      {"blank lines between and after", good.substr(0, second) + "\n\n" + good.substr(second) + "\n\n", "", ""},
      {"carriage return before the last line feed", good.substr(0, good.size() - 1) + "\r\n", "",
       "line 3: not written as the agent writes entries"},
      {"middle line edited", middle_edit, "", "line 2: entryHash does not match the entry"},
      {"last line edited", last_edit, "does not match its own hash; the trail was modified", "line 3"},
      // A replayed line matches its own hash: only a whole-chain check sees it.
      {"line copied to the end", copied, "", "line 4: does not name the entry before it"},
      {"hand-written line appended", hand_line, "does not match its own hash; the trail was modified",
       "line 4"},
      {"half-written last line", good + good.substr(0, 40), unreadable_err, "line 4: cut short"},
      {"last line not an entry", good + "[1,2]\n", unreadable_err, "line 4: unreadable"},
      {"first line removed", good.substr(second), "", "line 1: names a previous entry, but none stands before it"},
      {"last line feed missing", good.substr(0, good.size() - 1), "", "line 3: cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Overwrite(c.content);
    auto check = VerifyTrail(path_);
    EXPECT_EQ(check.problem.substr(0, c.verify_prefix.size()), c.verify_prefix) << check.problem;
    if (c.verify_prefix.empty()) {
      EXPECT_EQ(check.problem, "");
    }
    // Whenever Open accepts a trail, that trail must still take a new entry.
    auto sink = Open(path_, testutil::HostFiles(), base::RandomBytes);
    if (c.open_error.empty()) {
      ASSERT_TRUE(sink) << sink.error().message();
      Entry e = Make("after");
      EXPECT_FALSE((*sink)->Write(e));
      continue;
    }
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.error().message().find(c.open_error), std::string::npos) << sink.error().message();
  }
  // The message names the trail and the altered entry.
  Overwrite(last_edit);
  // The third line's id is read from last_edit, dropping its trailing line feed, to build the
  // exact message.
  auto id = ParseEntry(last_edit.substr(third, last_edit.size() - third - 1))->id;
  EXPECT_EQ(Open(path_, testutil::HostFiles(), base::RandomBytes).error().message(),
            "audit: last entry in " + path_ + " (" + id + ") does not match its own hash; the trail was modified");
}

// While the first sink is open, a second Open fails and its error carries EWOULDBLOCK. After
// Close, the trail opens again.
TEST_F(SinkTest, SecondOpenIsRefusedWhileTheFirstHoldsTheTrail) {
  auto first = MustOpen();
  auto second = Open(path_, testutil::HostFiles(), base::RandomBytes);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "audit: " + path_ + " is already open by another process: resource temporarily unavailable");
  EXPECT_TRUE(base::IsErrno(second.error(), EWOULDBLOCK));
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(Open(path_, testutil::HostFiles(), base::RandomBytes));
}

// Trail and key are mode 0600, the directory 0700, and the key is 32 bytes long.
TEST_F(SinkTest, FilesModesAndKey) {
  auto sink = MustOpen();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((path_ + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Only the trail and its key: no temporary sibling left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "logs"), fs::directory_iterator()), 2);

  std::ifstream key_in(path_ + ".key", std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // Digest is the hex HMAC-SHA256 of the exact text under the key: 64 characters, which change
  // when only whitespace differs.
  const std::string digest = sink->Digest(R"({"name":"web"})");
  EXPECT_EQ(digest, base::HexEncode(base::HmacSha256(key, R"({"name":"web"})")));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_NE(sink->Digest(R"({"name": "web"})"), digest);

  // The same key, and so the same digests, after a restart.
  ASSERT_FALSE(sink->Close());
  sink = MustOpen();
  EXPECT_EQ(sink->Digest(R"({"name":"web"})"), digest);
  ASSERT_FALSE(sink->Close());

  // Another trail has another key.
  auto other = Open((dir_ / "other.jsonl").string(), testutil::HostFiles(), base::RandomBytes);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Digest(R"({"name":"web"})"), digest);

  // A key file of 0, 31 or 33 bytes stops Open instead of being replaced.
  for (size_t size : {0, 31, 33}) {
    WriteKey(std::string(size, 'k'));
    auto refused = Open(path_, testutil::HostFiles(), base::RandomBytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "audit: " + path_ + ".key is " + std::to_string(size) +
                                             " bytes, expected 32; refusing to rekey the trail");
  }
}

// A failing random source stops Open before any key file is written, and its error comes back
// unchanged.
TEST_F(SinkTest, RandomSourceFailureStopsOpen) {
  auto sink = Open(path_, testutil::HostFiles(),
                   [](size_t) -> base::Result<std::string> { return base::Error::New("entropy gone"); });
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message(), "entropy gone");
  EXPECT_FALSE(fs::exists(path_ + ".key"));
  // The failed open dropped its lock.
  EXPECT_TRUE(Open(path_, testutil::HostFiles(), base::RandomBytes));
}

// A full disk or a failed flush stops recording, not the sink: each later
// entry tries again, and once the disk takes it the chain goes on from the
// last durable entry. The log says when recording stopped, and when it
// resumed with how many entries were lost between.
TEST_F(SinkTest, FailedWriteOrFlushStopsRecordingUntilTheDiskTakesItAgain) {
  // Each case fails either write or fsync. After a failed fsync the entry is in the file but not
  // durable, so the next attempt first cuts the file back to its last durable entry. While the
  // disk keeps failing, it is that cut's failure that gets reported.
  struct Case {
    std::string name;
    int write_errno;
    int fsync_errno;
    std::string want;
    std::string again;  // while the disk still fails
  };
  const Case cases[] = {
      {"write", ENOSPC, 0, "audit: trail may be truncated after a failed write: no space left on device",
       "audit: trail may be truncated after a failed write: no space left on device"},
      {"fsync", 0, EIO, "audit: entry written but not durable: input/output error",
       "audit: cutting the trail back to its last durable entry failed: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    // fail is shared with the hooks through a pointer, so the test can switch failures on and off
    // after Open.
    auto fail = std::make_shared<bool>(false);
    testutil::HookedFiles files;
    // real is the default operation, captured before the hook is replaced, so calls that are not
    // failed still reach the file.
    files.on_write = [=, real = files.on_write](int fd, const void* data, size_t size) -> ssize_t {
      if (*fail && c.write_errno) {
        errno = c.write_errno;
        return -1;
      }
      return real(fd, data, size);
    };
    files.on_fsync = [=, real = files.on_fsync](int fd) {
      if (*fail && c.fsync_errno) {
        errno = c.fsync_errno;
        return -1;
      }
      return real(fd);
    };
    std::vector<std::string> log;
    std::mutex log_mu;
    // Log lines are gathered under a lock. The previous log sink is restored before the checks.
    base::LogSink prev = base::SetLogSink([&](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    });
    auto sink = MustOpen(files);
    Entry ok = Make("jail.list");
    ASSERT_FALSE(sink->Write(ok));
    *fail = true;
    Entry bad = Make("jail.get");
    EXPECT_EQ(sink->Write(bad).message(), c.want);
    // Tried again, and refused again while the disk still fails.
    Entry again = Make("jail.get");
    EXPECT_EQ(sink->Write(again).message(), c.again);
    *fail = false;
    Entry later = Make("jail.start");
    EXPECT_FALSE(sink->Write(later));
    // Recording resumes chained to ok, the last durable entry, so neither bad nor again appears in
    // the trail.
    EXPECT_EQ(later.prev_entry_hash, ok.entry_hash);
    Entry next = Make("jail.stop");
    EXPECT_FALSE(sink->Write(next));
    EXPECT_EQ(next.prev_entry_hash, later.entry_hash);
    ASSERT_FALSE(sink->Close());
    base::SetLogSink(prev);

    auto check = VerifyTrail(path_);
    EXPECT_EQ(check.problem, "");
    std::vector<std::string> actions;
    for (const Entry& e : check.parsed) actions.push_back(e.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"jail.list", "jail.start", "jail.stop"}));
    auto count = [&](const std::string& text) {
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("audit: WARNING recording in " + path_ + " stopped: " + c.want + "; each later entry tries "
                    "again"),
              1);
    // Exactly two log lines: one warning at the first failure, not repeated for again, and one
    // notice counting the 2 lost entries.
    EXPECT_EQ(count("audit: recording in " + path_ + " resumed; 2 entries were lost while it was stopped"), 1);
    EXPECT_EQ(log.size(), 2u);
  }
}

// A write that takes half the line and then meets a full disk must leave no partial line, so the
// sink cuts the file back to the end of the last whole entry. When that cut fails too, both errors
// are joined and the file keeps the torn tail.
TEST_F(SinkTest, WriteFailingPartWayLeavesTheTrailEndingInAWholeEntry) {
  struct Case {
    std::string name;
    bool cut_fails;
    std::string want;
  };
  const Case cases[] = {
      {"cut", false, "audit: trail may be truncated after a failed write: no space left on device"},
      {"cut fails", true,
       "audit: trail may be truncated after a failed write: no space left on device; cutting it back to its "
       "last whole entry failed: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    // Armed, the next write takes half the line and the one after finds
    // the disk full.
    auto armed = std::make_shared<int>(0);
    testutil::HookedFiles files;
    // armed steps 0 → 1 → 2. At 1, a single call writes half the bytes; from then on, every call
    // through these files fails with ENOSPC.
    files.on_write = [armed, real = files.on_write](int fd, const void* data, size_t size) -> ssize_t {
      if (*armed == 1) {
        *armed = 2;
        return real(fd, data, size / 2);
      }
      if (*armed == 2) {
        errno = ENOSPC;
        return -1;
      }
      return real(fd, data, size);
    };
    files.on_ftruncate = [&c, real = files.on_ftruncate](int fd, off_t length) {
      if (c.cut_fails) {
        errno = EIO;
        return -1;
      }
      return real(fd, length);
    };
    auto sink = MustOpen(files);
    Entry first = Make("jail.list");
    ASSERT_FALSE(sink->Write(first));
    const std::string whole = Read();
    *armed = 1;
    Entry torn = Make("jail.get");
    EXPECT_EQ(sink->Write(torn).message(), c.want);
    ASSERT_FALSE(sink->Close());
    if (c.cut_fails) {
      EXPECT_GT(Read().size(), whole.size());
      continue;
    }
    EXPECT_EQ(Read(), whole);

    // The next start takes the trail and chains on from the last whole entry.
    sink = MustOpen();
    ASSERT_TRUE(sink);
    Entry next = Make("jail.start");
    ASSERT_FALSE(sink->Write(next));
    EXPECT_EQ(next.prev_entry_hash, first.entry_hash);
    ASSERT_FALSE(sink->Close());
    auto check = VerifyTrail(path_);
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.entries, 2u);
  }
}

// RecordingFiles records each path it syncs. Creating logs must sync dir_, its parent, and a
// failing sync of dir_ makes Open fail with that error.
TEST_F(SinkTest, NewTrailDirectoryIsFlushedIntoItsParent) {
  auto log = std::make_shared<testutil::SyncLog>();
  testutil::RecordingFiles files(log);
  auto sink = MustOpen(files);
  ASSERT_TRUE(sink);
  EXPECT_NE(std::find(log->synced.begin(), log->synced.end(), dir_.string()), log->synced.end());
  ASSERT_FALSE(sink->Close());

  fs::remove_all(dir_ / "logs");
  log->fail = dir_.string();
  auto refused = Open(path_, files, base::RandomBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync " + dir_.string() + ": input/output error");
}

// Writes capped at 7 bytes force many calls, more than 10 for one line. The sink keeps writing
// until the line is whole.
TEST_F(SinkTest, ShortWritesCompleteTheLine) {
  testutil::HookedFiles files;
  int calls = 0;
  files.on_write = [&calls, real = files.on_write](int fd, const void* data, size_t size) {
    ++calls;
    return real(fd, data, std::min<size_t>(size, 7));
  };
  auto sink = MustOpen(files);
  Entry e = Make("jail.list");
  ASSERT_FALSE(sink->Write(e));
  EXPECT_GT(calls, 10);
  auto check = VerifyTrail(path_);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, 1u);
}

TEST_F(SinkTest, LineLimitAtWriteAndOpen) {
  auto sink = MustOpen();
  Entry first = Make("jail.list");
  ASSERT_FALSE(sink->Write(first));

  // Grow an entry until its line (line feed included) is exactly the limit.
  auto sized = [&](size_t line_bytes) {
    Entry e = Make("big");
    e.after["filler"] = std::string();
    Entry probe = e;
    EXPECT_FALSE(probe.ComputeHash(first.entry_hash));
    size_t base = Serialize(probe)->size() + 1;
    e.after["filler"] = std::string(line_bytes - base, 'x');
    return e;
  };
  Entry over = sized(kMaxLineBytes + 1);
  EXPECT_EQ(sink->Write(over).message(),
            "audit: entry " + over.id + " is 1048577 bytes, over the 1048576 limit");
  Entry at = sized(kMaxLineBytes);
  ASSERT_FALSE(sink->Write(at));
  EXPECT_EQ(at.prev_entry_hash, first.entry_hash);  // the refused entry left no mark
  ASSERT_FALSE(sink->Close());

  // A line of the limit reads back; one byte more stops Open.
  sink = MustOpen();
  ASSERT_FALSE(sink->Close());
  auto check = VerifyTrail(path_);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, 2u);
  std::string content = Read();
  // One extra byte before the final line feed pushes the last line one past the limit, and Open
  // refuses it while reading.
  content.insert(content.size() - 1, "x");
  Overwrite(content);
  auto refused = Open(path_, testutil::HostFiles(), base::RandomBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read " + path_ + ": line longer than 1048576 bytes");
}

// A second Close returns no error. Write and WriteThen after Close both give ErrTrailClosed,
// WriteThen calling back before it returns, and the file stays empty.
TEST_F(SinkTest, CloseIsFinal) {
  auto sink = MustOpen();
  ASSERT_FALSE(sink->Close());
  EXPECT_FALSE(sink->Close());
  Entry e = Make("jail.list");
  base::Error err = sink->Write(e);
  EXPECT_EQ(err.message(), "audit: trail is closed");
  EXPECT_TRUE(base::Is(err, ErrTrailClosed()));
  // An entry handed over without waiting is refused the same way, at once.
  std::optional<base::Error> then;
  sink->WriteThen(Make("jail.get"), [&](base::Error e) { then = std::move(e); });
  ASSERT_TRUE(then.has_value());
  EXPECT_TRUE(base::Is(*then, ErrTrailClosed())) << then->message();
  EXPECT_EQ(Read(), "");
}

// The errno from the failed directory creation comes through, so callers can test it with IsErrno.
TEST_F(SinkTest, OpenFailuresAreTheSystemErrors) {
  // A file where the trail's directory should be.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "logs") << "x";
  auto sink = Open(path_, testutil::HostFiles(), base::RandomBytes);
  ASSERT_FALSE(sink);
  EXPECT_TRUE(base::IsErrno(sink.error(), ENOTDIR)) << sink.error().message();
}

// 8 threads × 16 writes gives 128 entries, which must form one valid chain with no write refused.
TEST_F(SinkTest, ConcurrentWritersFormOneChain) {
  auto sink = MustOpen();
  constexpr int kThreads = 8;
  constexpr int kEach = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Entry e = Make("t" + std::to_string(t));
        if (sink->Write(e)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto check = VerifyTrail(path_);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, size_t{kThreads * kEach});
}

// Entries that arrive while the trail is flushing wait together and share
// the next fsync: 31 entries queued behind a held fsync take one more, not
// 31. Each is acknowledged only after that fsync, the chain keeps the order
// they arrived in, and an entry refused on its own (over the line limit)
// leaves the rest of its group alone. When the group's fsync fails, none
// of its entries is acknowledged.
TEST_F(SinkTest, ConcurrentEntriesShareOneFsyncInArrivalOrder) {
  // Both passes follow the same schedule; they differ only in whether the group's fsync fails.
  for (bool fsync_fails : {false, true}) {
    SCOPED_TRACE(fsync_fails ? "fsync fails" : "fsync succeeds");
    fs::remove_all(dir_ / "logs");
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool armed = false;  // Open's own flushes pass
      int fsyncs = 0;
      bool open = false;
      bool fail = false;
    };
    auto gate = std::make_shared<Gate>();
    testutil::HookedFiles files;
    // Once armed, each fsync counts itself, wakes the test and blocks until open is set. With fail
    // set, every fsync after the first returns EIO, so the held entry's own flush still succeeds.
    files.on_fsync = [gate, real = files.on_fsync](int fd) {
      std::unique_lock lock(gate->mu);
      if (!gate->armed) return real(fd);
      ++gate->fsyncs;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
      if (gate->fail && gate->fsyncs > 1) {
        errno = EIO;
        return -1;
      }
      return real(fd);
    };
    auto sink = MustOpen(files);
    ASSERT_TRUE(sink);
    {
      std::lock_guard lock(gate->mu);
      gate->armed = true;
    }
    Entry first = Make("first");
    // holder's write blocks inside the first armed fsync, so the 31 WriteThen calls below arrive
    // while the trail is flushing.
    std::thread holder([&] { EXPECT_FALSE(sink->Write(first)); });
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->fsyncs == 1; }));
    }
    constexpr int kQueued = 31;
    struct Acks {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::string> results;  // "" for success, else the error
      int count = 0;
    };
    auto acks = std::make_shared<Acks>();
    acks->results.resize(kQueued);
    for (int i = 0; i < kQueued; ++i) {
      Entry e = Make("e" + std::to_string(i));
      // Entry 7's filler alone is kMaxLineBytes long, so its line is certain to be over the limit.
      if (i == 7) e.after["filler"] = std::string(kMaxLineBytes, 'x');
      // The callback checks gate->open to show it ran only after the held fsync was released.
      sink->WriteThen(std::move(e), [acks, gate, i](base::Error err) {
        {
          std::lock_guard g(gate->mu);  // acknowledged only once the fsync returned
          EXPECT_TRUE(gate->open);
        }
        std::lock_guard lock(acks->mu);
        acks->results[static_cast<size_t>(i)] = err.message();
        ++acks->count;
        acks->cv.notify_all();
      });
    }
    {
      std::lock_guard lock(gate->mu);
      EXPECT_EQ(gate->fsyncs, 1);  // nothing of the queued entries was flushed yet
      gate->fail = fsync_fails;
      gate->open = true;
      gate->cv.notify_all();
    }
    holder.join();
    {
      std::unique_lock lock(acks->mu);
      ASSERT_TRUE(acks->cv.wait_for(lock, std::chrono::seconds(20), [&] { return acks->count == kQueued; }));
    }
    // The held fsync was the first entry's alone, and it succeeded.
    EXPECT_EQ(gate->fsyncs, 2);
    // Entry 7 is refused on size whatever the fsync did. Every other entry either succeeds or
    // carries the fsync error, depending on the pass.
    for (int i = 0; i < kQueued; ++i) {
      SCOPED_TRACE(i);
      const std::string& got = acks->results[static_cast<size_t>(i)];
      if (i == 7) {
        EXPECT_NE(got.find("over the 1048576 limit"), std::string::npos) << got;
      } else if (fsync_fails) {
        EXPECT_EQ(got, "audit: entry written but not durable: input/output error");
      } else {
        EXPECT_EQ(got, "");
      }
    }
    ASSERT_FALSE(sink->Close());
    auto check = VerifyTrail(path_);
    EXPECT_EQ(check.problem, "");
    std::vector<std::string> actions;
    for (const Entry& e : check.parsed) actions.push_back(e.action);
    // The expected chain is arrival order with entry 7 left out.
    std::vector<std::string> want = {"first"};
    for (int i = 0; i < kQueued; ++i) {
      if (i != 7) want.push_back("e" + std::to_string(i));
    }
    // A failed fsync acknowledges nothing, whatever reached the file.
    if (!fsync_fails) {
      EXPECT_EQ(actions, want);
    }
  }
}

// Eight writers of 50 entries each race with Close. Each write either lands in the trail or is
// refused with ErrTrailClosed, and the trail then holds exactly as many entries as were written.
TEST_F(SinkTest, CloseAmidWritesKeepsEveryAcceptedEntry) {
  auto sink = MustOpen();
  // Shared with the writers, which a sink that loses a waiting write would
  // leave blocked for good: the test then fails, after a bounded wait,
  // instead of hanging, and leaves them behind.
  struct Counts {
    std::atomic<int> written{0}, refused{0}, other{0};
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
  };
  auto counts = std::make_shared<Counts>();
  Sink* raw = sink.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([counts, raw] {
      for (int i = 0; i < 50; ++i) {
        Entry e = Make("jail.list");
        base::Error err = raw->Write(e);
        if (!err) ++counts->written;
        else if (base::Is(err, ErrTrailClosed())) ++counts->refused;
        else ++counts->other;
      }
      std::lock_guard lock(counts->mu);
      ++counts->finished;
      counts->cv.notify_all();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Close starts only once at least 8 writes have succeeded, or another error or the deadline
  // comes first, so it lands among active writers.
  while (counts->written.load() < 8 && counts->other.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  std::thread closer([raw] { EXPECT_FALSE(raw->Close()); });
  bool all_done;
  {
    std::unique_lock lock(counts->mu);
    all_done = counts->cv.wait_until(lock, deadline, [&] { return counts->finished == 8; });
  }
  if (!all_done) {
    for (auto& th : threads) th.detach();
    closer.detach();
    (void)sink.release();  // still in use by the writers left waiting
    FAIL() << "writes accepted before Close were never answered";
  }
  for (auto& th : threads) th.join();
  closer.join();
  const int written = counts->written.load(), refused = counts->refused.load();
  EXPECT_EQ(counts->other.load(), 0);
  // 400 is 8 threads × 50 writes, so every write got one of the two expected answers.
  EXPECT_EQ(written + refused, 400);
  // Every write that succeeded is in the trail, and the chain holds.
  auto check = VerifyTrail(path_);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.entries, static_cast<size_t>(written));
}

}  // namespace
}  // namespace tarnwick::audit
