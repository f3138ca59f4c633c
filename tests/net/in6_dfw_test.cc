// IPv6 filter matching: the lookup key of a packet, its layout for each
// engine generation, the verdicts and what a reject sends, and the log line.

#include <gtest/gtest.h>

#include "kmem_hooks.h"
#include "dfw_support.h"
#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "netinet6/in6_dfw.h"
#include "netinet6/ip6_upper_record.h"
#include "../netinet6/icmp6_error_record.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

using namespace dfwb;

namespace {

using bytes = std::vector<uint8_t>;

// An IPv6 packet of `total` bytes (header word 0x6abc: class 0xab), from
// 2001:db8::1 to ff02::2, with distinct transport bytes after the header.
bytes packet6(uint8_t nxt, size_t total) {
  // Needs total to be at least 40: the fixed header is written without a length check, and total -
  // 40 becomes the payload length, 20 for a 60-byte packet.
  bytes b(total, 0);
  const uint8_t h[8] = {0x6a, 0xbc, 0xde, 0xf0, static_cast<uint8_t>((total - 40) >> 8),
                        static_cast<uint8_t>(total - 40), nxt, 64};
  memcpy(b.data(), h, 8);
  b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = 1;
  b[24] = 0xff, b[25] = 0x02, b[39] = 2;
  // Byte i after the header is 0x11 * (i + 1), so the first four read 11 22 33 44 and the
  // fourteenth, where TCP keeps its flags, reads 0xee. A short packet simply cuts the run off.
  for (size_t i = 0; i < 14 && 40 + i < total; i++) b[40 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  return b;
}

mbuf *chain(const bytes &b, std::vector<int> split = {}, uint32_t rcvif = 0) {
  mbuf *head = m_gethead(M_WAITOK, MT_DATA), *tail = head;
  head->m_pkthdr.len = static_cast<int32_t>(b.size());
  head->m_pkthdr.rcvif = rcvif;
  size_t at = 0;
  // A last size that is always big enough, so the final buffer takes whatever the given sizes left
  // over: {41, 5} on 60 bytes gives buffers of 41, 5 and 14.
  split.push_back(static_cast<int>(b.size()));
  for (size_t k = 0; k < split.size() && at < b.size(); k++) {
    size_t n = std::min<size_t>(static_cast<size_t>(split[k]), b.size() - at);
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

// A family on unit 0x00012345 with filter byte 0x99.
struct family {
  ifl_t ifl{};
  iff_t iff{};
  family() {
    ifl.ifl_index = 0x00012345;
    // Points into this same object, so a copied family would still refer to the unit of the
    // original.
    iff.iff_ifl = &ifl;
    iff.iff_filter.iffl_u8 = 0x99;
  }
};

// Runs both steps, packet to base key and base key to the generation's layout. A generation
// without a layout gives length 0 and so an empty vector.
bytes key_of(mbuf *m, unsigned version, const iff_t *iff, int output = 0) {
  uint8_t base[IN6_DFW_BASELEN], key[64];
  in6_dfw_base_key(m, iff, output, base);
  uint32_t n = in6_dfw_key(base, version, key);
  return bytes(key, key + n);
}

// The addresses, next header, transport bytes and TCP flags at their
// generation's places.
bytes expect(size_t n, int dst, int nxt, int flags, std::vector<std::pair<int, uint8_t>> more) {
  // In every layout the destination comes first, the source directly after it, and the four
  // transport bytes directly after the next header. For generation 0 that means destination at 8,
  // source at 24, next header at 40, transport bytes at 41 to 44 and flags at 47.
  bytes k(n, 0);
  const bytes p = packet6(6, 60);
  std::copy(p.begin() + 24, p.begin() + 40, k.begin() + dst);
  std::copy(p.begin() + 8, p.begin() + 24, k.begin() + dst + 16);
  k[static_cast<size_t>(nxt)] = 6;
  for (int i = 0; i < 4; i++) k[static_cast<size_t>(nxt + 1 + i)] = static_cast<uint8_t>(0x11 * (i + 1));
  k[static_cast<size_t>(flags)] = 0xee;  // the fourteenth byte after the header
  // Whatever is not listed stays 0, so the comparison also catches a byte written to the wrong
  // place.
  for (auto [i, v] : more) k[static_cast<size_t>(i)] = v;
  return k;
}

TEST(in6_dfw_key, ExactKeysOfEachGeneration) {
  family f;
  // The first cut falls after one transport byte and the second before the TCP flags, so the key
  // has to be gathered from three buffers.
  mbuf *m = chain(packet6(6, 60), {41, 5});
  EXPECT_EQ(key_of(m, 0, &f.iff),
            expect(48, 8, 40, 47, {{1, 0x99}, {2, 0}, {3, 60}, {6, 0x23}, {7, 0x45}, {45, 0x6a}, {46, 0xbc}}));
  // Of unit 0x00012345 only the low 16 bits, 0x23 0x45, appear in any generation. This one also
  // carries 74 as the length of a 60-byte packet.
  EXPECT_EQ(key_of(m, 1, &f.iff),
            expect(52, 12, 44, 51, {{1, 0x99}, {3, 60 + 14}, {7, 0x23}, {8, 0x45}, {49, 0x6a}, {50, 0xbc}}));
  EXPECT_EQ(key_of(m, 2, &f.iff),
            expect(52, 12, 44, 51, {{0, 0x99}, {9, 60}, {10, 0x23}, {11, 0x45}, {49, 0x6a}, {50, 0xbc}}));
  // Generations 3 and 5 share a layout that holds the traffic class 0xab, taken from the middle of
  // 0x6abc, where the earlier ones hold the header word itself.
  const bytes v3 = expect(64, 16, 48, 55, {{0, 0x99}, {9, 0x23}, {10, 0x45}, {12, 60}, {53, 0xab}});
  EXPECT_EQ(key_of(m, 3, &f.iff), v3);
  EXPECT_EQ(key_of(m, 5, &f.iff), v3);
  for (unsigned v : {4u, 6u, 7u, 10u, 15u}) EXPECT_TRUE(key_of(m, v, &f.iff).empty()) << v;
  // On output the filter byte is 0 in every generation.
  for (unsigned v : {0u, 1u, 2u, 3u, 5u}) {
    bytes in = key_of(m, v, &f.iff), out = key_of(m, v, &f.iff, 1);
    // The filter byte sits at offset 1 in generations 0 and 1 and at offset 0 in the others; apart
    // from it the output key must equal the input key.
    in[v == 0 || v == 1 ? 1 : 0] = 0;
    EXPECT_EQ(out, in) << v;
  }
  m_freem(m);
}

TEST(in6_dfw_key, LengthsUnitsAndTransportBytes) {
  // Generation 1 adds 12 up to 52 bytes, 14 beyond.
  struct len_case {
    size_t total;
    uint16_t field;
  };
  // 52 and 53 stand on either side of the step: 52 + 12 = 64, but 53 + 14 = 67.
  for (len_case c : {len_case{40, 52}, len_case{52, 64}, len_case{53, 67}, len_case{100, 114}}) {
    mbuf *m = chain(packet6(59, c.total));
    bytes k = key_of(m, 1, nullptr);
    EXPECT_EQ(k[2] << 8 | k[3], c.field) << c.total;
    // No family: the unit is all ones.
    EXPECT_EQ(k[7], 0xff);
    EXPECT_EQ(k[8], 0xff);
    m_freem(m);
  }
  struct transport_case {
    uint8_t nxt;
    bytes transport;
    uint8_t flags;
  };
  // TCP, UDP and protocol 103 give four transport bytes, ICMPv6 only its first two, type and code,
  // and the extension headers 60 and 44 none. Only TCP gives flags.
  const transport_case cases[] = {
      {6, {0x11, 0x22, 0x33, 0x44}, 0xee},  {17, {0x11, 0x22, 0x33, 0x44}, 0},
      {103, {0x11, 0x22, 0x33, 0x44}, 0},   {58, {0x11, 0x22, 0, 0}, 0},
      {60, {0, 0, 0, 0}, 0},                {44, {0, 0, 0, 0}, 0},
  };
  for (const transport_case &c : cases) {
    mbuf *m = chain(packet6(c.nxt, 60), {43});
    bytes k = key_of(m, 2, nullptr);
    EXPECT_EQ(bytes(k.begin() + 45, k.begin() + 49), c.transport) << int(c.nxt);
    EXPECT_EQ(k[51], c.flags) << int(c.nxt);
    m_freem(m);
  }
  // A TCP packet shorter than its header reads zeros past its end.
  mbuf *m = chain(packet6(6, 42));
  bytes k = key_of(m, 2, nullptr);
  EXPECT_EQ(bytes(k.begin() + 45, k.begin() + 49), (bytes{0x11, 0x22, 0, 0}));
  EXPECT_EQ(k[51], 0);
  m_freem(m);
}

class in6_dfw_match_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dfwt::replication_start();
    dfw_init();
    kmem::log().clear();
    dfwt::set_uptime(500, 0);
    ip6_icmp6_last = {};
  }
  void TearDown() override {
    // i carries each index found into the delete and then on to the next search, so the walk goes
    // forward while entries disappear behind it.
    uint32_t i = 0;
    while (itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL) != nullptr)
      (void)dfw_request(DFW_OP_DELETE, 2, i, 0, nullptr, nullptr, nullptr, nullptr);
  }
  void install(uint32_t index, const Program &p, int version = -1) {
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    // The generation is the high half of byte 5. It is replaced only after dfwt::check has
    // accepted the program, with the low half kept, so an image can claim a generation that the
    // program was not built for.
    if (version >= 0) img[5] = static_cast<uint8_t>(version << 4 | (img[5] & 0xf));
    ASSERT_EQ(dfw_request(DFW_OP_ADD, 2, index, 0, img, nullptr, nullptr, nullptr), 0);
  }
};

Program one_action(unsigned chip, Action a) {
  Program p;
  p.chip = static_cast<uint8_t>(chip);
  p.code = {term(0)};
  // Word 0 is the only code word, so the action runs for every packet. The instance and the
  // policer below give actions an index 0 to refer to.
  a.term_word = 0;
  p.actions = {a};
  p.ris = {{4, "blue"}};
  p.policers = {{"p", 0, 0}};
  return p;
}

TEST_F(in6_dfw_match_test, Verdicts) {
  struct verdict_case {
    const char *what;
    Action action;
    uint8_t nxt;
    bool record;
    int verdict;
    int unreach_code;  // -1: no ICMPv6 error
  };
  const verdict_case cases[] = {
      {"accept", {.code = 0}, 6, false, 0, -1},
      {"discard", {.code = 1}, 6, false, 1, -1},
      {"routing instance", {.code = 3, .ri = 0}, 17, true, 3, -1},
      {"routing instance without a record", {.code = 3, .ri = 0}, 17, false, 1, -1},
      {"reset for tcp", {.code = 2, .arg = 0xff}, 6, false, 2, -1},
      {"unreachable 0xff for udp", {.code = 2, .arg = 0xff}, 17, false, 2, 0xff},
      {"unreachable 4 for tcp", {.code = 2, .arg = 4}, 6, false, 2, 4},
  };
  for (const verdict_case &c : cases) {
    SCOPED_TRACE(c.what);
    install(60, one_action(2, c.action));
    // Cleared for each row, so that the count checked below is that of this row's packet alone.
    ip6_icmp6_last = {};
    mbuf *m = chain(packet6(c.nxt, 80));
    uint8_t record[IN6_DFW_RECORDLEN] = {};
    int v = in6_dfw_match(60, m, nullptr, c.record ? record : nullptr, 0);
    EXPECT_EQ(v, c.verdict);
    if (c.verdict != 2) m_freem(m);  // a reject consumes the packet
    if (c.unreach_code < 0) {
      EXPECT_EQ(ip6_icmp6_last.count, 0u);
    } else {
      EXPECT_EQ(ip6_icmp6_last.count, 1u);
      EXPECT_EQ(ip6_icmp6_last.type, 1);
      EXPECT_EQ(ip6_icmp6_last.code, c.unreach_code);
    }
    // The record gets a 1 and then the instance name, with zeros after it. Without a record to
    // fill, the same action ends as a discard.
    if (c.record) EXPECT_EQ(bytes(record, record + 8), (bytes{1, 'b', 'l', 'u', 'e', 0, 0, 0}));
    ASSERT_EQ(dfw_request(DFW_OP_DELETE, 2, 60, 0, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

// No program accepts; a program built for a generation without a key
// accepts without running.
TEST_F(in6_dfw_match_test, GenerationsWithoutAKeyAcceptUnrun) {
  mbuf *m = chain(packet6(6, 80));
  EXPECT_EQ(in6_dfw_match(61, m, nullptr, nullptr, 0), 0);
  for (int version : {4, 6, 9, 15}) {
    install(61, one_action(2, {.code = 1}), version);
    // The program would discard, so a verdict of 0 already says it was not obeyed; unchanged
    // statistics say it did not run at all.
    std::vector<uint32_t> before = dfwt::stats();
    EXPECT_EQ(in6_dfw_match(61, m, nullptr, nullptr, 0), 0) << version;
    EXPECT_EQ(dfwt::stats(), before) << version;
    ASSERT_EQ(dfw_request(DFW_OP_DELETE, 2, 61, 0, nullptr, nullptr, nullptr, nullptr), 0);
  }
  // The same program under generation 3 does discard, which shows that the accepts above came from
  // the generation number. One packet serves all the calls, since neither an accept nor a discard
  // consumes it.
  install(61, one_action(2, {.code = 1}), 3);
  EXPECT_EQ(in6_dfw_match(61, m, nullptr, nullptr, 0), 1);
  m_freem(m);
}

TEST_F(in6_dfw_match_test, SyslogLine) {
  install(62, one_action(2, {.code = 1, .flags = DFW_AF_SYSLOG}));
  dfwt::pass_log_limit();
  family f;
  mbuf *m = chain(packet6(17, 80), {}, f.ifl.ifl_index);
  EXPECT_EQ(in6_dfw_match(62, m, &f.iff, nullptr, 0), 1);
  m_freem(m);
  ASSERT_EQ(kmem::log().size(), 1u);
  // 74565 is unit 0x12345 in decimal, and the ports 4386 and 13124 are the transport bytes 0x1122
  // and 0x3344. The destination is printed before the source.
  EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{
                                158, "FW: iif 74565    D  UDP ff02:0:0:0:0:0:0:2 2001:db8:0:0:0:0:0:1 4386 13124\n "}));
  // Just large enough for a three-digit number and its terminator. A name such as ICMPv6 would not
  // fit, so known names do not come from this buffer.
  char buf[4];
  EXPECT_STREQ(ip6_next_header_to_string(58, buf), "ICMPv6");
  EXPECT_STREQ(ip6_next_header_to_string(200, buf), "200");
}

}  // namespace
