// The IPv6 upper-layer checksum against an independent sum of the flat
// bytes, however the chain is cut; the short-chain reports; the scope
// routines.

#include <gtest/gtest.h>

#include "ip6_frag_support.h"
#include "kmem_hooks.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

using ip6t::bytes;

// RFC 1071 over the pseudo-header and the message, 16-bit big-endian words,
// as a network-order value.
uint16_t reference(const bytes &p, uint8_t nxt, size_t off, size_t len) {
  uint64_t s = 0;
  for (size_t i = 8; i < 40; i += 2) s += p[i] << 8 | p[i + 1];
  s += len >> 16;
  s += len & 0xffff;
  s += nxt;
  for (size_t i = 0; i < len; i += 2) s += p[off + i] << 8 | (i + 1 < len ? p[off + i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// in6_cksum's result is in memory order: stored, it is the wire value.
uint16_t wire(uint16_t v) {
  uint8_t b[2];
  memcpy(b, &v, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// An echo request from 2001:db8::1 to 2001:db8::9:2 with 53 data bytes,
// its checksum filled in by the reference.
bytes echo_request() {
  bytes p = ip6t::header(58, 64, 61);
  bytes icmp = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
  for (int i = 0; i < 53; i++) icmp.push_back(static_cast<uint8_t>(0xa0 + i * 7));
  p.insert(p.end(), icmp.begin(), icmp.end());
  uint16_t c = reference(p, 58, 40, 61);
  p[42] = static_cast<uint8_t>(c >> 8);
  p[43] = static_cast<uint8_t>(c);
  return p;
}

TEST(in6_cksum, ReceivedEchoVerifiesHoweverTheChainIsCut) {
  bytes p = echo_request();
  const std::vector<std::vector<int>> splits = {
      {}, {40}, {41}, {43, 1}, {45, 3, 3, 7}, {40, 1, 1, 1, 1, 1}, {57, 31}, {100},
  };
  for (const auto &split : splits) {
    mbuf *m = ip6t::chain(p, split);
    EXPECT_EQ(in6_cksum(m, 58, 40, 61), 0) << ::testing::PrintToString(split);
    m_freem(m);
  }
  // Changing a byte of the source changes it; the embedded zone index is
  // not cleared for the sum.
  for (size_t at : {8u, 9u, 11u, 23u}) {
    bytes q = p;
    q[at] ^= 0x04;
    mbuf *m = ip6t::chain(q, {47});
    EXPECT_NE(in6_cksum(m, 58, 40, 61), 0) << at;
    m_freem(m);
  }
}

// Any part of a message at any offset, odd lengths included, sums as the
// reference does over the flat bytes.
TEST(in6_cksum, PiecesAtOddOffsetsMatchTheFlatSum) {
  bytes p = echo_request();
  for (size_t off : {40u, 41u, 44u, 47u})
    for (size_t len : {0u, 1u, 2u, 7u, 20u})
      for (const auto &split : std::vector<std::vector<int>>{{}, {42}, {41, 3, 1}}) {
        mbuf *m = ip6t::chain(p, split);
        EXPECT_EQ(wire(in6_cksum(m, 17, static_cast<uint32_t>(off), static_cast<uint32_t>(len))),
                  reference(p, 17, off, len))
            << off << " " << len;
        m_freem(m);
      }
}

bool logged(const char *text) {
  for (const auto &[pri, line] : kmem::log())
    if (line.find(text) != std::string::npos) return pri == 3;
  return false;
}

// A length one byte past the packet logs both lines and does not verify; an
// offset beyond the chain sums nothing of it and says so.
TEST(in6_cksum, ShortChainsAreReported) {
  bytes p = echo_request();
  kmem::log().clear();
  mbuf *m = ip6t::chain(p, {50});
  EXPECT_NE(in6_cksum(m, 58, 40, 62), 0);
  EXPECT_TRUE(logged("in6_cksum: mbuf len (101) < off+len (40+62)"));
  EXPECT_TRUE(logged("in6_cksum: out of data"));
  kmem::log().clear();
  // Only the pseudo-header (upper-layer length 10) is summed: as if the
  // message were 10 zero bytes.
  bytes zeros(p.begin(), p.begin() + 40);
  zeros.resize(50, 0);
  EXPECT_EQ(wire(in6_cksum(m, 58, 500, 10)), reference(zeros, 58, 40, 10));
  EXPECT_TRUE(logged("in6_cksum: out of data"));
  m_freem(m);
}

TEST(in6_cksum_scope, ClearScopeAndCompare) {
  struct scope_case {
    bytes in;
    int cleared;
    bytes out;
  };
  auto addr = [](std::initializer_list<unsigned> g) {
    bytes a(16, 0);
    size_t i = 0;
    for (unsigned v : g) a[i++] = static_cast<uint8_t>(v >> 8), a[i++] = static_cast<uint8_t>(v);
    return a;
  };
  const scope_case cases[] = {
      {addr({0xff05, 0, 0, 0, 0, 0, 0, 1}), 0, addr({0xff05, 0, 0, 0, 0, 0, 0, 1})},
      {addr({0xfe80, 4, 0, 0, 0, 0, 0, 1}), 1, addr({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {addr({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 0, addr({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {addr({0xff02, 0x100, 0, 0, 0, 0, 0, 1}), 1, addr({0xff02, 0, 0, 0, 0, 0, 0, 1})},
      {addr({0xff01, 3, 0, 0, 0, 0, 0, 1}), 1, addr({0xff01, 0, 0, 0, 0, 0, 0, 1})},
      {addr({0xff0e, 3, 0, 0, 0, 0, 0, 1}), 0, addr({0xff0e, 3, 0, 0, 0, 0, 0, 1})},
      {addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 0, addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {addr({0xfec0, 4, 0, 0, 0, 0, 0, 1}), 0, addr({0xfec0, 4, 0, 0, 0, 0, 0, 1})},
  };
  for (const scope_case &c : cases) {
    bytes a = c.in;
    EXPECT_EQ(in6_clearscope(a.data()), c.cleared) << ::testing::PrintToString(c.in);
    EXPECT_EQ(a, c.out);
  }
  bytes ll = addr({0xfe80, 0, 0, 0, 0, 0, 0, 1}), site = addr({0xfec0, 0, 0, 0, 0, 0, 0, 1}),
        global = addr({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(scope6_in6_cmp_scope(ll.data(), global.data()), 2 - 14);
  EXPECT_EQ(scope6_in6_cmp_scope(global.data(), site.data()), 14 - 5);
  EXPECT_EQ(scope6_in6_cmp_scope(site.data(), site.data()), 0);
}

}  // namespace
