// The RC4 keystream generator, the linear congruential generator and the
// rate limiter, all driven by a chosen clock and chosen entropy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/random/randomdev.h"
#include "knames.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/qrv_ratelimit.h"
#include "sys/time.h"

extern "C" void __wrap_getmicrouptime(struct timeval *tv);
extern "C" void __wrap_microtime(struct timeval *tv);

namespace {

int key_reads = 0;

// Delivers 0x01, 0x02, ... 0x20 for every keying.
int counting_reader(void *buf, int count) {
  key_reads++;
  auto *p = static_cast<unsigned char *>(buf);
  for (int i = 0; i < count; i++) p[i] = static_cast<unsigned char>(i + 1);
  return count;
}

// The clock these tests read: the kernel's readers are wrapped at link time
// so that the time stands still where a test puts it.
struct timeval uptime_now, boottime_at;

void tc_interim_set(const struct timeval *uptime, const struct timeval *boottime) {
  if (uptime != nullptr) uptime_now = *uptime;
  if (boottime != nullptr) boottime_at = *boottime;
}

void set_uptime(time_t sec, suseconds_t usec = 0) {
  struct timeval up = {sec, usec};
  tc_interim_set(&up, nullptr);
}

class Arc4 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh generator: rerun its start-up record.
    struct sysinit **sipp;
    SET_FOREACH(sipp, sysinit_set) {
      if ((*sipp)->subsystem == SI_SUB_LOCK && (*sipp)->order == SI_ORDER_ANY)
        (*sipp)->func(const_cast<void *>((*sipp)->udata));
    }
    key_reads = 0;
    random_yarrow_init_harvester(nullptr, counting_reader);
    set_uptime(0);
  }
  void TearDown() override {
    random_yarrow_deinit_harvester();
    set_uptime(0);
  }
};

TEST_F(Arc4, KnownAnswerAfterKeying) {
  // The bytes that follow keying with 01..20 and dropping 1,024 bytes; the
  // output step continues with the schedule's final index, so these differ
  // from a generator that resets it.
  const unsigned char want[16] = {0xca, 0x22, 0xf1, 0xe5, 0x67, 0x0c, 0xcf, 0x57,
                                  0x6c, 0xd0, 0x74, 0xb7, 0x6e, 0xda, 0xe3, 0xce};
  set_uptime(1);
  unsigned char got[16];
  arc4rand(got, sizeof got, 0);
  EXPECT_EQ(key_reads, 1);
  EXPECT_EQ(memcmp(got, want, sizeof want), 0);
}

TEST_F(Arc4, FirstSecondUsesTheUnkeyedPermutation) {
  set_uptime(0, 999999);
  // The identity permutation's first bytes, least significant first.
  EXPECT_EQ(arc4random(), 0x0d070502u);
  EXPECT_EQ(arc4random(), 0x281f170du);
  EXPECT_EQ(key_reads, 0);
  set_uptime(1);
  arc4random();
  EXPECT_EQ(key_reads, 1);
}

TEST_F(Arc4, RekeysAfterVolumeAndTime) {
  set_uptime(5);
  arc4random();
  ASSERT_EQ(key_reads, 1);
  std::vector<unsigned char> big(65537);
  arc4rand(big.data(), big.size(), 0);  // one long call is not cut
  EXPECT_EQ(key_reads, 1);
  arc4random();
  EXPECT_EQ(key_reads, 2);
  arc4rand(big.data(), 65532, 0);  // 65,536 since keying: not yet
  arc4random();
  EXPECT_EQ(key_reads, 2);
  arc4rand(big.data(), 4, 1);  // asked for
  EXPECT_EQ(key_reads, 3);
  set_uptime(305);
  arc4random();
  EXPECT_EQ(key_reads, 3);
  set_uptime(306);
  arc4random();
  EXPECT_EQ(key_reads, 4);
}

TEST(Lcg, SeedsRepeatAndDerivedValuesStayInRange) {
  kern_srandom(42);
  std::vector<unsigned long> a, b;
  for (int i = 0; i < 100; i++) a.push_back(kern_random());
  kern_srandom(42);
  for (int i = 0; i < 100; i++) b.push_back(kern_random());
  EXPECT_EQ(a, b);
  for (unsigned long v : a) EXPECT_LT(v, 1ul << 31);
  kern_srandom(43);
  EXPECT_NE(kern_random(), a[0]);

  // Two generator steps from the same seed: randlog2 sees the whole word.
  kern_srandom(7);
  uint32_t x = static_cast<uint32_t>(kern_random()) << 1;  // low bit lost
  kern_srandom(7);
  uint32_t w32 = static_cast<uint32_t>(randlog2(32));
  EXPECT_EQ(w32 & ~1u, x);
  kern_srandom(7);
  EXPECT_EQ(static_cast<uint32_t>(randlog2(40)), w32);
  kern_srandom(7);
  EXPECT_EQ(static_cast<uint32_t>(randlog2(4)), w32 >> 28);
  EXPECT_EQ(randlog2(0), 0);
  EXPECT_EQ(randlog2(-3), 0);

  struct {
    uint32_t n;
  } ranges[] = {{1}, {2}, {7}, {65536}, {100000}, {0xffffffffu}};
  for (auto &r : ranges)
    for (int i = 0; i < 200; i++) {
      uint32_t v = randval(r.n);
      ASSERT_LT(static_cast<uint64_t>(v), static_cast<uint64_t>(r.n)) << r.n;
      if (r.n == 1) ASSERT_EQ(v, 0u);
    }
}

// A generator's reader serves read_random while it is installed; its
// removal brings back the full-count pseudo-random reader.
TEST(ReadRandom, TheInstalledReaderServesUntilRemoved) {
  unsigned char buf[7];
  memset(buf, 0, sizeof buf);
  key_reads = 0;
  random_yarrow_init_harvester(nullptr, counting_reader);
  EXPECT_EQ(read_random(buf, 3), 3);
  EXPECT_EQ(buf[2], 3);
  random_yarrow_deinit_harvester();
  EXPECT_EQ(read_random(buf, sizeof buf), 7);
  EXPECT_EQ(key_reads, 1);
}

class RateLimit : public ::testing::Test {
 protected:
  void at(time_t sec, suseconds_t usec = 0) {
    struct timeval up = {sec, usec}, boot = {1000000, 0};
    tc_interim_set(&up, &boot);
  }
  void TearDown() override {
    struct timeval zero = {0, 0};
    tc_interim_set(&zero, &zero);
  }
  static int passes(struct qrv_ratelimit *rl, int calls) {
    int n = 0;
    for (int i = 0; i < calls; i++) n += qrv_ratelimit_throttle_allows(rl);
    return n;
  }
};

TEST_F(RateLimit, OnePerSecondWithBurstsOfTen) {
  struct qrv_ratelimit rl = QRV_RATELIMIT_INITIALIZER;
  at(10);
  EXPECT_EQ(qrv_ratelimit_throttle_allows(&rl), 1);
  EXPECT_EQ(rl.credit, 0u);
  at(10, 900000);
  EXPECT_EQ(qrv_ratelimit_throttle_allows(&rl), 0);
  at(11, 900000);  // about a second of credit since the last call
  EXPECT_EQ(qrv_ratelimit_throttle_allows(&rl), 1);
  at(21, 900000);
  EXPECT_EQ(passes(&rl, 11), 10);
  EXPECT_EQ(qrv_ratelimit_throttle_allows(&rl), 0);
}

TEST_F(RateLimit, NoCeilingPassesEverything) {
  struct qrv_ratelimit rl = QRV_RATELIMIT_INITIALIZER;
  rl.credit_max = 0;
  at(3);
  EXPECT_EQ(passes(&rl, 50), 50);
}

TEST_F(RateLimit, LongSilenceRefillsFromTheWrappedMilliseconds) {
  struct {
    time_t silence;
    int pass;  // of 20 calls
  } cases[] = {{4096, 0}, {4097, 1}, {4105, 9}, {4200, 10}};
  for (auto &c : cases) {
    struct qrv_ratelimit rl = QRV_RATELIMIT_INITIALIZER;
    at(1);
    qrv_ratelimit_throttle_allows(&rl);
    at(1 + c.silence);
    EXPECT_EQ(passes(&rl, 20), c.pass) << c.silence;
  }
}

TEST_F(RateLimit, BurstCapLimitsBursts) {
  struct qrv_ratelimit rl = QRV_RATELIMIT_INITIALIZER;
  rl.credit_max = 0;
  rl.burst_max = 3000;  // three events' worth, draining one per second
  at(1);
  EXPECT_EQ(passes(&rl, 5), 4);  // the first call drains the count to 0
  at(5);  // four seconds drain about four events' worth
  EXPECT_EQ(passes(&rl, 5), 3);
}

}  // namespace

extern "C" void __wrap_getmicrouptime(struct timeval *tv) { *tv = uptime_now; }

extern "C" void __wrap_microtime(struct timeval *tv) {
  tv->tv_sec = boottime_at.tv_sec + uptime_now.tv_sec;
  tv->tv_usec = boottime_at.tv_usec + uptime_now.tv_usec;
  if (tv->tv_usec >= 1000000) {
    tv->tv_sec++;
    tv->tv_usec -= 1000000;
  }
}
