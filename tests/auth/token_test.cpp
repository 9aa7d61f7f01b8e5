/*
 * Tests the token validators built from a string, from a file, and from a config pair of token and
 * file path, along with the helpers that name a presented token. The token is the first non-blank
 * line of the file or the trimmed string, and blank input is refused. A non-blank file path
 * overrides the configured token even when the file fails. Errors keep the path and errno of a
 * failed open. The fingerprint helper is also run from several threads at once.
 */
#include "auth/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testutil/temp_dir.h"

namespace tarnwick::auth {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from MakeTempDir, and TearDown removes it so files written by
// one test never reach another.
class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir("auth");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the path is handed to a validator.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

// Leading blank lines are skipped, surrounding spaces and a trailing CR are trimmed, and inner
// spaces are kept. A file with only whitespace, or nothing at all, is refused.
TEST_F(TokenFileTest, FirstNonBlankLineIsTheToken) {
  struct Case {
    std::string content;
    std::string want;  // empty: fails with "auth: empty token"
  };
  const Case cases[] = {
      {"\n  s3cret  \nsecond line\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"with inner blank\n", "with inner blank"},
      {"\t \n\n  \r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Every case reuses the file name "token"; ofstream truncates, so no earlier content survives.
    auto v = NewValidatorFromFile(Write("token", c.content));
    if (c.want.empty()) {
      ASSERT_FALSE(v) << c.content;
      EXPECT_EQ(v.error().message(), "auth: empty token");
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE((*v)->Valid(c.want)) << c.content;
    // Only the first non-blank line counts, so a later line is never accepted as the token.
    EXPECT_FALSE((*v)->Valid("second line"));
  }
}

TEST_F(TokenFileTest, MissingFileIsTheSystemError) {
  std::string path = (dir_ / "absent").string();
  auto v = NewValidatorFromFile(path);
  ASSERT_FALSE(v);
  // The message is "open", the path, and the system's lowercase wording, and the error still
  // carries ENOENT for IsErrno.
  EXPECT_EQ(v.error().message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(v.error(), ENOENT));
}

TEST_F(TokenFileTest, ConfiguredFileWinsOverToken) {
  std::string path = Write("token", "from-file\n");
  // The first argument is the token and the second the file path.
  auto v = NewValidatorFromConfig("from-config", path);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)->Valid("from-file"));
  EXPECT_FALSE((*v)->Valid("from-config"));

  // A file that fails still wins: the token is not a fallback.
  // Its error names the setting, then the system's words for the file.
  auto missing = NewValidatorFromConfig("from-config", (dir_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().message(),
            "auth.tokenFile: open " + (dir_ / "absent").string() + ": no such file or directory");

  // A file name with blanks around it is opened as written.
  auto padded = NewValidatorFromConfig("from-config", " " + path);
  ASSERT_FALSE(padded);
  EXPECT_TRUE(base::IsErrno(padded.error(), ENOENT));

  // A blank file name falls back to the token.
  auto blank = NewValidatorFromConfig("from-config", "  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE((*blank)->Valid("from-config"));
}

// A token of only whitespace counts as empty. With an empty file path the config form falls back
// to the token and fails the same way.
TEST(Validator, EmptyTokenRefused) {
  for (std::string_view token : {"", "   ", "\t\n"}) {
    auto v = NewValidatorFromString(token);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "auth: empty token");
    auto c = NewValidatorFromConfig(token, "");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "auth: empty token");
  }
}

TEST(Validator, Valid) {
  // The stored token is trimmed, and presented values are trimmed too, so " abc123\t" matches.
  // Matching is otherwise exact: case, length and a "Bearer " prefix all make it fail.
  auto v = NewValidatorFromString("  abc123  ");
  ASSERT_TRUE(v);
  struct Case {
    std::string_view presented;
    bool want;
  };
  const Case cases[] = {
      {"abc123", true},   {" abc123\t", true}, {"", false},       {"  ", false},
      {"abc124", false},  {"Abc123", false},   {"abc1234", false}, {"abc12", false},
      {"Bearer abc123", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*v)->Valid(c.presented), c.want) << c.presented;
    // The free Valid takes a raw validator pointer and returns false for nullptr.
    EXPECT_EQ(Valid(v->get(), c.presented), c.want) << c.presented;
  }
  EXPECT_FALSE(Valid(nullptr, "abc123"));
}

// TokenID keeps the text up to the first dot, and only when it starts with "tarnwick_" and has
// something between that prefix and the dot. Any input that is still non-blank after trimming and
// dropping "Bearer " gets a 12-hex-digit fingerprint.
TEST(TokenNames, IdentifierAndFingerprint) {
  struct Case {
    std::string_view value;
    std::string_view id;
    std::string_view fp;  // "" or "any" (12 hex digits)
  };
  const Case cases[] = {
      {"tarnwick_ab12.secretpart", "tarnwick_ab12", "any"},
      {"Bearer tarnwick_ab12.secretpart", "tarnwick_ab12", "any"},
      {"  tarnwick_ab12.sec.ret  ", "tarnwick_ab12", "any"},
      {"tarnwick_.secret", "", "any"},
      {"tarnwick_nodot", "", "any"},
      {"tarnwick_", "", "any"},
      {"other_ab12.secret", "", "any"},
      {"plain-token", "", "any"},
      {"", "", ""},
      {"Bearer ", "", ""},
      {"Bearer    ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenID(c.value), c.id) << c.value;
    std::string fp = TokenFingerprint(c.value);
    if (c.fp.empty()) {
      EXPECT_EQ(fp, "") << c.value;
    } else {
      EXPECT_EQ(fp.size(), 12u) << c.value;
      EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    }
  }
  // "Bearer " is dropped before hashing, so both forms name the same token.
  EXPECT_EQ(TokenFingerprint("Bearer tarnwick_ab12.s"), TokenFingerprint("tarnwick_ab12.s"));
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(TokenFingerprint("abc"), "ba7816bf8f01");
  EXPECT_NE(TokenFingerprint("abc"), TokenFingerprint("abd"));
}

// The last fingerprint is remembered: threads presenting different tokens
// at once must each get their own token's fingerprint, never another's.
TEST(TokenNames, FingerprintOfConcurrentTokens) {
  struct Case {
    std::string_view token;
    std::string_view fp;
  };
  const Case cases[] = {{"abc", "ba7816bf8f01"}, {"abd", "a52d159f262b"}, {"abcd", "88d4266fd4e6"}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Indexing by (t + i) % 3 staggers the threads: at i = 0, thread 0 asks for "abc", thread 1
    // for "abd" and thread 2 for "abcd".
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const Case& c = cases[(t + i) % std::size(cases)];
        // The counter is atomic because all six threads bump it; one fingerprint taken from
        // another thread's token makes the test fail.
        if (TokenFingerprint(c.token) != c.fp) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick::auth
