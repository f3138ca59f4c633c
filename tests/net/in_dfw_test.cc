// IPv4 filter matching: packet records, per-chip keys and verdicts.

#include <gtest/gtest.h>

#include "kmem_hooks.h"
#include "dfw_support.h"
#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "netinet/in_dfw.h"
#include "sys/mbuf.h"
#include "sys/errno.h"

using namespace dfwb;

namespace {

// An IPv4 packet with every field distinct, split into buffers of the
// given sizes (the last takes the rest).
struct PacketSpec {
  // In 32-bit words, so 5 means a 20-byte header and 6 leaves room for four option bytes.
  uint8_t hl = 5;
  uint16_t off = 0x4000;  // don't fragment
  uint8_t proto = 6;
  // Must stay below 256, because packet_bytes writes only the low byte of the length field and
  // leaves the high one 0.
  uint32_t total = 60;
  std::vector<int> split = {};
  uint8_t tcp_flags = 0x3f;
};

std::vector<uint8_t> packet_bytes(const PacketSpec &s) {
  std::vector<uint8_t> b(s.total, 0);
  // The last four bytes are an IP option. With a header of 5 words the transport header starts at
  // byte 20 and overwrites them; with 6 words it starts at 24 and they stay.
  uint8_t ip[24] = {static_cast<uint8_t>(0x40 | s.hl), 0x11, 0, static_cast<uint8_t>(s.total),
                    0xab, 0xcd, static_cast<uint8_t>(s.off >> 8), static_cast<uint8_t>(s.off),
                    0x22, s.proto, 0xee, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 0x94, 4, 0, 0};
  memcpy(b.data(), ip, s.total < 24u ? s.total : 24u);
  uint32_t th = s.hl * 4u;
  // Laid out as a TCP header: ports, sequence number 0x31323334, acknowledgment number 0x35363738,
  // data offset and flags. The reset test relies on that acknowledgment number.
  uint8_t t[14] = {0x1a, 0x1b, 0x1c, 0x1d, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x50, 0x3f};
  t[13] = s.tcp_flags;
  for (uint32_t i = 0; i < 14 && th + i < s.total; i++) b[th + i] = t[i];
  return b;
}

// A TCP segment whose checksum holds, so that TCP answers it.
std::vector<uint8_t> with_tcp_checksum(std::vector<uint8_t> b, uint8_t hl) {
  size_t th = hl * 4u;
  uint32_t sum = 0;
  // The pseudo header: both addresses from bytes 12 to 19, then the protocol number 6 and the TCP
  // length.
  for (size_t i = 12; i < 20; i += 2) sum += b[i] << 8 | b[i + 1];
  sum += 6 + static_cast<uint32_t>(b.size() - th);
  // The field counts as zero while the sum is taken, so it is cleared before the loop below reads
  // over it.
  b[th + 16] = b[th + 17] = 0;
  // A last odd byte counts as the high half of a word whose low half is zero.
  for (size_t i = th; i < b.size(); i += 2) sum += b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  b[th + 16] = static_cast<uint8_t>(~sum >> 8);
  b[th + 17] = static_cast<uint8_t>(~sum);
  return b;
}

mbuf *packet(const PacketSpec &s, uint32_t rcvif = 0x00054321, uint32_t pflags = 0x55) {
  std::vector<uint8_t> b = packet_bytes(s);
  // The default flags 0x3f double as a mark for packets that only need to be matched; those keep a
  // checksum of zero. A TCP packet with other flags gets a valid one.
  if (s.proto == 6 && s.tcp_flags != 0x3f) b = with_tcp_checksum(b, s.hl);
  mbuf *head = m_gethead(M_WAITOK, MT_DATA), *tail = head;
  head->m_pkthdr.len = static_cast<int32_t>(b.size());
  head->m_pkthdr.rcvif = rcvif;
  // The 0x55 given here is what the expected keys list as the packet flags.
  head->m_flags |= pflags << 11;
  size_t at = 0;
  std::vector<int> sizes = s.split;
  sizes.push_back(static_cast<int>(b.size()));
  for (size_t k = 0; k < sizes.size() && at < b.size(); k++) {
    size_t n = std::min<size_t>(static_cast<size_t>(sizes[k]), b.size() - at);
    if (k > 0) {
      tail->m_next = m_getone(M_WAITOK, MT_DATA);
      tail = tail->m_next;
    }
    memcpy(tail->m_data, b.data() + at, n);
    tail->m_len = static_cast<int32_t>(n);
    at += n;
  }
  return head;
}

// Two steps as in the real match: the record holds the packet's fields at fixed places, and
// in_dfw_key arranges them for one chip. Without a family the group byte is 0.
std::vector<uint8_t> key_of(mbuf *m, unsigned chip, const uint8_t *family = nullptr) {
  uint8_t rec[IN_DFW_RECLEN], key[64];
  in_dfw_record(m, family, 0, rec);
  uint32_t n = in_dfw_key(rec, chip, key);
  return std::vector<uint8_t>(key, key + n);
}

// Every byte not listed is expected to be 0, so a field that lands in the wrong place fails the
// comparison twice.
std::vector<uint8_t> expect(size_t n, std::vector<std::pair<int, uint8_t>> bytes) {
  std::vector<uint8_t> k(n, 0);
  for (auto [i, v] : bytes) k[i] = v;
  return k;
}

TEST(dfwInKey, ExactKeysOfEachChip) {
  mbuf *m = packet({});
  // The group byte is the family's filter attribute.
  iff_t iff{};
  iff.iff_filter.iffl_u8 = 0x99;
  const auto *family = reinterpret_cast<const uint8_t *>(&iff);
  // Record: group 0x99, length 60 (0x3c), unit 0x00054321, dst 5.6.7.8,
  // src 1.2.3.4, tcp, ports 1a1b 1c1d, tos 0x11, ttl 0x22, off 0x4000,
  // tcp flags 0x3f, packet flags 0x55.
  std::vector<std::pair<int, uint8_t>> addr0 = {{8, 5}, {9, 6}, {10, 7}, {11, 8}, {12, 1}, {13, 2}, {14, 3}, {15, 4}};
  // The addresses stand destination first, at 8 on chip 0. Moving them by 4 gives 12 for chips 1
  // and 2, and moving them by 8 gives 16 for chips 3 and 5.
  auto shifted = [&](int by) {
    std::vector<std::pair<int, uint8_t>> v;
    for (auto [i, x] : addr0) v.push_back({i + by, x});
    return v;
  };
  auto join = [](std::vector<std::pair<int, uint8_t>> a, std::vector<std::pair<int, uint8_t>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The shortest key, with the low 16 bits of the unit only and no time to live.
  EXPECT_EQ(key_of(m, 0, family),
            expect(29, join(shifted(0), {{1, 0x99}, {2, 0}, {3, 60}, {5, 0x55}, {6, 0x43}, {7, 0x21},
                                         {16, 6}, {17, 0x1a}, {18, 0x1b}, {19, 0x1c}, {20, 0x1d},
                                         {25, 0x11}, {26, 0x40}, {27, 0}, {28, 0x3f}})));
  // The unit's third byte, 0x05, appears here as 0x01. Chips 0 and 2 leave it out, and chip 3
  // carries it whole.
  EXPECT_EQ(key_of(m, 1, family),
            expect(31, join(shifted(4), {{1, 0x99}, {3, 60 + 14}, {6, 0x01}, {7, 0x43}, {8, 0x21},
                                         {20, 6}, {21, 0x1a}, {22, 0x1b}, {23, 0x1c}, {24, 0x1d},
                                         {25, 0x11}, {26, 0x40}, {28, 0x3f}, {29, 0x55}, {30, 0x22}})));
  // The length moves from bytes 2 and 3 to byte 9 and is the plain 60 again, without the 14 that
  // chip 1 adds.
  EXPECT_EQ(key_of(m, 2, family),
            expect(35, join(shifted(4), {{0, 0x99}, {9, 60}, {10, 0x43}, {11, 0x21}, {20, 6}, {21, 0x1a},
                                         {22, 0x1b}, {23, 0x1c}, {24, 0x1d}, {29, 0x11}, {30, 0x40},
                                         {32, 0x3f}, {33, 0x55}, {34, 0x22}})));
  // The packet flags 0x55 appear twice on this layout, at 7 and at 37.
  auto k3 = expect(64, join(shifted(8), {{0, 0x99}, {7, 0x55}, {8, 0x05}, {9, 0x43}, {10, 0x21}, {12, 60},
                                         {24, 6}, {25, 0x1a}, {26, 0x1b}, {27, 0x1c}, {28, 0x1d},
                                         {33, 0x11}, {34, 0x40}, {36, 0x3f}, {37, 0x55}, {38, 0x22}}));
  EXPECT_EQ(key_of(m, 3, family), k3);
  EXPECT_EQ(key_of(m, 5, family), k3);
  // Chips 2, 3 and 5 carry the group byte at the key's start.
  for (unsigned chip : {2u, 3u, 5u}) EXPECT_EQ(key_of(m, chip)[0], 0) << "no family: no group byte";
  // Short packets on chip 1 count 12 more, not 14.
  mbuf *small = packet({.total = 52});
  EXPECT_EQ(key_of(small, 1)[3], 52 + 12);
  m_freem(small);
  m_freem(m);
}

TEST(dfwInKey, TransportBytesFragmentsAndOptions) {
  struct Case {
    const char *what;
    PacketSpec spec;
    std::vector<uint8_t> ports;  // record bytes 21-24
    uint8_t tcpflags, opt;
  };
  // Buffers of 21, 1 and 1 bytes put each of the four port bytes in a different buffer. Either
  // fragment sign, an offset or the more-fragments bit, is enough to blank the ports and the
  // flags, even though a first fragment does contain them.
  const Case cases[] = {
      {"plain", {}, {0x1a, 0x1b, 0x1c, 0x1d}, 0x3f, 0},
      {"across buffers", {.split = {21, 1, 1}}, {0x1a, 0x1b, 0x1c, 0x1d}, 0x3f, 0},
      {"past the end", {.total = 22}, {0x1a, 0x1b, 0, 0}, 0, 0},
      {"later fragment", {.off = 0x4001}, {0, 0, 0, 0}, 0, 0},
      {"more fragments", {.off = 0x2000}, {0, 0, 0, 0}, 0, 0},
      {"options", {.hl = 6}, {0x1a, 0x1b, 0x1c, 0x1d}, 0x3f, 0x80},
  };
  for (const Case &c : cases) {
    // Packet flags are 0 here because chip 3 also puts them in key byte 7, where the bits for IP
    // options are checked below.
    mbuf *m = packet(c.spec, 7, 0);
    uint8_t rec[IN_DFW_RECLEN];
    in_dfw_record(m, nullptr, 0, rec);
    EXPECT_EQ(std::vector<uint8_t>(rec + 21, rec + 25), c.ports) << c.what;
    EXPECT_EQ(rec[33], c.tcpflags) << c.what;
    EXPECT_EQ(rec[7], c.opt) << c.what;
    EXPECT_EQ(rec[5], c.spec.total) << c.what;  // the whole packet's length
    uint8_t key[64];
    // One record serves both chips: its option mark 0x80 becomes 0x10 on chip 2 and 0x88 on chip
    // 3.
    in_dfw_key(rec, 2, key);
    EXPECT_EQ(key[7], c.opt ? 0x10 : 0) << c.what;
    in_dfw_key(rec, 3, key);
    EXPECT_EQ(key[7], c.opt ? 0x88 : 0) << c.what;
    m_freem(m);
  }
}

// Kind 1 is an ICMP error with its type and code. Kind 0 is a TCP reset, for which type holds the
// TCP flags and code the sequence number.
struct Sent {
  int kind, type, code;
};
std::vector<Sent> sent;
}  // namespace

// The ICMP errors the filters ask for, recorded; the packet is consumed as
// icmp_error consumes it.
extern "C" int __wrap_icmp_error(mbuf *m, int type, int code, uint32_t, int, const uint8_t *, int) {
  sent.push_back({1, type, code});
  m_freem(m);
  return 0;
}
// The resets TCP sends, as IPv4 output gets them: the TCP flags and the
// sequence number are kept.
extern "C" int __wrap_ip_output(mbuf *m, struct rtb *, struct rtentry *, int, struct inpcb *) {
  uint8_t b[40];
  // The first 40 bytes are the IP and TCP headers of 20 bytes each, so the sequence number is at
  // 24 to 27 and the flags are at 20 + 13 = 33.
  m_copydata(m, 0, sizeof b, b);
  sent.push_back({0, b[33], static_cast<int>(b[24] << 24 | b[25] << 16 | b[26] << 8 | b[27])});
  m_freem(m);
  return 0;
}

namespace {

class dfwInMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dfwt::replication_start();
    dfw_init();
    sent.clear();
    kmem::log().clear();
    dfwt::set_uptime(500, 0);
  }
  // Empties the global program table, so that a test which ended early leaves no program at an
  // index used by a later one.
  void TearDown() override {
    uint32_t i = 0;
    while (itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL) != nullptr)
      (void)dfw_request(DFW_OP_DELETE, 2, i, 0, nullptr, nullptr, nullptr, nullptr);
  }
  void install(uint32_t index, const Program &p) {
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    ASSERT_EQ(dfw_request(DFW_OP_ADD, 2, index, 0, img, nullptr, nullptr, nullptr), 0);
  }
};

// The one code word is term(0), so the action applies to every packet; an action's ri or policer
// of 0 refers to the single instance or policer set up here.
Program one_action(unsigned chip, Action a) {
  Program p;
  p.chip = static_cast<uint8_t>(chip);
  p.code = {term(0)};
  a.term_word = 0;
  p.actions = {a};
  p.ris = {{4, "blue"}};
  p.policers = {{"p", 0, 0}};
  return p;
}

TEST_F(dfwInMatch, Verdicts) {
  struct Case {
    const char *what;
    Action action;
    uint8_t proto;
    bool want_ri;
    uint32_t verdict;
    int sent_kind, sent_code;  // -1: nothing sent
    uint8_t tcp_flags = 0x3f;
  };
  // In the row for a reset to a reset the default flags 0x3f include RST, 0x04. TCP sends nothing
  // then, but the verdict is still 2 and the packet is still consumed.
  const Case cases[] = {
      {"accept", {.code = 0}, 6, false, 0, -1, 0},
      {"routing instance", {.code = 3, .ri = 0}, 6, true, 3, -1, 0},
      {"routing instance without output", {.code = 3, .ri = 0}, 6, false, 1, -1, 0},
      // A reset to an ACK of 0x35363738 carries that sequence number.
      {"reset", {.code = 2, .arg = 255}, 6, false, 2, 0, 0x35363738, 0x10},
      {"reset to a reset", {.code = 2, .arg = 255}, 6, false, 2, -1, 0},
      {"unreachable 255 on udp", {.code = 2, .arg = 255}, 17, false, 2, 1, 255},
      {"unreachable 13", {.code = 2, .arg = 13}, 6, false, 2, 1, 13},
      {"discard", {.code = 1}, 6, false, 1, -1, 0},
  };
  for (const Case &c : cases) {
    install(50, one_action(0, c.action));
    sent.clear();
    PacketSpec s;
    s.proto = c.proto;
    // The reset row's 0x10 also makes packet() fill in a correct checksum, which TCP wants before
    // it answers.
    s.tcp_flags = c.tcp_flags;
    mbuf *m = packet(s);
    const dfw_routing_instance *ri = nullptr;
    // A null output pointer turns the routing-instance action into verdict 1, a discard.
    uint32_t v = in_dfw_match(50, m, nullptr, c.want_ri ? &ri : nullptr, 0);
    EXPECT_EQ(IN_DFW_VERDICT(v), c.verdict) << c.what;
    if (c.sent_kind < 0) {
      EXPECT_TRUE(sent.empty()) << c.what;
      if (c.verdict != 2) m_freem(m);  // a reject consumes the packet
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.what;  // consumed: not freed here
      EXPECT_EQ(sent[0].kind, c.sent_kind) << c.what;
      EXPECT_EQ(sent[0].code, c.sent_code) << c.what;
      // For an ICMP error this is type 3, destination unreachable, and for a reset exactly the RST
      // bit.
      EXPECT_EQ(sent[0].type, c.sent_kind == 1 ? 3 : 0x04) << c.what;  // unreachable, or RST
    }
    if (c.want_ri) {
      ASSERT_NE(ri, nullptr);
      EXPECT_STREQ(ri->dri_name, "blue");
    }
    ASSERT_EQ(dfw_request(DFW_OP_DELETE, 2, 50, 0, nullptr, nullptr, nullptr, nullptr), 0);
  }
  // No program, and a program of chip 4 that the checks would refuse.
  mbuf *m = packet({});
  EXPECT_EQ(in_dfw_match(51, m, nullptr, nullptr, 0), 0u);
  // The action is a discard, so the 0 expected at the end can only mean that the program was not
  // run.
  Program p4 = one_action(0, {.code = 1});
  uint8_t *img;
  ASSERT_EQ(dfwt::check(p4, &img), 0);
  // Sets the chip number, the high half of the byte, to 4. It is written after dfwt::check has
  // passed the image as chip 0.
  img[5] = 0x42;
  ASSERT_EQ(dfw_request(DFW_OP_ADD, 2, 51, 0, img, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(in_dfw_match(51, m, nullptr, nullptr, 0), 0u);
  m_freem(m);
}

TEST_F(dfwInMatch, PolicedPacketsGetSix) {
  install(52, one_action(0, {.code = 0, .flags = DFW_AF_POLICE, .policer = 0}));
  mbuf *m = packet({});
  EXPECT_EQ(in_dfw_match(52, m, nullptr, nullptr, 0), 0u);  // the first packet stamps the time
  // SetUp put the uptime at 500. The second match needs the stamp from the first to measure
  // against, so neither the first call nor this step can be left out.
  dfwt::set_uptime(501, 0);
  // The action's own code is 0, accept, so the 6 comes from the policer. The whole return value is
  // compared here, which also shows that no tag is reported.
  EXPECT_EQ(in_dfw_match(52, m, nullptr, nullptr, 0), 6u);
  m_freem(m);
}

TEST_F(dfwInMatch, ChipTwoCallerTagAtTheHead) {
  // The same program on both chips: only chip 2 adds a tag, and on chip 0 the list must be
  // untouched.
  for (unsigned chip : {0u, 2u}) {
    install(53, one_action(chip, {.code = 0, .flags = DFW_AF_CALLER}));
    mbuf *m = packet({});
    // A tag that is already on the packet shows where the new one goes: in front, with this one as
    // its next.
    m_tag *old = m_tag_alloc(1, 7, 0, M_WAITOK);
    m->m_pkthdr.tags = old;
    uint32_t v = in_dfw_match(53, m, nullptr, nullptr, 0);
    EXPECT_EQ(IN_DFW_VERDICT(v), 0u);
    if (chip == 2) {
      // The tag type comes back in the return value beside the verdict, which is why the verdict
      // is taken out with IN_DFW_VERDICT.
      EXPECT_EQ(IN_DFW_TAG(v), 35u);
      ASSERT_NE(m->m_pkthdr.tags, old);
      EXPECT_EQ(m->m_pkthdr.tags->mt_type, 35);
      EXPECT_EQ(m->m_pkthdr.tags->mt_len, 0);
      EXPECT_EQ(m->m_pkthdr.tags->mt_next, old);
    } else {
      EXPECT_EQ(m->m_pkthdr.tags, old);
    }
    m_freem(m);
    ASSERT_EQ(dfw_request(DFW_OP_DELETE, 2, 53, 0, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

// The caller tag failing to allocate leaves the packet as it was and the
// verdict without a tag; the packet is still matched.
TEST_F(dfwInMatch, CallerTagAllocationFailureKeepsTheVerdict) {
  install(54, one_action(2, {.code = 0, .flags = DFW_AF_CALLER}));
  bool tagged = false;
  int failed = 0;
  // Makes the first allocation fail, then the second, and so on, until the failure falls beyond
  // those the match needs and the tag gets through. That way the test does not depend on how many
  // allocations a tag takes.
  for (int nth = 1; nth <= 10 && !tagged; nth++) {
    SCOPED_TRACE(nth);
    mbuf *m = packet({});
    m_tag *old = m_tag_alloc(1, 7, 0, M_WAITOK);
    m->m_pkthdr.tags = old;
    // Counted after the old tag was allocated, so an equal count later means that the failed
    // attempt kept no tag memory.
    int64_t tags = kmem::blocks(M_PACKET_TAGS);
    kmem::fail_once(nth);
    uint32_t v = in_dfw_match(54, m, nullptr, nullptr, 0);
    // Switched off straight after the match, so that the checks and the next round's packet do not
    // run into a leftover failure.
    kmem::fail_once(0);
    EXPECT_EQ(IN_DFW_VERDICT(v), 0u);
    if (IN_DFW_TAG(v) != 0) {
      tagged = true;
      EXPECT_EQ(m->m_pkthdr.tags->mt_next, old);
    } else {
      failed++;
      EXPECT_EQ(m->m_pkthdr.tags, old);
      EXPECT_EQ(kmem::blocks(M_PACKET_TAGS), tags);
    }
    m_freem(m);
  }
  EXPECT_TRUE(tagged);
  // Without at least one failed round the loop would have tested only the ordinary case.
  EXPECT_GT(failed, 0);
  ASSERT_EQ(dfw_request(DFW_OP_DELETE, 2, 54, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(dfwInMatch, SyslogLine) {
  install(54, one_action(0, {.code = 1, .flags = DFW_AF_SYSLOG}));
  dfwt::pass_log_limit();
  mbuf *m = packet({}, 17);
  EXPECT_EQ(in_dfw_match(54, m, nullptr, nullptr, 0), 1u);
  m_freem(m);
  // One line of text reaches the log as two entries, the first ending after the source address.
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{158, "FW: iif 17       D  tcp 1.2.3.4 "}));
  // The ports in decimal: 0x1a1b is 6683 and 0x1c1d is 7197.
  EXPECT_EQ(kmem::log()[1], (std::pair<int, std::string>{158, "5.6.7.8  6683  7197\n"}));
  EXPECT_STREQ(ip_proto_to_string(112), "vrrp");
  // Protocols without a name share one fixed string, where the IPv6 counterpart prints the number.
  EXPECT_STREQ(ip_proto_to_string(3), "unkn");
}

}  // namespace
