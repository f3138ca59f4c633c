// The Internet checksum over mbuf chains: the RFC 1071 example however the
// chain cuts it, odd lengths and addresses, skips and a short chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "machine/in_cksum.h"
#include "sys/mbuf.h"

namespace {

const uint8_t kRfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};

// A chain over copies of data cut at the given lengths; each piece starts
// `offset` bytes into its own buffer so that odd addresses can be asked.
struct chain {
  std::vector<std::vector<uint8_t>> store;
  std::vector<mbuf> m;
  chain(const uint8_t *data, std::vector<int> lens, int offset = 0) : store(lens.size()), m(lens.size()) {
    size_t at = 0;
    for (size_t i = 0; i < lens.size(); i++) {
      store[i].assign(lens[i] + offset + 8, 0xee);
      std::memcpy(store[i].data() + offset, data + at, lens[i]);
      at += lens[i];
      m[i] = {};
      m[i].m_data = store[i].data() + offset;
      m[i].m_len = lens[i];
      m[i].m_next = i + 1 < lens.size() ? &m[i + 1] : nullptr;
    }
  }
  mbuf *head() { return &m[0]; }
};

// The plain definition: 16-bit big-endian words, the odd byte padded.
u_short reference(const uint8_t *p, size_t n, uint32_t start = 0) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 2) s += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  s += ((start & 0xff) << 8 | (start >> 8 & 0xff)) + ((start >> 16 & 0xff) << 8 | (start >> 24));
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  u_short be = static_cast<u_short>(~s);
  return static_cast<u_short>((be >> 8) | (be << 8));  // in memory order
}

TEST(InCksum, Rfc1071ExampleHoweverTheChainIsCut) {
  struct {
    std::vector<int> lens;
    int offset;
  } cases[] = {{{8}, 0}, {{3, 0, 5}, 0}, {{8}, 1}, {{3, 0, 5}, 3}, {{1, 1, 1, 1, 1, 1, 1, 1}, 1}, {{0, 7, 1}, 2}};
  for (auto &c : cases) {
    chain ch(kRfc, c.lens, c.offset);
    EXPECT_EQ(in_checksum(ch.head(), 8, 0, 0), 0x0d22) << c.lens.size() << " pieces, offset " << c.offset;
    EXPECT_EQ(in_cksum_skip(ch.head(), 8, 0), 0x0d22);
  }
  // Stored little-endian, the value is the network-order bytes 22 0d.
  u_short v = 0x0d22;
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  EXPECT_EQ(b[0], 0x22);
  EXPECT_EQ(b[1], 0x0d);
}

TEST(InCksum, MatchesThePlainSumOnOddLengthsAddressesAndSkips) {
  std::vector<uint8_t> data(3000);
  uint32_t x = 12345;
  for (auto &b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  struct {
    std::vector<int> lens;
    int offset, skip, len;
    uint32_t start;
  } cases[] = {
      {{3000}, 0, 0, 3000, 0},           {{3000}, 1, 0, 2999, 0},       {{1, 1499, 1500}, 3, 0, 3000, 0},
      {{7, 33, 65, 1000, 1895}, 1, 5, 2995, 0x1234abcd},              {{100, 100, 2800}, 2, 100, 1, 0},
      {{100, 100, 2800}, 0, 100, 2900, 0xffff}, {{999, 1, 2000}, 1, 999, 2001, 0},
  };
  for (auto &c : cases) {
    chain ch(data.data(), c.lens, c.offset);
    EXPECT_EQ(in_checksum(ch.head(), c.len, c.skip, c.start), reference(data.data() + c.skip, c.len, c.start))
        << "skip " << c.skip << " len " << c.len;
    if (c.start == 0)
      EXPECT_EQ(in_cksum_skip(ch.head(), c.skip + c.len, c.skip), reference(data.data() + c.skip, c.len));
  }
}

TEST(InCksum, OddTotalPadsTheLastByteAsAHighOrderByte) {
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  chain ch(odd, {1, 2}, 1);
  // 0x1234 + 0x5600 = 0x6834 -> complement 0x97cb, in memory order 0xcb97
  EXPECT_EQ(in_checksum(ch.head(), 3, 0, 0), 0xcb97);
}

TEST(InCksum, ShortChainReportsOnceAndSumsWhatThereIs) {
  struct {
    bool skip_form;
    const char *msg;
  } cases[] = {{false, "in_checksum: out of data by 10\n"}, {true, "in_cksum_skip: out of data by 10\n"}};
  for (auto &c : cases) {
    chain ch(kRfc, {3, 5});
    console_capture con;
    u_short v = c.skip_form ? in_cksum_skip(ch.head(), 18, 0) : in_checksum(ch.head(), 18, 0, 0);
    EXPECT_EQ(v, 0x0d22);
    EXPECT_EQ(con.text(), c.msg);
  }
}

TEST(InCksum, AllZeroDataGivesAllOnes) {
  uint8_t zero[64] = {};
  chain ch(zero, {20, 44});
  EXPECT_EQ(in_checksum(ch.head(), 64, 0, 0), 0xffff);
}

}  // namespace
