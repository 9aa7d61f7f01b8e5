/*
 * Tests Prisons, ProcessCounts and the detail helpers against a SimEnv that holds jails, process
 * records and armed failures. A test seeds state through env_, may arm a failure by name with
 * Fail, then passes env_'s jails() or sysctl() interface to the function under test and checks the
 * result or the exact error text. RepeatingJails and OtherKinfoSysctl each replace one kernel
 * call, to make the jail walk repeat or to return process records of a foreign size.
 */
#include "host/kern/kern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "testutil/sim_env.h"

namespace tarnwick::host::kern {
namespace {

using sim::JailRec;
using sim::ProcRec;
using sim::State;

// gtest builds a new fixture for each test, so the jails and failures one test adds never reach
// another.
class KernTest : public ::testing::Test {
 protected:
  testutil::SimEnv env_;
};

TEST_F(KernTest, NoJails) {
  base::Result<std::vector<model::KernelJail>> got = Prisons(env_.jails());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(KernTest, DyingAndLiveJailsOfOneName) {
  // The fourth argument marks jid 2 as dying, which the expected record's last field shows. Both
  // jails share the name "web", so Prisons must keep them apart by jid.
  env_.AddJail(2, "web", {}, true);
  // The comma-separated ip4.addr value comes back as three entries in their given order. The
  // "/j/web" path in both expected records is never passed here, so it comes from the simulated
  // jail's own default.
  env_.AddJail(5, "web", {{"host.hostname", "web.example"}, {"ip4.addr", "192.0.2.1,192.0.2.2,10.0.0.1"}});
  base::Result<std::vector<model::KernelJail>> got = Prisons(env_.jails());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<model::KernelJail>{
                      {2, "web", "/j/web", "", {}, true},
                      {5, "web", "/j/web", "web.example", {"192.0.2.1", "192.0.2.2", "10.0.0.1"}, false},
                  }));
}

TEST_F(KernTest, KernelWithoutIPv4Jails) {
  env_.AddJail(3, "web", {{"ip4.addr", "192.0.2.1"}});
  // ENOENT from jailparam_init for ip4.addr stands for a kernel without that parameter. Prisons
  // still lists the jail, only with an empty ip4.
  env_.Fail("jailparam_init:ip4.addr", ENOENT);
  base::Result<std::vector<model::KernelJail>> got = Prisons(env_.jails());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].ip4.empty());
}

TEST_F(KernTest, Failures) {
  env_.AddJail(3, "web");
  // A failure setting up the name parameter fails the whole walk, and the error carries the
  // "libjail: " prefix.
  env_.Fail("jailparam_init:name", EPERM);
  base::Result<std::vector<model::KernelJail>> got = Prisons(env_.jails());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("libjail: ")) << got.error().message();

  // skip=1 lets the first jailparam_get through, so the EIO hits a later get and surfaces with the
  // "jail_get: " prefix.
  env_.Fail("jailparam_get", EIO, false, /*skip=*/1);
  got = Prisons(env_.jails());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("jail_get: ")) << got.error().message();
}

// Answers the first prison again whatever lastjid asks for.
struct RepeatingJails : sim::SimJails {
  using SimJails::SimJails;
  // Writes a zero into the first parameter's value before forwarding, so the store always answers
  // as if asked from the start.
  int jailparam_get(platform::jailparam* jp, unsigned n, int flags) override {
    int32_t zero = 0;
    std::memcpy(jp[0].jp_value, &zero, sizeof zero);
    return SimJails::jailparam_get(jp, n, flags);
  }
};

// After answering jid 3, the next get yields jid 3 again. Prisons reports the repeat instead of
// looping forever.
TEST_F(KernTest, AKernelThatRepeatsEndsTheWalk) {
  env_.AddJail(3, "web");
  env_.AddJail(4, "db");
  // Built over env_'s store, so it sees both jails added above.
  RepeatingJails jails(env_.store());
  base::Result<std::vector<model::KernelJail>> got = Prisons(jails);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jail_get answered jid 3 after 3: the list would not end");
}

// CString stops at the first NUL or at the array's end: "web" has no terminator, and the 'x' after
// "db" is ignored. CountByJID tallies each occurrence: 0 twice, 3 twice, 5 once. ErrnoError
// prefixes the context to the errno text and keeps the errno for IsErrno.
TEST(KernHelpers, TextsAndCounts) {
  const char no_nul[] = {'w', 'e', 'b'};
  EXPECT_EQ(detail::CString(no_nul), "web");
  const char with_nul[] = {'d', 'b', '\0', 'x'};
  EXPECT_EQ(detail::CString(with_nul), "db");
  const int32_t jids[] = {0, 3, 0, 3, 5};
  EXPECT_EQ(detail::CountByJID(jids), (ProcessCountMap{{0, 2}, {3, 2}, {5, 1}}));
  base::Error err = detail::ErrnoError("sysctl kern.proc.proc", EPERM);
  EXPECT_EQ(err.message(), "sysctl kern.proc.proc: operation not permitted");
  EXPECT_TRUE(base::IsErrno(err, EPERM));
}

TEST_F(KernTest, ProcessCountsByJail) {
  env_.AddJail(3, "web");
  env_.AddJail(5, "db");
  env_.AddJail(6, "idle");
  // host_procs=2 shows up as two processes under jid 0. Jail 6 has no processes and gets no entry
  // in the map, rather than a zero.
  env_.Update([](State& s) {
    s.host_procs = 2;
    s.procs.push_back(ProcRec{100, 3, false, 0, "sh"});
    s.procs.push_back(ProcRec{101, 3, false, 0, "sh"});
    s.procs.push_back(ProcRec{102, 5, false, 0, "sh"});
  });
  base::Result<ProcessCountMap> got = ProcessCounts(env_.sysctl());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ProcessCountMap{{0, 2}, {3, 2}, {5, 1}}));
}

TEST_F(KernTest, GrowingProcessTableIsReadAgain) {
  env_.Update([](State& s) {
    s.host_procs = 1;
    s.grow_by = 100;
    s.grow_times = 3;
  });
  // Each of the next three reads finds 100 more processes than the size
  // query promised: the fourth attempt succeeds.
  base::Result<ProcessCountMap> got = ProcessCounts(env_.sysctl());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ProcessCountMap{{0, 1}}));
  EXPECT_EQ(env_.Read().grow_times, 0);

  // Nine armed growths outlast ProcessCounts' attempts, so it gives up with ENOMEM's text instead
  // of retrying without end.
  env_.Update([](State& s) {
    s.grow_by = 10000;
    s.grow_times = 9;
  });
  got = ProcessCounts(env_.sysctl());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "sysctl kern.proc.proc: cannot allocate memory");
  EXPECT_EQ(env_.Read().grow_times, 1);  // exactly 8 reads were made
}

TEST_F(KernTest, ProcessTableFailures) {
  // A failing size query yields the same context prefix as a failing read, and its errno is kept.
  env_.Fail("sysctl:size", EPERM);
  base::Result<ProcessCountMap> got = ProcessCounts(env_.sysctl());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "sysctl kern.proc.proc: operation not permitted");
  EXPECT_TRUE(base::IsErrno(got.error(), EPERM));
}

// A kernel whose records are not the size built against.
struct OtherKinfoSysctl : platform::Sysctl {
  // The length of one record as this kernel reports it. Two records are returned per call.
  size_t record = 1000;
  // Written into the first four bytes of the first record, where the record's own size field is
  // read from.
  int32_t structsize = 1000;
  int sysctl(const int*, unsigned, void* oldp, size_t* oldlenp, const void*, size_t) override {
    if (!oldp) {
      *oldlenp = 2 * record;
      return 0;
    }
    // Zeroes both records, so structsize is the only nonzero field.
    std::memset(oldp, 0, 2 * record);
    std::memcpy(oldp, &structsize, sizeof structsize);
    *oldlenp = 2 * record;
    return 0;
  }
};

// Two cases fail the same way. In the first, 2000 bytes are not a whole number of expected
// records. In the second, the length matches FB_KINFO_PROC_SIZE, but the record's own size field
// disagrees.
TEST(ProcessCounts, RecordSizeMismatch) {
  const std::string want =
      "sysctl kern.proc.proc: the kernel's kinfo_proc is not the size this agent was built against; rebuild the "
      "agent on this FreeBSD version";
  OtherKinfoSysctl odd;
  EXPECT_EQ(ProcessCounts(odd).error().message(), want);
  OtherKinfoSysctl same_size_other_struct;
  same_size_other_struct.record = platform::FB_KINFO_PROC_SIZE;
  same_size_other_struct.structsize = 1096;
  EXPECT_EQ(ProcessCounts(same_size_other_struct).error().message(), want);
}

}  // namespace
}  // namespace tarnwick::host::kern
