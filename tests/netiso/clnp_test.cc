// The ISO header checksum over chains however they are cut, against a plain
// modulo-255 reading; the chain helpers and the address printers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "mbuf_support.h"
#include "netiso/iso.h"
#include "netiso/iso_chksum.h"

namespace {

using mbt::bytes;
using mbt::MbufTest;
using mbt::PLAIN;

// Both running sums reduced after every octet, the way the standard writes
// them: zero and zero is a valid header.
bool naive_valid(const std::vector<uint8_t> &h) {
  int c0 = 0, c1 = 0;
  for (uint8_t b : h) {
    c0 = (c0 + b) % 255;
    c1 = (c1 + c0) % 255;
  }
  return c0 == 0 && c1 == 0;
}

std::vector<uint8_t> header(int len, int seed) {
  auto h = mbt::pattern(len, seed);
  h[0] = 0x81;
  h[1] = static_cast<uint8_t>(len);
  return h;
}

using clnp_checksum = MbufTest;

TEST_F(clnp_checksum, EveryLengthCutAtEveryBoundaryVerifies) {
  for (int len = 9; len <= 254; len++) {
    for (int cut = 0; cut < len; cut++) {
      auto h = header(len, len + cut);
      // Plain mbufs where the piece fits one, else clusters.
      auto piece = [](int n, bool first) {
        const size_t room = first ? MHDRLEN : sizeof(static_cast<mbuf *>(nullptr)->m_dat);
        return mbt::seg{static_cast<size_t>(n) <= room ? PLAIN : mbt::CLUSTER, n};
      };
      std::vector<mbt::seg> segs;
      if (cut == 0)
        segs = {piece(len, true)};
      else
        segs = {piece(cut, true), piece(len - cut, false)};
      mbuf *m = mbt::build(segs, h);
      iso_gen_csum(m, 7, len);
      auto out = bytes(m);
      ASSERT_TRUE(naive_valid(out)) << "length " << len << " cut at " << cut;
      ASSERT_EQ(iso_check_csum(m, len), 0) << "length " << len << " cut at " << cut;
      // Only the two checksum octets changed.
      out[7] = h[7];
      out[8] = h[8];
      ASSERT_EQ(out, h);
      // One flipped octet anywhere fails, read through the same cut chain.
      int at = (len * 7 + cut) % len;
      m_copyback(m, at, 1, std::vector<uint8_t>{static_cast<uint8_t>(bytes(m)[at] ^ 0x01)}.data());
      ASSERT_NE(iso_check_csum(m, len), 0) << "length " << len << " flipped " << at;
      m_freem(m);
    }
  }
}

TEST_F(clnp_checksum, ManyPiecesAndBytesPastTheHeaderAreNotRead) {
  auto h = header(51, 3);
  auto tail = mbt::pattern(40, 9);
  auto all = h;
  all.insert(all.end(), tail.begin(), tail.end());
  // One octet per buffer around the checksum field, the data behind it.
  mbuf *m = mbt::build({{PLAIN, 7}, {PLAIN, 1}, {PLAIN, 1}, {PLAIN, 20}, {PLAIN, 22}, {PLAIN, 40}}, all);
  iso_gen_csum(m, 7, 51);
  EXPECT_EQ(iso_check_csum(m, 51), 0);
  auto out = bytes(m);
  EXPECT_TRUE(naive_valid(std::vector<uint8_t>(out.begin(), out.begin() + 51)));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 51, out.end()), tail);
  // A chain shorter than the length asked for never verifies.
  EXPECT_NE(iso_check_csum(m, 200), 0);
  m_freem(m);
}

TEST_F(clnp_checksum, WorkedExampleByHand) {
  // A 9-octet header: 81 09 01 00 00 00 00 <X> <Y>. C0 = 0x8b = 139 and
  // C1 = 0x81*9 + 0x09*8 + 0x01*7 = 1161 + 72 + 7 = 1240, 1240 mod 255 = 220.
  // n = 8, L = 9: X = (1*139 - 220) mod 255 = 174, Y = -(174+139) mod 255 = 197.
  std::vector<uint8_t> h = {0x81, 0x09, 0x01, 0, 0, 0, 0, 0x55, 0x66};
  mbuf *m = mbt::build({{PLAIN, 9}}, h);
  iso_gen_csum(m, 7, 9);
  auto out = bytes(m);
  EXPECT_EQ(out[7], 174);
  EXPECT_EQ(out[8], 197);
  m_freem(m);
}

using iso_chain_helpers = MbufTest;

TEST_F(iso_chain_helpers, DatalenAndCompress) {
  auto data = mbt::pattern(600, 5);
  mbuf *m = mbt::build({{PLAIN, 100}, {mbt::CLUSTER, 300}, {PLAIN, 0}, {mbt::SHARED, 200}}, data);
  EXPECT_EQ(m_datalen(m), 600);
  mbuf *out = nullptr;
  EXPECT_EQ(m_compress(m, &out), 600);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(bytes(out), data);
  for (mbuf *b = out; b != nullptr; b = b->m_next) EXPECT_EQ(b->m_flags & M_EXT, 0);
  EXPECT_EQ(mbt::chain_count(out), (600 + MLEN - 1) / MLEN);
  m_freem(out);
  mbt::release_keepers();

  // A single buffer comes back as it is.
  mbuf *one = mbt::build({{PLAIN, 30}}, mbt::pattern(30));
  EXPECT_EQ(m_compress(one, &out), 30);
  EXPECT_EQ(out, one);
  m_freem(one);

  // No buffer to be had: -1, the input untouched and still owned.
  mbuf *two = mbt::build({{PLAIN, 10}, {PLAIN, 10}}, mbt::pattern(20));
  mbt::fail_zone_nth(1);
  EXPECT_EQ(m_compress(two, &out), -1);
  mbt::fail_zone_nth(0);
  EXPECT_EQ(bytes(two), mbt::pattern(20));
  m_freem(two);
}

iso_addr addr(std::vector<uint8_t> o) {
  iso_addr a{};
  a.isoa_len = static_cast<uint8_t>(o.size());
  std::memcpy(a.isoa_genaddr, o.data(), o.size());
  return a;
}

iso_sockaddr siso(std::vector<uint8_t> o, std::vector<uint8_t> sel, int sel_len = -1) {
  iso_sockaddr s{};
  s.siso_len = sizeof(s);
  s.siso_family = 7;
  s.siso_addr = addr(o);
  s.siso_sel_len[ISO_SEL_AFTER_ADDR] = static_cast<uint8_t>(sel_len < 0 ? sel.size() : sel_len);
  std::memcpy(reinterpret_cast<uint8_t *>(&s) + 6 + o.size(), sel.data(), sel.size());
  return s;
}

TEST(iso_printers, AddressesSelectorsAndTheirLimits) {
  auto a = addr({0x49, 0x00, 0x01});
  EXPECT_STREQ(clnp_iso_addrp(&a), "[3] 490001");
  auto s = siso({0x49, 0x00, 0x01}, {0x01});
  EXPECT_STREQ(clnp_saddr_isop(&s), "[3] 490001(01)");
  auto none = siso({0xab}, {});
  EXPECT_STREQ(clnp_saddr_isop(&none), "[1] ab()");

  std::vector<uint8_t> twenty(20, 0x4f);
  std::string hex20(40, '4');
  for (int i = 1; i < 40; i += 2) hex20[i] = 'f';
  auto full = addr(twenty);
  EXPECT_EQ(std::string(clnp_iso_addrp(&full)), "[20] " + hex20);

  // The buffer holds 49 characters: a 20-octet address leaves room for one
  // selector octet of the six the socket address could still hold.
  auto long_sel = siso(twenty, {1, 2, 3, 4, 5, 6});
  std::string text = clnp_saddr_isop(&long_sel);
  EXPECT_EQ(text, "[20] " + hex20 + "(01)");
  EXPECT_LT(text.size(), sizeof(iso_addr_b));

  // A selector length running past the 32 bytes reads only what is there.
  auto past = siso({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0xaa}, 255);
  text = clnp_saddr_isop(&past);
  EXPECT_EQ(text.substr(0, 25), "[10] 0102030405060708090a");
  EXPECT_EQ(text.substr(25), "(aa" + std::string(20, '0') + ")");  // 11 of the 16 fit
  // A length octet above 20 prints only the octets an address holds.
  iso_addr bad = full;
  bad.isoa_len = 200;
  EXPECT_EQ(std::string(clnp_iso_addrp(&bad)), "[200] " + hex20);
}

TEST(iso_printers, HexAndDumpBuf) {
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  char out[16];
  std::memset(out, 'z', sizeof(out));
  char *end = clnp_hexp(b, 4, out);
  EXPECT_EQ(end - out, 8);
  EXPECT_EQ(std::string(out, 10), "000fa0ffzz");

  const uint8_t d[] = {'A', 'B', 1, 2, 'c', 'd', 'e', 'f', 'g', 0x1f};
  console_capture cap;
  Dump_buf(d, 10);
  char head[64];
  std::snprintf(head, sizeof(head), "Dump buf %p len 0xa\n", static_cast<const void *>(d));
  EXPECT_EQ(cap.text(), std::string(head) +
                            "+0:\t41/65\t42/66\t1/1\t2/2\t63/99\t64/100\t65/101\t66/102\tAB..cdef\n"
                            "+8:\t67/103\t1f/31\t\t\t\t\t\t\tg.\n");
}

}  // namespace
