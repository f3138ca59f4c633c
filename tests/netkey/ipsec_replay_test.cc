// The anti-replay window, worked out by hand for a 4-byte window, its
// counter's exhaustion with and without the wrap bit; the statistics
// record's size and the log texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "alg_support.h"
#include "netinet/ip.h"
#include "netkey/ipsec.h"
#include "prf/console.h"
#include "sys/syslog.h"
#include "sys/time.h"

using namespace algt;

#include <unistd.h>


namespace {

// An SA whose bitmap points into this same object, so a window must not be copied: the copy's SA
// would go on using the first one's bits. Four bytes track 32 sequence numbers. In take(), the
// check reports success with 1 and the update with 0.
struct window {
  uint8_t bits[4] = {};
  ipsec_sa sa = {};
  explicit window(uint32_t wsize = 4) {
    sa.sa_replay = wsize;
    sa.sa_rpl.bitmap = bits;
  }
  // Checked, then recorded as an authenticated packet would be.
  bool take(uint32_t seq) { return ipsec_chkreplay(seq, &sa) == 1 && ipsec_updatereplay(seq, &sa) == 0; }
};

TEST(ipsec_replay, FourByteWindowAroundOneHundred) {
  window w;
  ASSERT_TRUE(w.take(100));
  EXPECT_EQ(w.sa.sa_rpl.lastseq, 100u);
  // The steps share one window and depend on their order: 69 is taken while 100 is the newest, and
  // falls out of the window once 101 has moved it on.
  struct {
    uint32_t seq;
    bool taken;
    const char *why;
  } steps[] = {{69, true, "31 behind: the window's oldest slot"},
               {69, false, "a replay"},
               {68, false, "32 behind: too old"},
               {100, false, "the newest again"},
               {0, false, "sequence number 0"},
               {101, true, "newer"},
               {69, false, "now 32 behind"},
               {70, false, "seen... no: 70 was never taken"}};
  for (auto &s : steps) {
    if (s.seq == 70) {
      EXPECT_TRUE(w.take(70)) << "70 is 31 behind 101 and was never taken";
      continue;
    }
    EXPECT_EQ(w.take(s.seq), s.taken) << s.seq << ": " << s.why;
  }
  // The counter moves only for packets that were taken; the five refused steps leave it alone.
  EXPECT_EQ(w.sa.sa_rpl.count, 4u) << "100, 69, 101, 70";
}

TEST(ipsec_replay, BitmapLayoutOnFirstPacketAndLongJumps) {
  window w;
  ASSERT_TRUE(w.take(1000));
  EXPECT_EQ(w.sa.sa_rpl.lastseq, 1000u);
  EXPECT_EQ(std::memcmp(w.bits, "\0\0\0\x01", 4), 0) << "only bit 0 of the last byte";
  ASSERT_TRUE(w.take(998));
  ASSERT_TRUE(w.take(990));
  // A number d behind the newest is bit d % 8 of byte 3 - d / 8. 1000 sets bit 0 and 998 sets bit
  // 2, together 0x05.
  EXPECT_EQ(w.bits[3], 0x05);  // 1000 and 998
  EXPECT_EQ(w.bits[2], 0x04);  // 990 is 10 behind: bit 2 of byte 2
  ASSERT_TRUE(w.take(1003));   // a shift by 3 across the bytes
  // The old 0x05 moves up by 3 to 0x28, and 1003 itself adds bit 0. In the byte before, 0x04
  // becomes 0x20 in the same way.
  EXPECT_EQ(w.bits[3], 0x29);
  EXPECT_EQ(w.bits[2], 0x20);
  ASSERT_TRUE(w.take(1043));  // +40 on a 32-number window
  EXPECT_EQ(std::memcmp(w.bits, "\0\0\0\x01", 4), 0) << "the map is cleared";
  EXPECT_FALSE(w.take(1003)) << "too old now";
}

TEST(ipsec_replay, WithoutWindowEverythingPassesEvenZero) {
  window w(0);
  // The second 5 and the late 1 would be refused by a window, and 0 is refused by the 4-byte one
  // above. With size 0 they all pass, and each still counts.
  for (uint32_t s : {0u, 5u, 5u, 1u}) EXPECT_TRUE(w.take(s)) << s;
  EXPECT_EQ(w.sa.sa_rpl.count, 4u);
}

TEST(ipsec_replay, ExhaustedCounterRefusesWithoutTheWrapBit) {
  for (bool wrap : {false, true}) {
    window w;
    w.sa.sa_flags = wrap ? SADB_FLAG_SEQ_WRAP : 0;
    ASSERT_TRUE(w.take(10));
    // Sets the counter to its last value directly, as four billion packets cannot be sent. The
    // loop then calls only the update, so the refusal is the update's own.
    w.sa.sa_rpl.count = 0xFFFFFFFFu;
    // The expected result comes down to 0 for every number with the wrap bit and 1 for every
    // number without it.
    for (uint32_t s = 11; s < 14; s++) EXPECT_EQ(ipsec_updatereplay(s, &w.sa), wrap && s == 11 ? 0 : wrap ? 0 : 1);
    EXPECT_EQ(w.sa.sa_rpl.wraps, wrap ? 1u : 3u) << "each refusal counted";
    // Three updates take the counter from 0xFFFFFFFF to 0, 1 and 2, and only the first of them
    // counts as a wrap.
    if (wrap) EXPECT_EQ(w.sa.sa_rpl.count, 2u) << "wrapped through 0";
  }
}

TEST(ipsec_replay, VshiftlMovesBitsTowardsTheFirstByte) {
  uint8_t b[3] = {0x00, 0x81, 0xc3};
  // The array is one big-endian number: the top bit of 0x81 moves into the first byte, and that of
  // 0xc3 into the second.
  vshiftl(b, 1, 3);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(b[2], 0x86);
  // 01 03 86 moved by 12 bits gives 38 60 00; what leaves the first byte is lost and zeros come in
  // at the end.
  vshiftl(b, 12, 3);  // a full byte then four bits
  EXPECT_EQ(b[0], 0x38);
  EXPECT_EQ(b[1], 0x60);
  EXPECT_EQ(b[2], 0x00);
}

TEST(ipsec_replay_death, NullSaStopsTheSystem) {
  // The death test runs its statement in a child process, so redirecting standard output there
  // leaves the parent's output as it was.
  EXPECT_DEATH(on_stderr([&] { ipsec_chkreplay(1, nullptr); }), "ipsec_chkreplay: NULL pointer was passed.");
  EXPECT_DEATH(on_stderr([&] { ipsec_updatereplay(1, nullptr); }), "ipsec_updatereplay: NULL pointer was passed.");
}

TEST(ipsec_texts, StatisticsLayoutAndPacketAndSaTexts) {
  EXPECT_EQ(sizeof(struct ipsecstat), 12448u);
  EXPECT_EQ(offsetof(struct ipsecstat, in_esphist), 96u);
  // Fixes the distance between the two fields: 6144 bytes after offset 96, so out_success starts
  // at 6240.
  EXPECT_EQ(offsetof(struct ipsecstat, out_success), 96u + 3 * 2048);
  struct ip ip = {};
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {192, 168, 1, 254};
  std::memcpy(&ip.ip_src, src, 4);
  std::memcpy(&ip.ip_dst, dst, 4);
  // The SPI is passed in network order and the sequence number in host order, so only the SPI
  // needs htonl; 0x1001 prints as 4097.
  EXPECT_STREQ(ipsec4_logpacketstr(&ip, htonl(0x1001), 7), "packet(SPI=4097 seq=7 src=10.0.0.1 dst=192.168.1.254)");
  ipsec_sa sa = {};
  sa.sa_spi = htonl(300);
  EXPECT_STREQ(ipsec_logsastr(&ip, &sa), "SA(SPI=300 src=10.0.0.1 dst=192.168.1.254)");
  uint8_t ip6[40] = {0x60};
  // Bytes 8 to 23 of an IPv6 header are the source and 24 to 39 the destination. In the text the
  // run of zeros shrinks to "::", while the last group keeps its four digits.
  ip6[8] = 0xfe;
  ip6[9] = 0x80;
  ip6[23] = 1;
  ip6[24] = 0x20;
  ip6[25] = 0x01;
  ip6[39] = 2;
  EXPECT_STREQ(ipsec6_logpacketstr(ip6, htonl(5), 9), "packet(SPI=5 seq=9 src=fe80::0001 dst=2001::0002)");
}

TEST(ipsec_tunnel, DecapsulatedPacketsCameThroughTheirTunnelSa) {
  // Outer IPv4 header to 192.0.2.9, then an 8-byte ESP header, then the inner header.
  Bytes outer(20 + 8 + 20, 0);
  outer[0] = 0x45;
  const uint8_t dst[4] = {192, 0, 2, 9};
  std::memcpy(&outer[16], dst, 4);
  ipsec_sa sa = {};
  sa.sa_mode = SADB_MODE_TUNNEL;
  sa.sa_remote[0] = 16;
  sa.sa_remote[1] = 2;
  std::memcpy(&sa.sa_remote[4], dst, 4);
  struct {
    const char *what;
    // Each row changes one thing in its own copy of the packet, SA or protocol number, so a
    // refusal can be traced to that single change.
    std::function<void(Bytes &, ipsec_sa &, unsigned &)> change;
    int want;
  } rows[] = {
      {"tunnel to the SA's destination", [](Bytes &, ipsec_sa &, unsigned &) {}, 1},
      {"next protocol not IPv4", [](Bytes &, ipsec_sa &, unsigned &n) { n = 6; }, 0},
      {"transport SA", [](Bytes &, ipsec_sa &s, unsigned &) { s.sa_mode = SADB_MODE_TRANSPORT; }, 0},
      {"outer header with options", [](Bytes &b, ipsec_sa &, unsigned &) { b[0] = 0x46; }, 0},
      {"SA destination of another family", [](Bytes &, ipsec_sa &s, unsigned &) { s.sa_remote[1] = 28; }, 0},
      {"another outer destination", [](Bytes &b, ipsec_sa &, unsigned &) { b[19] = 10; }, 0},
      {"inner header cut short", [](Bytes &b, ipsec_sa &, unsigned &) { b.resize(40); }, 0},
  };
  for (auto &r : rows) {
    Bytes b = outer;
    ipsec_sa s = sa;
    unsigned nxt = 4;
    r.change(b, s, nxt);
    // The cut after 7 bytes splits the outer header, so the addresses do not lie in the chain's
    // first buffer. Offset 28 below is the 20-byte outer header plus 8 bytes of ESP. The short row
    // keeps only 12 bytes of the inner header.
    chain c(b, {7, 0});
    EXPECT_EQ(ipsec4_tunnel_validate(c.head(), 28, nxt, &s), r.want) << r.what;
  }
  Bytes v6(40 + 8 + 40, 0);
  v6[0] = 0x60;
  v6[24] = 0x20;
  v6[39] = 9;
  ipsec_sa s6 = {};
  s6.sa_mode = SADB_MODE_TUNNEL;
  s6.sa_dst6[1] = 28;
  std::memcpy(&s6.sa_dst6[8], &v6[24], 16);
  // The cut at 30 falls inside the destination address, which covers bytes 24 to 39.
  chain c6(v6, {30});
  EXPECT_EQ(ipsec6_tunnel_validate(c6.head(), 48, 41, &s6), 1);
  EXPECT_EQ(ipsec6_tunnel_validate(c6.head(), 48, 4, &s6), 0);
  // Byte 23 is the last byte of the address that starts at byte 8, so the SA now names an address
  // ending in 1 and not 9.
  s6.sa_dst6[23] = 1;
  EXPECT_EQ(ipsec6_tunnel_validate(c6.head(), 48, 41, &s6), 0);
}

TEST(ipsec_log, SwitchesAndTheOncePerMinuteSites) {
  // The switches and the clock are globals shared with other tests, so their values are kept here
  // and put back further down.
  const int debug = ipsec_debug, level = ipsec_debug_level;
  auto written = [](auto emit) {
    console_capture cons;
    emit();
    return cons.text();
  };
  EXPECT_NE(written([] { ipseclog(LOG_ERR, "err %d\n", 3); }).find("err 3"), std::string::npos);
  EXPECT_EQ(written([] { ipseclog(LOG_DEBUG, "dbg\n"); }).find("dbg"), std::string::npos) << "level 6 stops 7";
  // With the main switch off even LOG_ERR is silent, whatever the level.
  ipsec_debug = 0;
  EXPECT_EQ(written([] { ipseclog(LOG_ERR, "off\n"); }).find("off"), std::string::npos);
  ipsec_debug = debug;

  // The minute runs from the last message offered, not from the last attempt: 159 is refused, yet
  // 160 passes because it is 60 seconds after 100.
  struct ipsec_log_limit site = {};
  const time_t start = time_second;
  struct {
    time_t at;
    bool offered;
  } events[] = {{100, true}, {101, false}, {159, false}, {160, true}, {161, false}, {400, true}};
  for (auto &e : events) {
    time_second = e.at;
    std::string out = written([&] { ipseclog_limited(&site, LOG_NOTICE, "no SA at %d\n", static_cast<int>(e.at)); });
    EXPECT_EQ(out.find("no SA at " + std::to_string(e.at)) != std::string::npos, e.offered) << e.at;
  }
  // All six attempts are counted, including the three that were held back.
  EXPECT_EQ(site.count, 6u);
  // An offer that the switches refuse still restarts the minute.
  ipsec_debug_level = LOG_ERR;
  time_second = 500;
  ipseclog_limited(&site, LOG_NOTICE, "quiet\n");
  // The level is restored before the next attempt, so only the limiter can hold back "again", 20
  // seconds after the refused offer at 500.
  ipsec_debug_level = level;
  time_second = 520;
  EXPECT_EQ(written([&] { ipseclog_limited(&site, LOG_NOTICE, "again\n"); }).find("again"), std::string::npos);
  time_second = start;
}

}  // namespace
