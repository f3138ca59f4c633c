// Forwarding-engine information, statistics and down-map requests through
// routing sockets: what the routing socket checks before the peer layer is
// asked, with no peer connected, and the down map's answer, whose next hops
// are the test's own, looked up by index in place of the next-hop tables.
// The engines' answers are the peer tests' (tests/netpfe).
#include <cstring>
#include <map>
#include <vector>

#include "rts_fixture.h"
#include "../net/ifnet_fixture.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "nettnp/tnp.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
// Points at the running fixture's map and is null outside its tests, where every lookup then finds
// nothing.
std::map<uint32_t, rnh_t *> *test_nhs;
// Named for the linker's --wrap option, which sends calls to nhid_lookup_idx here.
rnh_t *__wrap_nhid_lookup_idx(nh_idx_t index) {
  if (test_nhs == nullptr) return nullptr;
  auto it = test_nhs->find(index);
  return it == test_nhs->end() ? nullptr : it->second;
}
}

namespace rtst {
namespace {

bytes info_msg(int op, uint8_t type, uint8_t index, uint32_t len = 28) {
  bytes m = legacy(24, op, len, 97, 4);
  // The fields end at byte 23, so even the refused 27-byte request carries them. The value at
  // offset 20 stays 28 whatever the real length.
  if (len >= 24) {
    rts_svc_set<uint16_t>(m.data(), 20, 28);
    m[22] = type;
    m[23] = index;
  }
  return m;
}

bytes stats_msg(uint8_t type, uint16_t flags, uint32_t len = 32) {
  bytes m = legacy(25, 4, len, 98, 61);
  rts_svc_set<uint16_t>(m.data(), 20, 32);
  // Below 32 bytes the fields from offset 22 on keep what legacy left there. The write above is
  // unconditional, so len must be at least 22.
  if (len >= 32) {
    m[22] = type;
    m[23] = 1;
    m[24] = 1;
    m[25] = 3;
    rts_svc_set<uint16_t>(m.data(), 28, flags);
  }
  return m;
}

bytes dmap_msg(uint32_t src, uint32_t target, uint16_t plen = 40, int op = 4, uint32_t id = 0xfeed) {
  // The 40 fixed bytes are followed by plen rounded up to 4 and then padding, so the message is at
  // least 108 bytes and the source index at offset 76 always fits. For plen 40 that is 40 + 40 +
  // 28, and for plen 0 it is 40 + 0 + 68.
  bytes m = legacy(81, op, 40 + ((plen + 3u) & ~3u) + (plen < 68 ? 68 - plen : 0), 96, 2);
  rts_svc_set<uint16_t>(m.data(), 20, 40);
  rts_svc_set<uint16_t>(m.data(), 24, plen);
  rts_svc_set<uint32_t>(m.data(), 28, id);
  rts_svc_set<uint32_t>(m.data(), 32, target);
  rts_svc_set<uint32_t>(m.data(), 76, src);
  m[40] = 0xcc;
  return m;
}

class rtsock_pfeinfo : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rts_pfeinfo_msg_init(nullptr);
    test_nhs = &nhs_;
    dev_ = h_.device("ge-0/0/1", 31);
    dev_->ifd_snmp_index = 501;
    // 410 is the unit index that requests name as their source and that the map entry returns at
    // offset 16; the device's 501 returns at offset 40.
    unit_ = h_.unit(dev_, 0, 410);
    unit_->ifl_status |= IFLS_P2P;  // a point-to-point unit: the entry's byte 50
    fam_ = h_.family(unit_, 2);
    w_ = rts();
  }
  void TearDown() override {
    // Cleared before the next hops are freed, so that no lookup can return freed memory.
    test_nhs = nullptr;
    for (auto &b : nh_mem_) free(b);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  // A next hop over the unit's family, with a label area when tagged.
  rnh_t *nh(uint32_t index, bool tagged, const uint8_t *gw) {
    // The label area lies directly behind the structure in one zeroed block. nh_mem_ owns the
    // block until TearDown.
    void *b = calloc(1, sizeof(rnh) + RNH_TAG_LEN);
    nh_mem_.push_back(b);
    auto *n = static_cast<rnh_t *>(b);
    n->rnh_af = 2;
    n->rnh_iff = fam_;
    // Only the pointer is kept, so the gateway bytes must outlive the next hop; the test passes a
    // static array.
    n->rnh_addr = const_cast<uint8_t *>(gw);
    if (tagged) {
      n->rnh_kflags |= RNHKF_IS_TAG;
      uint8_t *tag = static_cast<uint8_t *>(b) + sizeof(rnh);
      tag[0] = 1;
      tag[11] = 0xa0;
      for (int i = 16; i < 24; i++) tag[i] = static_cast<uint8_t>(i);
    }
    nhs_[index] = n;
    return n;
  }
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  int w_ = -1;
  std::map<uint32_t, rnh_t *> nhs_;
  std::vector<void *> nh_mem_;
};

TEST_F(rtsock_pfeinfo, RequestChecksBeforeThePeersAreAsked) {
  EXPECT_EQ(put_msg(w_, info_msg(4, 1, 2, 27)), -EMSGSIZE);
  EXPECT_EQ(put_msg(w_, info_msg(1, 1, 2)), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, info_msg(4, 20, 0)), -ENOENT) << "no peer of the type";

  EXPECT_EQ(put_msg(w_, stats_msg(1, 0, 31)), -EMSGSIZE);
  EXPECT_EQ(put_msg(w_, stats_msg(5, 0)), -EOPNOTSUPP);
  // stats_msg always builds op 4, so the op byte at offset 6 is overwritten to get another one.
  bytes op1 = stats_msg(1, 0);
  op1[6] = 1;
  EXPECT_EQ(put_msg(w_, op1), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, stats_msg(2, 0)), -ENOENT) << "no peer to answer from";
  EXPECT_EQ(rtcb_of(w_)->rtcb_pfestati, nullptr);
  struct mbuf *m = nullptr;
  EXPECT_EQ(rts_pfesmput(&m, nullptr), EINVAL);
  EXPECT_TRUE(logged("rts_pfesmput: null pfe context structure (pfes)"));

  EXPECT_EQ(put_msg(w_, dmap_msg(999, 1)), -EINVAL);
  EXPECT_TRUE(logged("rts_pfe_dwn_map_proc: Invalid src iflindex (999) provided"));
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 7)), -EHOSTUNREACH) << "no engine at the address";
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 1, 0)), -EINVAL);
  EXPECT_EQ(put_msg(w_, dmap_msg(410, 1, 40, 5)), -EOPNOTSUPP);
  bytes shortm = dmap_msg(410, 1);
  // The length field is cut along with the buffer so that the two still agree. What is refused is
  // a message of 100 bytes where the full one has 108.
  shortm.resize(100);
  rts_svc_set<uint32_t>(shortm.data(), 8, 100);
  EXPECT_EQ(put_msg(w_, shortm), -ENOBUFS);
  EXPECT_TRUE(records(w_).empty());
}

TEST_F(rtsock_pfeinfo, DownMapEntriesDescribeTheKernelsNextHops) {
  static const uint8_t gw[16] = {16, 2, 0, 0, 10, 0, 0, 9};
  nh(100, true, gw);
  nh(101, false, nullptr)->rnh_af = 0;  // no family: not described
  // Only 100 can be described: 555 is not in the map, so its lookup gives null, and 101 has no
  // family. Both still take up an entry, which keeps the answer in the order of the indexes.
  const uint32_t idx[] = {100, 555, 101};
  const uint8_t extra[] = {1, 2, 3};
  pfe_dwn_map_answer a = {0, 0, 3, 3, idx, extra};
  rts_pfe_dwn_map_send_rsp(0xfeed, rtcb_of(w_), 0, &a);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  // 44 bytes come before the entries, then three of 52 and the 3 extra bytes: 203 in all. The
  // length at offset 24 leaves out the 40-byte fixed part and is 163.
  ASSERT_EQ(r.size(), 44u + 3 * 52 + 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 24), r.size() - 40);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 40), 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 42), 3);
  const uint8_t *e = r.data() + 44;
  EXPECT_EQ(e[49], 1);
  EXPECT_EQ(e[48], 1) << "no generated words: one";
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 20), (3u << 12) | 255u) << "label 3, TTL 255";
  // Bytes 16 to 23 of the label area were filled with their own offsets, so these two
  // little-endian words show which bytes were copied and in what order.
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 32), 0x13121110u);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 36), 0x17161514u);
  // The high half of the 0xa0 stored at byte 11 of the label area.
  EXPECT_EQ(e[46], 0xa);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 16), 410u);
  EXPECT_EQ(rts_svc_get<uint32_t>(e, 40), 501u);
  EXPECT_EQ(rts_svc_get<uint16_t>(e, 44), 0xFFFF);
  EXPECT_EQ(e[47], 2);
  EXPECT_EQ(e[50], 1);
  EXPECT_EQ(e[0], 10);
  EXPECT_EQ(e[3], 9);
  for (int k : {1, 2}) {
    const uint8_t *z = r.data() + 44 + 52 * k;
    for (int i = 0; i < 52; i++) ASSERT_EQ(z[i], 0) << "entry " << k << " byte " << i;
  }
  // The extra bytes follow the third entry directly, at 44 + 3 * 52 = 200, with no padding
  // between.
  EXPECT_EQ(r[44 + 156], 1);
  EXPECT_EQ(r[44 + 158], 3);
}

}  // namespace
}  // namespace rtst
