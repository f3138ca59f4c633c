// IPv4 fragmentation against a flat reference fragmenter: seeded random
// packets (with and without options, first and middle fragments) over
// chains of every storage kind, cut to random MTUs behind link headers of
// several lengths, compared byte for byte, checksum included, with the
// packet headers each fragment carries; the refusals (don't fragment,
// MTUs too small), every buffer shortage, the option copying rules, tshark
// reading the fragments; and the first-hop work on source routes and
// prespecified timestamps over the default table's own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "icmp_record.h"
#include "inet_start.h"
#include "ip_bytes.h"
#include "kmem_hooks.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_nhlocal.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/time.h"

using Bytes = std::vector<uint8_t>;

namespace {

// kPktPriority is set on packets to see that each fragment inherits it; kPktBcast marks the
// forwarded packet whose refusal must not raise an ICMP message.
constexpr uint32_t kPktBcast = 0x100, kPktPriority = 0x200;

using ipt::get16;
using ipt::put16;
uint16_t naive_cksum(const uint8_t *p, int n) { return ipt::cksum(p, static_cast<size_t>(n)); }
// The checksum field is part of the bytes summed, so it must be zero while the sum is taken; hlen
// covers the header and its options, not the data.
void seal(uint8_t *ip, int hlen) {
  put16(ip + 10, 0);
  put16(ip + 10, naive_cksum(ip, hlen));
}

// A datagram with the given options and data; `off` is its flags and
// offset field.
Bytes datagram(const Bytes &opts, int datalen, uint16_t off, int seed = 0) {
  // The options must fill whole 4-byte words, as the header length field counts words: the 28
  // bytes of kMixed give a 48-byte header and a first byte of 0x4c.
  int hlen = IP_HDR_MIN + static_cast<int>(opts.size());
  Bytes p(static_cast<size_t>(hlen), 0);
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  p[1] = 0x1c;
  put16(&p[2], static_cast<unsigned>(hlen + datalen));
  put16(&p[4], 0x1234);
  put16(&p[6], off);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 9};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  std::copy(opts.begin(), opts.end(), p.begin() + IP_HDR_MIN);
  seal(p.data(), hlen);
  Bytes d = mbt::pattern(static_cast<size_t>(datalen), seed);
  p.insert(p.end(), d.begin(), d.end());
  return p;
}

// The options a later fragment carries, written out flat.
Bytes later_options(const uint8_t *ip, int hlen, int optlen_setting) {
  // Walks the options by kind and length without calling ip_optcopy, so that a mistake in one is
  // not repeated in the other.
  Bytes out;
  for (int i = IP_HDR_MIN; i < hlen;) {
    uint8_t kind = ip[i];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      out.push_back(kind);
      i++;
      continue;
    }
    // A length counts its own kind and length bytes, so a value below 2 is malformed and ends the
    // walk; a kind in the last header byte has no length at all.
    if (i + 1 >= hlen || ip[i + 1] < 2) break;
    // An option that claims more than the header holds is clipped: length 9 with 3 bytes left
    // copies 3.
    int len = std::min<int>(ip[i + 1], hlen - i);
    // The top bit of the kind is the IPv4 copied flag, which asks for the option in every
    // fragment.
    if (kind & 0x80) out.insert(out.end(), ip + i, ip + i + len);
    i += len;
  }
  // With the setting the later header keeps the full original length; without it the kept bytes
  // are rounded up to a word. kMixed keeps 1 + 7 + 4 = 12 bytes of 28, and two lone no-operations
  // grow from 2 to 4. The zeros added read as end-of-list.
  size_t want = optlen_setting != 0 ? static_cast<size_t>(hlen - IP_HDR_MIN) : (out.size() + 3) & ~size_t{3};
  out.resize(want, 0);
  return out;
}

// The frames a datagram is cut into, as a fragmenter that copies
// everything would make them.
std::vector<Bytes> reference(const Bytes &pkt, int mtu, const Bytes &link, int optlen_setting) {
  // Needs an mtu at least 8 above the larger header: with less, n would be zero or below and the
  // loop would not advance.
  int hlen = (pkt[0] & 0xf) * 4;
  uint16_t off = get16(&pkt[6]);
  int datalen = static_cast<int>(pkt.size()) - hlen;
  Bytes first(pkt.begin(), pkt.begin() + hlen), later = first;
  // Only a datagram starting at offset zero has its options reduced. One that is already a later
  // fragment repeats its options unchanged in each piece.
  if (hlen > IP_HDR_MIN && (off & IP_OFFMASK) == 0) {
    Bytes o = later_options(pkt.data(), hlen, optlen_setting);
    later.resize(IP_HDR_MIN);
    later.insert(later.end(), o.begin(), o.end());
    later[0] = static_cast<uint8_t>(0x40 | later.size() / 4);
  }
  std::vector<Bytes> out;
  // The out.empty() test yields one frame even for a datagram without data.
  for (int placed = 0; placed < datalen || out.empty();) {
    const Bytes &h = out.empty() ? first : later;
    // Room is rounded down to a multiple of 8 because offsets count 8-byte units: at MTU 1500 a
    // 24-byte header leaves 1476, so 1472 are placed. The last piece takes what is left.
    int n = std::min(((mtu - static_cast<int>(h.size())) & ~7), datalen - placed);
    Bytes f = link;
    size_t at = f.size();
    f.insert(f.end(), h.begin(), h.end());
    // The last piece keeps the more-fragments flag of a packet that was itself a middle fragment.
    bool more = placed + n < datalen || (off & IP_MF);
    put16(&f[at + 2], static_cast<unsigned>(h.size()) + static_cast<unsigned>(n));
    // New offsets add to the packet's own: after 1472 bytes placed, an original offset of 3
    // becomes 3 + 184 = 187. Bits outside the offset and the more-fragments flag pass through.
    put16(&f[at + 6], (off & ~(IP_MF | IP_OFFMASK)) | ((off & IP_OFFMASK) + placed / 8) | (more ? IP_MF : 0));
    seal(&f[at], static_cast<int>(h.size()));
    f.insert(f.end(), pkt.begin() + hlen + placed, pkt.begin() + hlen + placed + n);
    out.push_back(f);
    placed += n;
  }
  return out;
}

// Chain shapes: the first buffer holds the IP header (the output path
// guarantees it); the rest is cut into pieces of the kind and size given,
// the last taking what remains.
struct shape {
  const char *name;
  mbt::kind first;
  int first_len;  // 0: the header only
  mbt::kind rest;
  int piece;
  int lead;
};
constexpr shape kShapes[] = {
    {"plain buffers", mbt::PLAIN, 0, mbt::PLAIN, 200, 0},
    {"odd plain pieces", mbt::PLAIN, 150, mbt::PLAIN, 37, 16},
    {"one cluster", mbt::CLUSTER, 2048, mbt::CLUSTER, 2048, 0},
    {"header then clusters", mbt::PLAIN, 0, mbt::CLUSTER, 1500, 40},
    {"shared clusters", mbt::SHARED, 1000, mbt::SHARED, 777, 0},
    {"read-only storage", mbt::RDONLY, 600, mbt::RDONLY, 1400, 0},
    {"tiny pieces", mbt::PLAIN, 0, mbt::PLAIN, 3, 0},
};

struct mbuf *chain(const shape &s, const Bytes &pkt, int hlen) {
  std::vector<mbt::seg> segs;
  int total = static_cast<int>(pkt.size());
  int cap_first = s.first == mbt::PLAIN ? MHDRLEN - s.lead : MCLSIZE - s.lead;
  // At least hlen bytes are asked for, to keep the IP header in one buffer, within the buffer's
  // room and the packet's size. Shape 3 with a 24-byte header and 4000 data bytes becomes 24,
  // 1500, 1500 and 1000.
  int first = std::min({s.first_len == 0 ? hlen : std::max(s.first_len, hlen), cap_first, total});
  segs.push_back({s.first, first, s.lead});
  int cap = s.rest == mbt::PLAIN ? MLEN : MCLSIZE;
  for (int at = first; at < total;) {
    int n = std::min({s.piece, cap, total - at});
    segs.push_back({s.rest, n});
    at += n;
  }
  return mbt::build(segs, pkt);
}

// Follows m_nextpkt, which links packets, not the buffers within one. The vector only borrows
// them: the list is still freed through its first packet.
std::vector<struct mbuf *> list_of(struct mbuf *m) {
  std::vector<struct mbuf *> v;
  for (; m != nullptr; m = m->m_nextpkt) v.push_back(m);
  return v;
}

const Bytes kNoOptions;
const Bytes kRecordRoute = {IPOPT_RR, 3, 4, IPOPT_EOL};  // not copied
// Copied: a loose source route and a security option; not copied: a
// record route and a timestamp between them.
const Bytes kMixed = {IPOPT_NOP, IPOPT_LSRR, 7, 4, 10, 0, 0, 1, IPOPT_RR, 7, 4, 0, 0, 0, 0,
                      IPOPT_SECURITY, 4, 0xaa, 0xbb, IPOPT_TS, 8, 5, 0, 0, 0, 0, 0, IPOPT_EOL};
// A 14-byte Ethernet header ending in the IPv4 type 0x0800, which lets tshark decode the frames;
// the IP header then starts at byte 14.
const Bytes kEther = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00};

// Fixture for the cutting tests. ipstat and fragoptlen are globals that outlive a test, so
// counters are compared with a saved copy and the setting is put back to 0 before and after.
class ip_frag : public mbt::MbufTest {
 protected:
  void SetUp() override {
    inet_start();
    mbt::MbufTest::SetUp();
    icmptest::calls().clear();
    saved_ = ipstat;
    fragoptlen = 0;
  }
  void TearDown() override {
    fragoptlen = 0;
    mbt::MbufTest::TearDown();
  }
  uint32_t counted(uint32_t ipstat::*c) const { return ipstat.*c - saved_.*c; }

  // Cuts pkt as the shape lays it out and checks every fragment against
  // the reference; the fragments are freed.
  void cut_and_compare(const shape &s, const Bytes &pkt, int mtu, const Bytes &link, int flags = IP_FRAG_LOCAL) {
    int hlen = (pkt[0] & 0xf) * 4;
    struct mbuf *m = chain(s, pkt, hlen);
    // Distinct marks in the packet header, checked on each fragment below, so that a fragment
    // whose header was not copied shows up.
    m->m_flags |= kPktPriority;
    m->m_pkthdr.rcvif = 7;
    m->m_pkthdr.nh_idx = 4242;
    struct mbuf *first = nullptr;
    // A failed ASSERT returns from this helper only, so a caller that goes on must check
    // HasFatalFailure() itself.
    ASSERT_EQ(ip_fragment(m, flags, mtu, static_cast<uint8_t>(link.size()), link.data(), &first), 0);
    std::vector<Bytes> want = reference(pkt, mtu, link, fragoptlen);
    std::vector<struct mbuf *> got = list_of(first);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE("fragment " + std::to_string(i));
      EXPECT_EQ(mbt::bytes(got[i]), want[i]);
      ASSERT_TRUE(got[i]->m_flags & M_PKTHDR);
      EXPECT_EQ(got[i]->m_pkthdr.len, static_cast<int32_t>(want[i].size()));
      EXPECT_TRUE(got[i]->m_flags & kPktPriority);
      EXPECT_EQ(got[i]->m_pkthdr.rcvif, 7u);
      EXPECT_EQ(got[i]->m_pkthdr.nh_idx, 4242u);
      EXPECT_LE(static_cast<int>(want[i].size() - link.size()), mtu);
    }
    m_freem_list(first);
  }

  struct ipstat saved_;
};

TEST_F(ip_frag, RandomPacketsOverEveryChainShapeMatchTheReference) {
  std::mt19937 rng(82);
  const Bytes *opts[] = {&kNoOptions, &kRecordRoute, &kMixed};
  const int mtus[] = {1500, 1400, 576, 68, 28, 29, 35};
  const Bytes links[] = {{}, kEther, Bytes(22, 0xee)};
  for (int round = 0; round < 160; round++) {
    const shape &s = kShapes[rng() % std::size(kShapes)];
    const Bytes &o = *opts[rng() % std::size(opts)];
    int mtu = mtus[rng() % std::size(mtus)];
    int hlen = IP_HDR_MIN + static_cast<int>(o.size());
    // Guarantees room for one 8-byte unit, which the reference needs to advance: a 48-byte header
    // with MTU 28 gets an MTU from 56 to 71.
    if (mtu - hlen < 8) mtu = hlen + 8 + static_cast<int>(rng() % 16);
    // Small MTUs get at most 900 bytes, so even 8 per fragment stays at 113 fragments.
    int datalen = 1 + static_cast<int>(rng() % (mtu < 100 ? 900 : 9000));
    uint16_t off = 0;
    if (rng() % 4 == 0) off = static_cast<uint16_t>(IP_MF | (rng() % 400));  // a middle fragment cut again
    fragoptlen = static_cast<int>(rng() % 2);
    Bytes pkt = datagram(o, datalen, off, round);
    SCOPED_TRACE(std::string(s.name) + " mtu " + std::to_string(mtu) + " options " + std::to_string(o.size()) +
                 " data " + std::to_string(datalen) + " offset field " + std::to_string(off) + " fragoptlen " +
                 std::to_string(fragoptlen));
    cut_and_compare(s, pkt, mtu, links[rng() % std::size(links)]);
    if (HasFatalFailure()) return;
  }
}

// A 4-byte record route is not copied: with the setting 0 the later
// fragments have 20-byte headers and 8 more data bytes each; with it set
// they keep 24 bytes, padded with zeros.
TEST_F(ip_frag, OptionLengthSettingSetsTheLaterHeaders) {
  struct row {
    int setting;
    int later_hlen;
    int later_data;
  };
  // 1500 - 20 leaves 1480, already a multiple of 8; 1500 - 24 leaves 1476, cut to 1472. The 4000
  // bytes split as 1472 + 1480 + 1048 or 1472 + 1472 + 1056, three fragments either way.
  const row rows[] = {{0, 20, 1480}, {1, 24, 1472}};
  for (const row &r : rows) {
    SCOPED_TRACE("fragment_option_length " + std::to_string(r.setting));
    fragoptlen = r.setting;
    uint32_t cut = ipstat.ips_fragmented;
    Bytes pkt = datagram(kRecordRoute, 4000, 0);
    struct mbuf *m = chain(kShapes[3], pkt, 24), *first = nullptr;
    ASSERT_EQ(ip_fragment(m, IP_FRAG_FORWARDING, 1500, 14, kEther.data(), &first), 0);
    std::vector<struct mbuf *> f = list_of(first);
    ASSERT_EQ(f.size(), 3u);
    Bytes one = mbt::bytes(f[0]), two = mbt::bytes(f[1]);
    EXPECT_EQ(one[14], 0x46) << "the first fragment keeps its options";
    EXPECT_EQ(get16(&one[16]), 24 + 1472);
    EXPECT_EQ(two[14] & 0xf, r.later_hlen / 4);
    EXPECT_EQ(get16(&two[16]), r.later_hlen + r.later_data);
    if (r.later_hlen == 24) EXPECT_EQ(Bytes(two.begin() + 34, two.begin() + 38), Bytes(4, 0));
    EXPECT_EQ(get16(&two[20]), IP_MF | 1472 / 8);
    EXPECT_EQ(ipstat.ips_fragmented - cut, 1u);
    m_freem_list(first);
  }
}

TEST_F(ip_frag, RefusalsCountAndConsumeThePacket) {
  struct row {
    const char *what;
    uint16_t off;
    int mtu;
    int flags;
    uint32_t pkt_flags;
    std::vector<icmptest::call> icmp;
  };
  // The ICMP triple is type 3 code 4, fragmentation needed, with the MTU that was too small; only
  // the forwarded don't-fragment packet without the broadcast flag expects it. An MTU of 27 leaves
  // 7 bytes after the header, one short of a unit.
  const row rows[] = {
      {"forwarded with don't fragment", IP_DF, 1400, IP_FRAG_FORWARDING, 0, {{3, 4, 1400}}},
      {"forwarded link broadcast with don't fragment", IP_DF, 1400, IP_FRAG_FORWARDING, kPktBcast, {}},
      {"local with don't fragment", IP_DF, 1400, IP_FRAG_LOCAL, 0, {}},
      {"7 data bytes fit", 0, 27, IP_FRAG_FORWARDING, 0, {}},
      {"MTU at the header length", 0, 20, IP_FRAG_LOCAL, 0, {}},
      {"MTU below the header", 0, 12, IP_FRAG_LOCAL, 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    icmptest::calls().clear();
    uint32_t before = ipstat.ips_cantfrag;
    struct mbuf *m = chain(kShapes[0], datagram(kNoOptions, 1480, r.off), 20), *first = nullptr;
    m->m_flags |= r.pkt_flags;
    // The packet is consumed on refusal too, so the test does not free m.
    EXPECT_EQ(ip_fragment(m, r.flags, r.mtu, 14, kEther.data(), &first), EMSGSIZE);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(ipstat.ips_cantfrag - before, 1u);
    EXPECT_EQ(icmptest::calls(), r.icmp);
  }
  EXPECT_EQ(counted(&ipstat::ips_fragmented), 0u);
}

// Every buffer the cut needs may be missing: each shortage gives ENOBUFS,
// counts it and leaves nothing behind; the run that gets them all succeeds.
TEST_F(ip_frag, EveryBufferShortageFreesTheWholeList) {
  for (const shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    Bytes pkt = datagram(kMixed, 3100, 0);
    int hlen = static_cast<int>(kMixed.size()) + IP_HDR_MIN;
    // n names the allocation that fails. It rises by one until the cut needs fewer than n, so each
    // allocation has failed once by then.
    for (int n = 1;; n++) {
      ASSERT_LT(n, 100) << "never succeeded";
      struct mbuf *m = chain(s, pkt, hlen), *first = nullptr;
      uint32_t dropped = ipstat.ips_odropped;
      // Armed after the chain is built, so that only allocations inside ip_fragment count, and
      // disarmed before anything else runs.
      mbt::fail_zone_nth(n);
      int error = ip_fragment(m, IP_FRAG_LOCAL, 576, 14, kEther.data(), &first);
      mbt::fail_zone_nth(0);
      if (error == 0) {
        // With fragoptlen 0 this is 6 frames: 528 data bytes behind the 48-byte header, then 544
        // behind each 32-byte one, the last holding 396.
        EXPECT_EQ(list_of(first).size(), reference(pkt, 576, kEther, 0).size());
        m_freem_list(first);
        break;
      }
      EXPECT_EQ(error, ENOBUFS);
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(ipstat.ips_odropped - dropped, 1u);
      mbt::release_keepers();
      ASSERT_EQ(mbt::now(), start_) << "shortage " << n << ": " << mbt::describe(mbt::now());
    }
  }
}

// A packet that already fits comes back whole behind its link header,
// its own more-fragments flag kept, and is not counted as cut.
TEST_F(ip_frag, APacketThatFitsIsOneFrame) {
  // 100 bytes at offset 3 with more fragments to come must leave with the same offset field, not
  // with the flag cleared as on a final piece.
  cut_and_compare(kShapes[1], datagram(kNoOptions, 100, IP_MF | 3), 1500, kEther);
  EXPECT_EQ(counted(&ipstat::ips_fragmented), 0u);
}

struct optcopy_row {
  const char *what;
  Bytes opts;
  int setting;
  Bytes want;
};

TEST_F(ip_frag, OptionCopyRules) {
  const optcopy_row rows[] = {
      {"uncopied record route", kRecordRoute, 0, {}},
      {"uncopied record route, full length", kRecordRoute, 1, {0, 0, 0, 0}},
      {"no-operation bytes are kept", {IPOPT_NOP, IPOPT_NOP, IPOPT_RR, 3, 4, IPOPT_EOL, 0, 0}, 0,
       {IPOPT_NOP, IPOPT_NOP, 0, 0}},
      {"copied options in order", kMixed, 0,
       {IPOPT_NOP, IPOPT_LSRR, 7, 4, 10, 0, 0, 1, IPOPT_SECURITY, 4, 0xaa, 0xbb}},
      {"end of list stops the copy", {IPOPT_EOL, IPOPT_SECURITY, 2, 0}, 0, {}},
      {"an overlong option is cut to what remains", {IPOPT_NOP, IPOPT_SECURITY, 9, 0xaa}, 0,
       {IPOPT_NOP, IPOPT_SECURITY, 9, 0xaa}},
      {"a zero length ends the scan", {IPOPT_SECURITY, 0, IPOPT_LSRR, 3}, 0, {}},
      {"a length of one ends the scan", {IPOPT_NOP, IPOPT_SECURITY, 1, IPOPT_NOP}, 0, {IPOPT_NOP, 0, 0, 0}},
  };
  for (const optcopy_row &r : rows) {
    SCOPED_TRACE(r.what);
    fragoptlen = r.setting;
    Bytes src = datagram(r.opts, 0, 0);
    // 60 bytes is the largest IPv4 header, 15 words; the 0x5a filling makes a stray write visible.
    uint8_t dst[60];
    memset(dst, 0x5a, sizeof dst);
    int n = ip_optcopy(reinterpret_cast<const struct ip *>(src.data()), reinterpret_cast<struct ip *>(dst));
    EXPECT_EQ(Bytes(dst + IP_HDR_MIN, dst + IP_HDR_MIN + n), r.want);
    EXPECT_EQ(dst[IP_HDR_MIN + n], 0x5a) << "nothing written past the options";
  }
}

// What tshark prints of a capture's fields, with the settings given.
// The frames, behind an Ethernet header, in a capture that tshark reads:
// every fragment's offset, flag and checksum as it decodes them, and the
// datagram it reassembles.
TEST_F(ip_frag, TsharkReadsTheFragments) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is missing (scripts/setup installs it)";
  Bytes pkt = datagram(kMixed, 4000, 0);
  struct mbuf *m = chain(kShapes[3], pkt, 48), *first = nullptr;
  ASSERT_EQ(ip_fragment(m, IP_FRAG_LOCAL, 1400, 14, kEther.data(), &first), 0);
  std::string path = testing::TempDir() + "/ip_frag.pcap";
  std::vector<Bytes> frames;
  std::string want;
  for (struct mbuf *f : list_of(first)) {
    Bytes b = mbt::bytes(f);
    uint16_t off = get16(&b[20]);
    // The offset stays in 8-byte units, here 0, 169 and 340; the closing 1 is tshark's status for
    // a good checksum.
    want += std::to_string(off & IP_OFFMASK) + "\t" + ((off & IP_MF) ? "1" : "0") + "\t1\n";
    frames.push_back(b);
  }
  m_freem_list(first);
  ASSERT_TRUE(ipt::write_pcap(path, 1, frames));
  EXPECT_EQ(ipt::tshark_fields(path, "-o ip.check_checksum:TRUE -o ip.defragment:FALSE",
                          "-e ip.frag_offset -e ip.flags.mf -e ip.checksum.status"),
            want);
  std::string whole = ipt::tshark_fields(path, "-o ip.defragment:TRUE", "-e ip.reassembled.length");
  EXPECT_NE(whole.find("4000"), std::string::npos) << whole;
}

// ---- first-hop options ---------------------------------------------------

class ip_frag_outoptions : public ::testing::Test {
 protected:
  // kOwn1 and kOwn2 become the table's own addresses in SetUp; kHop lies in the /24 route added
  // there, and kFar is outside it.
  static constexpr uint8_t kOwn1[4] = {192, 0, 2, 7}, kOwn2[4] = {192, 0, 2, 8};
  static constexpr uint8_t kHopNet[4] = {203, 0, 113, 0}, kHop[4] = {203, 0, 113, 5};
  static constexpr uint8_t kFar[4] = {198, 18, 0, 1};
  void SetUp() override {
    inet_start();
    t_ = rt_table_get(AF_INET_CODE, 0);
    family_.iff_af = AF_INET_CODE;
    family_.iff_rtb_id = 0;
    ASSERT_EQ(in_nhlocal(kOwn1, &family_, &own1_), 0);
    ASSERT_EQ(in_nhlocal(kOwn2, &family_, &own2_), 0);
    // Nothing is sent in these tests, so a discarding next hop is enough: the route only has to be
    // found and compared.
    hop_ = rt_add(t_, 24, kHopNet, 0, 7, 0, 0, rt_table_perm_nh(t_, RNH_DISCARD), nullptr);
    ASSERT_NE(hop_, nullptr);
  }
  void TearDown() override {
    rt_delete(t_, hop_);
    in_nhfree(own1_);
    in_nhfree(own2_);
  }
  static Bytes addr(const uint8_t *a) { return Bytes(a, a + 4); }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  // A datagram to dst with the options, in one buffer.
  static struct mbuf *packet(const uint8_t *dst, const Bytes &opts) {
    Bytes p = datagram(opts, 8, 0);
    memcpy(&p[16], dst, 4);
    return mbt::build({{mbt::PLAIN, static_cast<int>(p.size())}}, p);
  }
  rtentry_t *route_of(const uint8_t *a) { return ip_rtmatch(1, in_addr{in_addr_from_bytes(a)}, 0, t_); }

  struct rtb *t_ = nullptr;
  iff_t family_{};
  rnh_t *own1_ = nullptr, *own2_ = nullptr;
  rtentry_t *hop_ = nullptr;
};

TEST_F(ip_frag_outoptions, SourceRoutesThroughOwnAddressesLeaveByTheFirstForeignHop) {
  struct row {
    const char *what;
    uint8_t kind;
    Bytes route;     // entries after the pointer
    const uint8_t *dst;
    Bytes want_dst;
    Bytes want_route;
    uint8_t want_ptr;
    bool hop_route;  // the caller's route becomes the hop's
  };
  // For an own destination the next entry becomes the destination and the replaced address takes
  // its slot, moving the pointer by 4. Through two own addresses, kOwn1 gives way to kOwn2 and
  // that to kHop, leaving kOwn1, kOwn2 in the route and the pointer at 12, past the option's 11
  // bytes.
  const row rows[] = {
      {"loose, to an own address", IPOPT_LSRR, cat({addr(kHop), addr(kFar)}), kOwn1, addr(kHop),
       cat({addr(kOwn1), addr(kFar)}), 8, true},
      {"strict, to an own address", IPOPT_SSRR, cat({addr(kHop), addr(kFar)}), kOwn1, addr(kHop),
       cat({addr(kOwn1), addr(kFar)}), 8, true},
      {"loose, through two own addresses", IPOPT_LSRR, cat({addr(kOwn2), addr(kHop)}), kOwn1, addr(kHop),
       cat({addr(kOwn1), addr(kOwn2)}), 12, true},
      {"to a foreign destination", IPOPT_LSRR, cat({addr(kHop), addr(kFar)}), kFar, addr(kFar),
       cat({addr(kHop), addr(kFar)}), 4, false},
      {"own address, route used up", IPOPT_LSRR, addr(kOwn2), kOwn1, addr(kOwn2), addr(kOwn1), 8, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The leading no-operation puts the kind at byte 21, the pointer at 23 and the first entry at
    // 24 of the header, which the checks below index.
    Bytes opts = cat({{IPOPT_NOP, r.kind, static_cast<uint8_t>(3 + r.route.size()), 4}, r.route});
    while (opts.size() % 4) opts.push_back(IPOPT_EOL);
    struct mbuf *m = packet(r.dst, opts);
    rtentry_t *rt = route_of(r.dst);
    ASSERT_NE(rt, nullptr);
    // A pointer still at 4 means no entry was used and the route must not change; a used-up route
    // ends on the route of its last entry, kOwn2.
    rtentry_t *want_rt = r.hop_route ? hop_ : (r.want_ptr == 4 ? rt : route_of(kOwn2));
    EXPECT_EQ(ip_outoptions(&rt, m), 0);
    const uint8_t *ip = m->m_data;
    EXPECT_EQ(Bytes(ip + 16, ip + 20), r.want_dst);
    EXPECT_EQ(ip[20 + 3], r.want_ptr);
    EXPECT_EQ(Bytes(ip + 24, ip + 24 + r.route.size()), r.want_route);
    EXPECT_EQ(rt, want_rt);
    // Unlike ip_fragment, ip_outoptions leaves the packet with its caller, whether it succeeds or
    // fails.
    m_freem(m);
  }
}

TEST_F(ip_frag_outoptions, SourceRouteRefusals) {
  const Bytes lsrr = cat({{IPOPT_LSRR, 7, 4}, addr(kHop), {IPOPT_EOL}});
  const Bytes ssrr_far = cat({{IPOPT_SSRR, 7, 4}, addr(kFar), {IPOPT_EOL}});
  const uint8_t group[4] = {224, 0, 0, 9}, class_e[4] = {240, 0, 0, 1};
  struct row {
    const char *what;
    const uint8_t *dst;
    Bytes opts;
    bool with_route;
    int error;
  };
  // In the last two rows the call succeeds without a route, which shows that the walk ended before
  // it came to the source route. The length 40 exceeds the 12 option bytes there.
  const row rows[] = {
      {"no route", kOwn1, lsrr, false, EHOSTUNREACH},
      {"multicast destination", group, lsrr, true, EADDRNOTAVAIL},
      {"class E destination", class_e, lsrr, true, EADDRNOTAVAIL},
      {"strict hop on no interface route", kOwn1, ssrr_far, true, EHOSTUNREACH},
      {"a zero length ends the walk first", kOwn1, cat({{IPOPT_SECURITY, 0, 0, 0}, lsrr}), false, 0},
      {"a length overrunning the header ends the walk", kOwn1, cat({{IPOPT_SECURITY, 40, 0, 0}, lsrr}), false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct mbuf *m = packet(r.dst, r.opts);
    // The multicast and class E rows pass the route of kOwn1, so their error comes from the
    // destination and not from a missing route.
    rtentry_t *rt = r.with_route ? route_of(kOwn1) : nullptr;
    EXPECT_EQ(ip_outoptions(&rt, m), r.error);
    m_freem(m);
  }
  // A pointer before the first entry would have the kind and length bytes
  // overwritten: nothing is consumed.
  struct mbuf *m = packet(kOwn1, cat({{IPOPT_LSRR, 7, 1}, addr(kHop), {IPOPT_EOL}}));
  rtentry_t *rt = route_of(kOwn1), *was = rt;
  EXPECT_EQ(ip_outoptions(&rt, m), 0);
  EXPECT_EQ(rt, was);
  EXPECT_EQ(Bytes(m->m_data + 16, m->m_data + 24), cat({addr(kOwn1), {IPOPT_LSRR, 7, 1, kHop[0]}}));
  m_freem(m);
}

// Prespecified timestamps: the slots of the table's own addresses get the
// time up to the first foreign one; other timestamp kinds are left alone.
TEST_F(ip_frag_outoptions, PrespecifiedTimestampsOfOwnAddresses) {
  const Bytes z(4, 0);
  // 28 bytes hold a 4-byte head and three slots of address and time. The pointer counts from 1, so
  // 5 is the first slot, and two filled slots move it to 5 + 16 = 21.
  Bytes ts = cat({{IPOPT_TS, 28, 5, IPOPT_TS_PRESPEC}, addr(kOwn1), z, addr(kOwn2), z, addr(kFar), z});
  struct mbuf *m = packet(kFar, ts);
  rtentry_t *rt = route_of(kFar);
  struct timeval tv;
  getmicrotime(&tv);
  uint32_t before = static_cast<uint32_t>((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
  ASSERT_EQ(ip_outoptions(&rt, m), 0);
  const uint8_t *o = m->m_data + 20;
  EXPECT_EQ(o[2], 21) << "two slots filled";
  for (int slot : {0, 1}) {
    uint32_t t;
    memcpy(&t, o + 4 + slot * 8 + 4, 4);
    // The unsigned difference rejects a time before the call as well, as it wraps to a huge value.
    EXPECT_LE(ntohl(t) - before, 2000u) << "slot " << slot;
  }
  EXPECT_EQ(Bytes(o + 4 + 16 + 4, o + 28), z) << "the foreign slot keeps no time";
  m_freem(m);

  ts[3] = 0;  // timestamps only: nothing to do before the first hop
  m = packet(kFar, ts);
  // No route is given, so success shows that this kind needs none; the same null route fails below
  // once the prespecified flag is back.
  rt = nullptr;
  EXPECT_EQ(ip_outoptions(&rt, m), 0);
  EXPECT_EQ(m->m_data[20 + 2], 5);
  m_freem(m);

  ts[3] = IPOPT_TS_PRESPEC;
  m = packet(kFar, ts);
  EXPECT_EQ(ip_outoptions(&rt, m), EHOSTUNREACH) << "prespecified timestamps need a route";
  m_freem(m);
}

}  // namespace
