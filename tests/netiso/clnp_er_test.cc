// Which dropped PDUs deserve an error report, the reason slots, and the
// token bucket that limits reports, on a clock the test sets.
#include <gtest/gtest.h>

#include <vector>

#include "mbuf_support.h"
#include "netiso/clnp.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace {
struct timeval er_clock = {100000, 0};
}

extern "C" void __wrap_getmicrotime(struct timeval *tv) { *tv = er_clock; }

// A full bucket of reports for the suites that send them.
void iso_er_refill() { er_clock.tv_sec += 100; }

namespace {

using mbt::PLAIN;

class clnp_reports : public mbt::MbufTest {
 protected:
  void SetUp() override {
    mbt::MbufTest::SetUp();
    erpdutokenrate = 1000;
    erpdubucketsize = 5;
    er_clock.tv_sec += 100;  // a full bucket
  }
  // Reports that got past the decision: suppressed or (these PDUs come
  // through units without an ISO family) not sent.
  static uint32_t attempted() { return clnp_stat[cns_er_ratelimited] + clnp_stat[cns_er_notsent]; }
};

mbuf *pdu(uint8_t type, int len = 20) {
  std::vector<uint8_t> p(len, 0);
  p[0] = ISO8473_CLNP;
  p[1] = static_cast<uint8_t>(len);
  p[2] = 1;
  p[4] = type;
  return mbt::build({{PLAIN, len}}, p);
}

TEST_F(clnp_reports, OnlyPdusThatAskAndDeserveOne) {
  struct {
    const char *what;
    uint8_t type;
    uint8_t reason;
    int len;
    bool report;
  } cases[] = {
      {"E/R clear", CLNP_DT, GEN_BADCSUM, 20, false},
      {"E/R set", CNF_ERR_OK | CLNP_DT, GEN_BADCSUM, 20, true},
      {"an error report itself", CNF_ERR_OK | CLNP_ER, GEN_BADCSUM, 20, false},
      {"security option", CNF_ERR_OK | CLNP_DT, DISC_UNSUPPSECURE, 20, false},
      {"source routing option", CNF_ERR_OK | CLNP_DT, DISC_UNSUPPSRCRT, 20, false},
      {"first buffer of 8 octets", CNF_ERR_OK | CLNP_DT, GEN_BADCSUM, 8, false},
      {"other option reason", CNF_ERR_OK | CLNP_EC, DISC_UNSUPPOPT, 20, true},
  };
  for (auto &c : cases) {
    uint32_t before = attempted();
    clnp_discard(pdu(c.type, c.len), c.reason);
    EXPECT_EQ(attempted() - before, c.report ? 1u : 0u) << c.what;
  }
  clnp_discard(nullptr, GEN_BADCSUM);
}

TEST_F(clnp_reports, ReasonSlots) {
  EXPECT_EQ(clnp_er_index(0x00), 0);
  EXPECT_EQ(clnp_er_index(0x05), 5);
  EXPECT_EQ(clnp_er_index(0x81), 9);
  EXPECT_EQ(clnp_er_index(0xa0), 14);
  EXPECT_EQ(clnp_er_index(0xb1), 17);
  EXPECT_EQ(clnp_er_index(0xc0), 21);
  EXPECT_EQ(clnp_er_index(0x12), 22);
  EXPECT_EQ(clnp_er_index(0xff), 22);
}

TEST_F(clnp_reports, TokenBucket) {
  erpdutokenrate = 1;
  erpdubucketsize = 1;
  EXPECT_EQ(clnp_erpdu_overrate(), 0);
  uint32_t limited = clnp_stat[cns_er_ratelimited];
  clnp_discard(pdu(CNF_ERR_OK | CLNP_DT), GEN_BADCSUM);  // the same second
  EXPECT_EQ(clnp_stat[cns_er_ratelimited], limited + 1);
  // Seconds count whole: from a stamp at .3, the next token comes at .3 of
  // the second after, not at .2.
  er_clock.tv_usec = 500000;
  EXPECT_EQ(clnp_erpdu_overrate(), 1);
  er_clock.tv_sec++;
  er_clock.tv_usec = 300000;
  EXPECT_EQ(clnp_erpdu_overrate(), 0);
  er_clock.tv_sec++;
  er_clock.tv_usec = 200000;
  EXPECT_EQ(clnp_erpdu_overrate(), 1);
  er_clock.tv_usec = 300000;
  EXPECT_EQ(clnp_erpdu_overrate(), 0);
  EXPECT_EQ(clnp_erpdu_overrate(), 1);

  // 0 is the default: 1000 a second, a bucket of 5 seconds.
  for (const char *name : {"net.iso.erpdutokenrate", "net.iso.erpdubucketsize"}) {
    int zero = 0;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &zero, sizeof zero, nullptr, 0), 0) << name;
  }
  EXPECT_EQ(erpdutokenrate, 0);
  er_clock.tv_sec += 60;
  int passed = 0;
  while (clnp_erpdu_overrate() == 0 && passed < 10000) passed++;
  EXPECT_EQ(erpdutokenrate, 1000);
  EXPECT_EQ(erpdubucketsize, 5);
  EXPECT_EQ(passed, 5000);
  er_clock.tv_sec++;
  passed = 0;
  while (clnp_erpdu_overrate() == 0 && passed < 10000) passed++;
  EXPECT_EQ(passed, 1000);
}

}  // namespace

namespace {

TEST_F(clnp_reports, BuilderRefusesWhatLeavesNoSource) {
  std::vector<uint8_t> h(30, 0);
  h[0] = ISO8473_CLNP;
  h[1] = 30;
  h[2] = 1;
  h[4] = CNF_ERR_OK | CLNP_DT;
  h[9] = 8;
  h[18] = 8;
  for (int len : {0, 20}) {
    iso_addr primary{};
    primary.isoa_len = static_cast<uint8_t>(len);
    EXPECT_EQ(clnp_er_build(mbt::build({{PLAIN, 30}}, h), GEN_BADCSUM, &primary), nullptr) << len;
  }
  // A 19-octet primary takes the selector as its twentieth octet.
  iso_addr primary{};
  primary.isoa_len = 19;
  auto with_data = h;
  with_data.resize(80, 0xdd);
  mbuf *er = clnp_er_build(mbt::build({{PLAIN, 30}, {PLAIN, 50}}, with_data), GEN_BADCSUM, &primary);
  ASSERT_NE(er, nullptr);
  auto b = mbt::bytes(er);
  EXPECT_EQ(b.size(), 15u + 8 + 20 + 30);  // the data behind the header went
  EXPECT_EQ(b[18], 20);
  EXPECT_EQ(b[38], 0);
  m_freem(er);
}

}  // namespace
