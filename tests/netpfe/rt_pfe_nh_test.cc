// Next hops towards the forwarding engines: the protocol codes, label words
// and forwarding flags of a next hop, the has-next-hop mask over all 48
// listener slots, the wait of a unicast next hop for its home engine with
// the deadlock walk, the update slot's choice of message by type, the
// engines' replies, and the bulk counters of next hops asked of them.
#include "netvpls/vpls_stat.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pfestat_fixture.h"

#include "idl/nexthop_idl.h"
#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "libkern/itable.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_unilist.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "net/route.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/rt_pfe_stats.h"
#include "netpfe/rt_pfestat.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_nhstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "peer/route_decode.h"
#include "peer_records.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/syslog.h"

namespace {

constexpr uint32_t kHomeType = 21;  // a forwarding-engine type that checks home engines
constexpr struct peertype_attr kHomeAttr = {8, 255};
// Succeeds without doing anything. It must exist all the same: SetUp reads a null init in
// peertype_info as the sign that the type still has to be registered.
int home_type_init(struct pfe_peer *) { return 0; }

// Counts the log lines from position `from` onward that match both priority and full text, newline
// included. Callers take kmem::log().size() as a mark before the step under test, so older lines
// do not count. Checks that share one mark see a running total, which is why a later check may
// expect 2 or an unchanged 1.
size_t log_count(size_t from, int pri, const std::string &line) {
  const auto &log = kmem::log();
  size_t n = 0;
  for (size_t i = from; i < log.size(); i++)
    if (log[i].first == pri && log[i].second == line) n++;
  return n;
}

// The label area: operation, nibbles, class, then the label words.
struct tag_bytes {
  uint8_t b[RNH_TAG_LEN] = {};
  // The default 0x10 sets the high nibble of byte 1, which makes the class in byte 2 count; with a
  // zero high nibble the class comes out as 0. Bytes not given here stay zero.
  tag_bytes(uint8_t op, uint8_t b1 = 0x10, uint8_t cls = 0) {
    b[0] = op;
    b[1] = b1;
    b[2] = cls;
  }
  // Stores the value in host byte order at a byte offset and returns the object, so calls can be
  // chained. Later calls overwrite earlier ones where they overlap: a half at 6 replaces the upper
  // two bytes of a word at 4.
  tag_bytes &word(int at, uint32_t v) {
    memcpy(b + at, &v, 4);
    return *this;
  }
  tag_bytes &half(int at, uint16_t v) {
    memcpy(b + at, &v, 2);
    return *this;
  }
};

// Builds an MPLS label stack entry: label in bits 12 to 31, class in bits 9 to 11, bottom-of-stack
// in bit 8, TTL 255 in the low byte. For example, label 0xABCDE with class 5 and the bottom bit
// set gives 0xABCDEBFF.
uint32_t label_word(uint32_t label, uint32_t cls, uint32_t s) { return label << 12 | cls << 9 | s << 8 | 255; }

TEST(rt_pfe_nh, ProtocolCodesByFamilyAndLabelOperation) {
  struct {
    // The record's family differs from the next hop's only in the family-37 rows, and there it
    // moves the expected code: without a label area, record family 2 gives 5 and record family 47
    // gives 24.
    int af, rec_af;
    int op;  // -1: no label area
    // Byte 1 of the label area. It is zero except in two family-37 rows, where its low nibble is
    // set along with the operation.
    uint8_t b1;
    uint8_t proto;
  } cases[] = {
      {2, 2, -1, 0, 2},     {2, 2, 2, 0, 4},      {2, 2, 4, 0, 4},      {2, 2, 5, 0, 1},     {2, 2, 9, 0, 1},
      {2, 2, 1, 0, 2},      {7, 7, -1, 0, 10},    {7, 7, 3, 0, 32},     {28, 28, -1, 0, 6},  {28, 28, 6, 0, 8},
      {40, 40, -1, 0, 14},  {40, 40, 2, 0, 16},   {47, 47, -1, 0, 23},  {47, 47, 7, 0, 25},  {50, 50, -1, 0, 27},
      {50, 50, 8, 0, 28},   {50, 50, 9, 0, 28},   {50, 50, 2, 0, 29},   {55, 55, -1, 0, 35}, {56, 56, 2, 0, 40},
      {60, 60, -1, 0, 41},  {61, 61, -1, 0, 44},  {3, 3, -1, 0, 1},     {62, 62, -1, 0, 1},  {37, 40, 2, 0, 15},
      {37, 47, -1, 0, 24},  {37, 50, 5, 0, 28},   {37, 2, -1, 0, 5},    {37, 2, 2, 0x12, 19}, {37, 2, 3, 0x11, 4},
      {37, 2, 6, 0, 5},     {37, 2, 9, 0, 18},
  };
  for (const auto &c : cases) {
    // For op -1 an area is still built, with operation 0, so that -1 is never cast to a byte; the
    // call below then passes a null pointer in place of it. The last argument is null too, so the
    // rows here must be decided without a next hop to walk.
    tag_bytes t(c.op < 0 ? 0 : static_cast<uint8_t>(c.op), c.b1);
    EXPECT_EQ(rt_pfe_nh_af_to_proto(c.af, c.rec_af, c.op < 0 ? nullptr : t.b, nullptr), c.proto)
        << "family " << c.af << " record " << c.rec_af << " operation " << c.op;
  }
}

// Family 37 and record family 2 are passed on each call, and only the family stored in the next
// hop changes. A result that varies therefore has to come from the walk. The next hop is a plain
// unicast, so the walk ends on it at once; family 9 shows the fallback code 1.
TEST(rt_pfe_nh, LabelOperationEightTakesTheFamilyAtTheEndOfTheChain) {
  rnh_t nh = {};
  nh.rnh_type = RNH_UNICAST;
  tag_bytes t(8);
  struct {
    uint8_t af, proto;
  } cases[] = {{2, 3}, {7, 33}, {28, 7}, {37, 5}, {40, 15}, {47, 24}, {9, 1}};
  for (const auto &c : cases) {
    nh.rnh_af = c.af;
    EXPECT_EQ(rt_pfe_nh_af_to_proto(37, 2, t.b, &nh), c.proto) << "walked family " << int(c.af);
  }
}

TEST(rt_pfe_nh, LabelWordsByOperation) {
  // A = 0xABCDE, B = byte 8 << 12 | half at 6 >> 4, C = bits 8..27 of the word at 8.
  const uint32_t a = 0xABCDE;
  const uint32_t word8 = 0x12345678;  // byte 8 is 0x78 on this host
  const uint16_t half6 = 0x9AB0;
  // With these bytes B is 0x78000 | 0x9AB = 0x789AB. The mask keeps it to the 20 bits of a label.
  const uint32_t b = (0x78u << 12 | half6 >> 4) & 0xFFFFF;
  // 0x12345678 >> 8 is 0x123456, and cutting that to 20 bits leaves C = 0x23456.
  const uint32_t c = word8 >> 8 & 0xFFFFF;
  struct {
    uint8_t op;
    // The words are listed in output order. Class 5 appears in the first word only, the others
    // carry 0, and the bottom-of-stack bit can only be on the last. Operations 5 and 6 give the
    // same labels as 2 and 3 with that bit left clear, while 7 gives exactly what 4 does.
    std::vector<uint32_t> words;
    uint32_t flags;
  } cases[] = {
      {2, {label_word(a, 5, 1)}, 0},
      {5, {label_word(a, 5, 0)}, 0},
      {3, {label_word(b, 5, 0), label_word(a, 0, 1)}, 0},
      {6, {label_word(b, 5, 0), label_word(a, 0, 0)}, 0},
      {4, {label_word(c, 5, 0), label_word(b, 0, 0), label_word(a, 0, 1)}, 0},
      {7, {label_word(c, 5, 0), label_word(b, 0, 0), label_word(a, 0, 1)}, 0},
      {9, {}, 0x02},
      {0, {}, 0},
      {1, {}, 0},
      {8, {}, 0},
      {10, {}, 0},
  };
  for (const auto &k : cases) {
    tag_bytes t(k.op, 0x10, 5);
    t.word(4, a).half(6, half6).word(8, word8);
    // The half at 6 overlaps the word at 4: rebuild A from what is stored.
    uint32_t stored_a;
    // On a little-endian host the half 0x9AB0 replaces the upper bytes of 0x000ABCDE, so the word
    // at 4 reads 0x9AB0BCDE and A becomes 0x0BCDE after the mask. The expected words are written
    // with the unspoilt 0xABCDE and need correcting below.
    memcpy(&stored_a, t.b + 4, 4);
    stored_a &= 0xFFFFF;
    // Words and flags start out dirty on purpose: the function has to zero the words it does not
    // use and to set the flags afresh, not merely OR bits into them.
    uint32_t words[3] = {1, 1, 1};
    uint32_t flags = 0xFFFF;
    const int n = rt_pfe_gen_tag_words(t.b, words, &flags);
    ASSERT_EQ(n, static_cast<int>(k.words.size())) << "operation " << int(k.op);
    for (int i = 0; i < n; i++) {
      uint32_t want = k.words[i];
      // Swaps the label for the stored A and keeps the low 12 bits, so 0xABCDEBFF becomes
      // 0x0BCDEBFF. B and C differ from 0xABCDE and pass through untouched.
      if ((want >> 12) == a) want = (want & 0xFFF) | stored_a << 12;
      EXPECT_EQ(words[i], want) << "operation " << int(k.op) << " word " << i;
    }
    // Unused words must come back as zero, not as the 1 they were filled with. For operations that
    // yield no words this covers all three.
    for (int i = n; i < 3; i++) EXPECT_EQ(words[i], 0u);
    EXPECT_EQ(flags, k.flags) << "operation " << int(k.op);
  }
}

TEST(rt_pfe_nh, LabelFlagsAndTheDefaultClass) {
  struct {
    // Bytes 1, 11 and 12 of the label area, the inputs that vary here. The last row sets several
    // at once to show that the flags combine: 0x01 | 0x04 | 0x40.
    uint8_t b1, b11, b12;
    uint32_t cls_in_word, flags;
  } cases[] = {
      {0x00, 0x00, 0x00, 0, 0x01},         // no class nibble: class 0, flag 0x01
      {0x10, 0x00, 0x00, 6, 0x00},         // class from byte 2
      {0x12, 0x00, 0x00, 6, 0x04},         // low nibble 2
      {0x10, 0x40, 0x00, 6, 0x40},         // byte 11 high nibble 4
      {0x10, 0x50, 0x00, 6, 0x40},         // or 5
      {0x10, 0x60, 0x00, 6, 0x00},         // not 6
      {0x10, 0x00, 0x04, 6, 0x40},         // byte 12 bit 0x04
      {0x02, 0x40, 0x00, 0, 0x01 | 0x04 | 0x40},
  };
  for (const auto &c : cases) {
    // Byte 2 holds class 6 in each row, so a class of 0 in the word can only come from the empty
    // high nibble of byte 1.
    tag_bytes t(2, c.b1, 6);
    t.b[11] = c.b11;
    t.b[12] = c.b12;
    uint32_t words[3], flags = 0;
    ASSERT_EQ(rt_pfe_gen_tag_words(t.b, words, &flags), 1);
    // Shifts the class down from bits 9 to 11 of the label word; 6 comes back as 6, and 0 when the
    // class byte was not to be used.
    EXPECT_EQ(words[0] >> 9 & 7, c.cls_in_word) << std::hex << int(c.b1);
    EXPECT_EQ(words[0] & 0xFF, 255u) << "every word has TTL 255";
    EXPECT_EQ(flags, c.flags) << std::hex << int(c.b1) << " " << int(c.b11) << " " << int(c.b12);
  }
}

// The flags are made in two steps. The next hop's own flags are masked with 0xFF47, which drops
// 0x08, 0x10, 0x20 and 0x80; those four are then set again from the record's flags, but only for a
// unicast next hop where the family passed in or the record's family is 47.
TEST(rt_pfe_nh, ForwardingFlags) {
  iff_t rec = {};
  rnh_t nh = {};
  nh.rnh_iff = &rec;
  struct {
    uint8_t type;
    int af;
    uint8_t rec_af;
    // Record bits map one by one: 0x04 to 0x08, 0x08 to 0x10, 0x20 to 0x20 and 0x10 to 0x80. With
    // none of them set on a family-47 record the result is 0x10. A record of another family under
    // family 47 is read as 0x0C whatever it holds, hence 0x08 | 0x10 = 0x18.
    uint64_t rec_flags;
    uint16_t nh_flags, want;
  } cases[] = {
      // Only the kept bits survive on every type.
      {RNH_UNILIST, 2, 2, 0, 0xFFFF, 0xFF47},
      {RNH_UNICAST, 2, 2, 0, 0x00B8, 0x0000},
      // Cross-connects: a family-47 record's bits 0x3C.
      {RNH_UNICAST, 47, 47, 0x04, 0, 0x08},
      {RNH_UNICAST, 47, 47, 0x08, 0, 0x10},
      {RNH_UNICAST, 47, 47, 0x20, 0, 0x20},
      {RNH_UNICAST, 47, 47, 0x10, 0, 0x80},
      {RNH_UNICAST, 47, 47, 0x00, 0, 0x10},
      {RNH_UNICAST, 47, 47, 0x3C, 0x0001, 0x01 | 0x08 | 0x10 | 0x20 | 0x80},
      // Another record counts as 0x0C.
      {RNH_UNICAST, 47, 2, 0x3C, 0, 0x18},
      {RNH_UNICAST, 37, 47, 0x04, 0, 0x08},
      {RNH_UNICAST, 37, 2, 0x04, 0, 0x00},
      {RNH_UNILIST, 47, 47, 0x04, 0, 0x00},
  };
  for (const auto &c : cases) {
    // One next hop and one record serve all rows, so each row sets every input again and nothing
    // carries over from the row before.
    nh.rnh_type = c.type;
    rec.iff_af = c.rec_af;
    rec.iff_flags = c.rec_flags;
    nh.rnh_pfe_flags = c.nh_flags;
    EXPECT_EQ(rt_pfe_get_nh_flags(&nh, 0, c.af), c.want)
        << "type " << int(c.type) << " af " << c.af << " record " << int(c.rec_af) << " flags " << c.rec_flags;
  }
}

// ---- the update slot and the home engines ----

class rt_pfe_nh_peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface tables and the next-hop table are process-wide. They are made only when absent
    // and TearDown leaves them in place, so tests that run later find them already there.
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    if (rnhtable == nullptr) nhid_init(0, 0);
    // The old values are taken before the assertion further down. GoogleTest runs TearDown even
    // when SetUp fails fatally, and TearDown writes these back.
    saved_home_ = rt_pfe_nh_home_peer;
    saved_fpc_ = qrv_router_max_fpc_slots;
    saved_listeners_ = max_peer_listeners;
    qrv_router_max_fpc_slots = 16;
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    // Something else in the process may already have registered the next-hop methods. registered_
    // remembers whether this fixture did it, so that TearDown clears only its own registration.
    if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr) {
      ASSERT_EQ(rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1), 0);
      registered_ = true;
    }
    if (peertype_info[kHomeType].init == nullptr) peertype_register(kHomeType, home_type_init, &kHomeAttr);
    // The hook is a plain function pointer, so the lambda cannot capture anything and home_of has
    // to be static. It ignores its first argument and looks only at the slot; a slot past the
    // array has no home engine.
    rt_pfe_nh_home_peer = [](uint32_t, uint32_t slot) -> struct pfe_peer * {
      return slot < PFE_MAX_PEERS ? home_of[slot] : nullptr;
    };
    memset(home_of, 0, sizeof home_of);
    dev_.ifd_index = 5;
    // The device sits in slot 2, so home_of[2] is the entry the tests set to choose the home
    // engine. The next hops reach the device through the chain rec_, ifl_, dev_.
    dev_.ifd_media.ifm_fpc_slot = 2;
    ifl_.ifl_dev = &dev_;
    ifl_.ifl_index = 70;
    rec_.iff_af = IF_AF_INET;
    rec_.iff_ifl = &ifl_;
  }
  void TearDown() override {
    for (rnh_t *nh : nhs_) {
      // The ifstate is detached while its next hop still exists, and only then is the next hop
      // freed. The peers are reset after that, and their type is unregistered last, when no peer
      // of it remains.
      if (nh->rnh_ifstate != nullptr) rts_rnh_ifstate_detach(nh);
      rnh_free(nh);
    }
    peer_records::reset();
    peertype_unregister(kHomeType);
    if (registered_) rts_ifstate_registry[RTS_IFSTATE_RNH] = {};
    rt_pfe_nh_home_peer = saved_home_;
    qrv_router_max_fpc_slots = saved_fpc_;
    max_peer_listeners = saved_listeners_;
  }

  // Adds a forwarding-engine peer of the home-checking type with every interest bit set, so that
  // no next hop is filtered out for lack of interest. The index is the peer's own number; tests
  // that need the listener slot read peer_listener_index.
  struct pfe_peer *peer(uint32_t index) {
    struct pfe_peer *p = peer_records::add({.type = kHomeType, .index = index, .cls = PFE_PEER_CLASS_PFE,
                                            .interests = ~uint64_t{0}});
    EXPECT_NE(p, nullptr);
    return p;
  }

  // A unicast next hop on a unit of FPC slot 2 that needs its home engine.
  rnh_t *unicast(nh_idx_t index) {
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, 0);
    EXPECT_NE(nh, nullptr);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_iff = &rec_;
    nh->rnh_af = IF_AF_INET;
    nh->rnh_pfe = 1;
    nh->rnh_kflags |= RNHKF_HOME_CHECK;
    // Attached once the fields above are filled in. The has-next-hop mask is reached through this
    // ifstate, and rt_pfe_nh_update is driven with it.
    rts_rnh_ifstate_attach(nh);
    EXPECT_NE(nh->rnh_ifstate, nullptr);
    // From here on TearDown detaches and frees the next hop. Tests that allocate one directly have
    // to free it themselves.
    nhs_.push_back(nh);
    return nh;
  }

  static struct pfe_peer *home_of[PFE_MAX_PEERS];
  ifd_t dev_ = {};
  ifl_t ifl_ = {};
  iff_t rec_ = {};
  std::vector<rnh_t *> nhs_;
  bool registered_ = false;
  rt_pfe_nh_home_peer_t saved_home_;
  int saved_fpc_, saved_listeners_;
};
struct pfe_peer *rt_pfe_nh_peers::home_of[PFE_MAX_PEERS];

// Walks through the outcomes of the home check: 0 means send now, while EAGAIN means the peer has
// been paused and its home engine noted as the one it waits for. A later successful check has to
// clear that note again.
TEST_F(rt_pfe_nh_peers, TheHomeEngineDecidesWhetherAPeerWaits) {
  struct pfe_peer *p = peer(1), *h = peer(2);
  rnh_t *nh = unicast(900);
  // No home check: sent now.
  nh->rnh_kflags &= ~RNHKF_HOME_CHECK;
  home_of[2] = h;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh, &dev_), 0);
  nh->rnh_kflags |= RNHKF_HOME_CHECK;
  // The home engine lacks it: pause for the interval and wait for it.
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh, &dev_), EAGAIN);
  EXPECT_EQ(rt_pfe_nh_waiting_for(p), h);
  EXPECT_EQ(p->peer_paused, 1);
  EXPECT_EQ(p->peer_pause_ticks, rnh_ucast_pause_int);
  // Once the home engine has it, the peer sends and no longer waits.
  rt_pfe_set_has_nh(h, nh);
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh, &dev_), 0);
  EXPECT_EQ(rt_pfe_nh_waiting_for(p), nullptr);
  // A peer that is its own home never waits; nor does one on a slot past the
  // platform's count, nor one whose home is being removed (state 4).
  rnh_t *nh2 = unicast(901);
  home_of[2] = p;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh2, &dev_), 0);
  home_of[2] = h;
  h->peer_state = 4;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh2, &dev_), 0);
  h->peer_state = PFE_MGMT_STATE_ONLINE;
  // SetUp gave the platform 16 slots, numbered 0 to 15, so 16 is the first one out of range.
  dev_.ifd_media.ifm_fpc_slot = 16;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh2, &dev_), 0);
  dev_.ifd_media.ifm_fpc_slot = 2;
  // A type without the home-check capability never waits.
  const uint32_t type = p->peer_type;
  p->peer_type = 0;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh2, &dev_), 0);
  p->peer_type = type;
}

// One next hop serves both peers; the home engine is switched between the calls. First a waits for
// b. When b is then told that its home is a, the walk from a reaches b itself, so waiting would
// leave both stuck and b is let through with a warning.
TEST_F(rt_pfe_nh_peers, TwoPeersWaitingForEachOtherBreakTheDeadlock) {
  struct pfe_peer *a = peer(1), *b = peer(2);
  rnh_t *nh = unicast(910);
  home_of[2] = b;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, nh, &dev_), EAGAIN);
  const size_t mark = kmem::log().size();
  home_of[2] = a;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(b, nh, &dev_), 0) << "b finds itself on a's chain";
  EXPECT_EQ(log_count(mark, LOG_WARNING, "rt_pfe_nh_home_fpc_check-1: Not waiting for home peer\n"), 1u);
  // With deadlock detection off it waits.
  rnh_home_fpc_deadlock_detect = 0;
  home_of[2] = b;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(a, nh, &dev_), EAGAIN);
  home_of[2] = a;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(b, nh, &dev_), EAGAIN);
  // The fixture does not save this switch, so the test sets it back to 1 for those that follow.
  rnh_home_fpc_deadlock_detect = 1;
}

TEST_F(rt_pfe_nh_peers, AChainAsLongAsTheListenerCountEndsTheWait) {
  // The walk counts at most max_peer_listeners links: with 48 slots no
  // chain can be that long besides the asker, so the count is lowered.
  struct pfe_peer *p = peer(1);
  std::vector<struct pfe_peer *> c;
  for (uint32_t i = 0; i < 5; i++) c.push_back(peer(2 + i));
  // TearDown restores the count. The limit matters because a chain may hold a loop that does not
  // include the asker, and the walk has to stop there as well.
  max_peer_listeners = 4;
  std::vector<rnh_t *> nh;
  for (int i = 0; i < 5; i++) nh.push_back(unicast(920 + i));
  // c0 -> c1 -> c2 -> c3, c3 waits for nobody: exactly 4 on the chain.
  for (int i = 0; i < 3; i++) {
    // Each pass makes one link: c0 waits for c1, c1 for c2, c2 for c3. A separate next hop is used
    // for each peer, none of which the home engine has, so each check returns EAGAIN.
    home_of[2] = c[i + 1];
    ASSERT_EQ(rt_pfe_nh_home_fpc_check(c[i], nh[i], &dev_), EAGAIN);
  }
  size_t mark = kmem::log().size();
  // From c0 the walk meets c0, c1, c2 and c3. That is four peers, equal to the lowered limit, so p
  // does not wait and the second kind of warning is logged.
  home_of[2] = c[0];
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh[4], &dev_), 0);
  EXPECT_EQ(log_count(mark, LOG_WARNING, "rt_pfe_nh_home_fpc_check-2: Not waiting for home fpc\n"), 1u);
  // Three on the chain: the peer waits.
  home_of[2] = c[1];
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh[4], &dev_), EAGAIN);
  // A cycle without the peer (c3 -> c0 closes it, made while detection is
  // off) fills the count and keeps it waiting.
  home_of[2] = c[0];
  // Detection has to be off for this link: with it on, c3 would find itself on the chain from c0
  // and would not wait, so the loop could not be made.
  rnh_home_fpc_deadlock_detect = 0;
  ASSERT_EQ(rt_pfe_nh_home_fpc_check(c[3], nh[3], &dev_), EAGAIN);
  rnh_home_fpc_deadlock_detect = 1;
  // A new mark, because the same warning was already logged once for the chain of four and must
  // not be counted here.
  mark = kmem::log().size();
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(p, nh[4], &dev_), EAGAIN);
  EXPECT_EQ(log_count(mark, LOG_WARNING, "rt_pfe_nh_home_fpc_check-2: Not waiting for home fpc\n"), 0u);
}

// The has-next-hop mask needs 64 bits for 48 slots. Slot 35 is slot 3 plus 32, so a mask handled
// in 32 bits would lose it or confuse it with slot 3.
TEST_F(rt_pfe_nh_peers, EveryListenerSlotHasItsOwnBit) {
  // Fill the listener slots, then send one next hop to the peers on slots
  // 3, 35 and 47: each gets its bit, and only its bit.
  std::vector<struct pfe_peer *> all;
  for (uint32_t i = 0; i < PFE_MAX_PEERS; i++) {
    struct pfe_peer *p = peer(i);
    if (p == nullptr) break;
    all.push_back(p);
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(PFE_MAX_PEERS));
  rnh_t *nh = unicast(930);
  // Without the home check each update is sent at once, so the order in which the three slots are
  // served does not matter.
  nh->rnh_kflags &= ~RNHKF_HOME_CHECK;
  for (int slot : {3, 35, 47}) {
    struct pfe_peer *p = pfe_listeners[slot];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rt_pfe_nh_update(p, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 1) << "slot " << slot;
  }
  // The expected mask is 0x800800000008. The 64-bit one matters: shifting a plain int by 35 or 47
  // is undefined.
  const uint64_t want = uint64_t{1} << 3 | uint64_t{1} << 35 | uint64_t{1} << 47;
  EXPECT_EQ(*rts_rnh_has_nh_mask(nh->rnh_ifstate), want);
  for (int slot = 0; slot < PFE_MAX_PEERS; slot++)
    EXPECT_EQ(rt_pfe_has_nh(pfe_listeners[slot], nh) != 0, slot == 3 || slot == 35 || slot == 47) << slot;
  // A home engine on slot 40 that has the next hop lets a peer send at once.
  home_of[2] = pfe_listeners[47];
  nh->rnh_kflags |= RNHKF_HOME_CHECK;
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(pfe_listeners[5], nh, &dev_), 0);
  // Slot 40 never received the next hop. The same peer asking for the same next hop now has to
  // wait.
  home_of[2] = pfe_listeners[40];
  EXPECT_EQ(rt_pfe_nh_home_fpc_check(pfe_listeners[5], nh, &dev_), EAGAIN);
}

// Runs the wait through the update slot, whose return value says whether the entry is finished: 0
// keeps it for another try, 1 ends it. The home engine is served in between, and only then does
// the first peer's retry go through and set its bit.
TEST_F(rt_pfe_nh_peers, TheSlotWaitsForTheHomeEngineAndSkipsWhatEnginesDoNotTake) {
  struct pfe_peer *p = peer(1), *h = peer(2);
  rnh_t *nh = unicast(940);
  home_of[2] = h;
  EXPECT_EQ(rt_pfe_nh_update(p, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 0) << "not done: retried after the pause";
  EXPECT_FALSE(rt_pfe_has_nh(p, nh));
  EXPECT_EQ(rt_pfe_nh_update(h, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 1);
  EXPECT_TRUE(rt_pfe_has_nh(h, nh));
  EXPECT_EQ(rt_pfe_nh_update(p, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 1);
  EXPECT_TRUE(rt_pfe_has_nh(p, nh));
  // A family above 61, or a next hop the engines have no interest in, is
  // done without a message.
  rnh_t *skip = unicast(941);
  skip->rnh_af = 62;
  EXPECT_EQ(rt_pfe_nh_update(p, 1, skip->rnh_ifstate, &skip->rnh_ifstate), 1);
  // The family is put back so that the second refusal rests on rnh_pfe alone.
  skip->rnh_af = IF_AF_INET;
  skip->rnh_pfe = 0;
  EXPECT_EQ(rt_pfe_nh_update(p, 1, skip->rnh_ifstate, &skip->rnh_ifstate), 1);
  // Returning 1 does not mean that the engine holds the next hop: both skipped updates counted as
  // done, yet the peer's bit stays clear.
  EXPECT_FALSE(rt_pfe_has_nh(p, skip));
}

TEST_F(rt_pfe_nh_peers, UnknownTypesAndSamplingChangesAreRefused) {
  struct pfe_peer *p = peer(1);
  rnh_t *nh = unicast(950);
  const size_t mark = kmem::log().size();
  for (uint8_t type : {uint8_t{17}, uint8_t{23}, uint8_t{25}}) {
    // The type is changed in place on an attached next hop. It goes back to unicast at the end, so
    // TearDown releases the next hop as the type it was attached with.
    nh->rnh_type = type;
    EXPECT_EQ(rt_pfe_nh_update(p, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 0) << int(type);
  }
  EXPECT_EQ(log_count(mark, LOG_ERR, "rt_pfe_nh_update_add(): unknown nh type 17\n"), 1u);
  EXPECT_EQ(log_count(mark, LOG_ERR, "rt_pfe_nh_update_add(): unknown nh type 25\n"), 1u);
  nh->rnh_type = RNH_SAMPLE;
  // Operation 2 is a change where 1 was an add. A refused type returns 0, the same value as an
  // update that has to wait.
  EXPECT_EQ(rt_pfe_nh_update(p, 2, nh->rnh_ifstate, &nh->rnh_ifstate), 0) << "EOPNOTSUPP";
  // Changes of unilists, indexed and resolve next hops have nothing to send.
  for (uint8_t type : {uint8_t{RNH_UNILIST}, uint8_t{RNH_INDEXED}, uint8_t{RNH_RESOLVE}}) {
    nh->rnh_type = type;
    EXPECT_EQ(rt_pfe_nh_update(p, 2, nh->rnh_ifstate, &nh->rnh_ifstate), 1) << int(type);
  }
  nh->rnh_type = RNH_SERVICE;
  EXPECT_EQ(rt_pfe_nh_update(p, 2, nh->rnh_ifstate, &nh->rnh_ifstate), 0);
  // The change path words its message without the parentheses that the add path prints, and
  // log_count compares whole lines, so the two cannot be mixed up.
  EXPECT_EQ(log_count(mark, LOG_ERR, "rt_pfe_nh_update_change: unknown nh type 22\n"), 1u);
  nh->rnh_type = RNH_UNICAST;
}

// The list lives on the stack and has no ifstate. The third argument is therefore null, and the
// next hop has to be found from the address of its rnh_ifstate field, passed as the fourth.
TEST_F(rt_pfe_nh_peers, AUnilistOfTwentyIsSentWithSixteen) {
  struct pfe_peer *p = peer(1);
  struct rnhlist list = {};
  struct rnhlist_member members[20] = {};
  list.rnhl_head.rnh_type = RNH_UNILIST;
  list.rnhl_head.rnh_index = 960;
  list.rnhl_head.rnh_iff = &rec_;
  list.rnhl_head.rnh_pfe = 1;
  list.rnhl_nhops = 20;
  list.rnhl_members = members;
  const size_t mark = kmem::log().size();
  EXPECT_EQ(rt_pfe_nh_update(p, 1, nullptr, &list.rnhl_head.rnh_ifstate), 1);
  EXPECT_EQ(log_count(mark, LOG_WARNING, "Unilist nexthop with 20 nexthops: truncating to 16.\n"), 1u);
  // Sixteen is the largest count sent whole, so no second warning appears: the total since the
  // same mark stays at 1.
  list.rnhl_nhops = 16;
  EXPECT_EQ(rt_pfe_nh_update(p, 1, nullptr, &list.rnhl_head.rnh_ifstate), 1);
  EXPECT_EQ(log_count(mark, LOG_WARNING, "Unilist nexthop with 20 nexthops: truncating to 16.\n"), 1u);
}

TEST_F(rt_pfe_nh_peers, ALabelledMemberMarksItsUnilist) {
  rnh_t *plain = rnh_alloc2(sizeof(rnh_t), 970, 0);
  // Built by hand and not entered in nhs_, so both next hops are freed at the end of the test. The
  // tagged one is allocated with RNH_TAG_LEN extra bytes for its label area.
  rnh_t *tagged = rnh_alloc2_with_tag(sizeof(rnh_t) + RNH_TAG_LEN, 971, 0, 0);
  ASSERT_NE(tagged, nullptr);
  tag_bytes t(2);
  t.b[12] = 0x01;
  rnh_set_tag(tagged, t.b);
  struct rnhlist list = {};
  struct rnhlist_member members[2] = {{plain, 1, 0}, {tagged, 1, 0}};
  // Only the first rnhl_nhops members count. With 1 the labelled member is outside the list and no
  // flag is set; with 2 it is inside and the list gets 0x0100.
  list.rnhl_nhops = 1;
  list.rnhl_members = members;
  rt_pfe_set_unilist_nh_flags(&list.rnhl_head);
  EXPECT_EQ(list.rnhl_head.rnh_pfe_flags, 0);
  list.rnhl_nhops = 2;
  rt_pfe_set_unilist_nh_flags(&list.rnhl_head);
  EXPECT_EQ(list.rnhl_head.rnh_pfe_flags, 0x0100);
  rnh_free(plain);
  rnh_free(tagged);
}

// What the aggregate next-hop layer saw of the request being served.
struct agg_view {
  int calls = 0;
  // 0xff means the layer was not called since the last reset; 0xee means it was called with no
  // current request.
  uint8_t ackreq = 0xff, acktype = 0xff;
  int result = -1;  // -1: the layer's own answer
} agg_seen;

}  // namespace

// These names belong to the linker's --wrap option: calls to the function from other objects land
// in the __wrap_ version, and __real_ reaches the function itself. C linkage keeps the names
// unmangled, so the pair has to stand outside the unnamed namespace.
extern "C" int __real_rt_pfe_nh_agg_ifstate_pre_op(int op, rnh_t *rnh);
extern "C" int __wrap_rt_pfe_nh_agg_ifstate_pre_op(int op, rnh_t *rnh) {
  // The request is recorded before the real function runs, so the test sees the acknowledgement
  // fields as they were on entry. A result of 0 or more replaces the real call altogether, which
  // is how a failure is simulated.
  agg_seen.calls++;
  struct rtcb *rp = current_rtcb;
  agg_seen.ackreq = rp != nullptr ? rp->rtcb_ackreq : 0xee;
  agg_seen.acktype = rp != nullptr ? rp->rtcb_acktype : 0xee;
  return agg_seen.result >= 0 ? agg_seen.result : __real_rt_pfe_nh_agg_ifstate_pre_op(op, rnh);
}

namespace {

// The acknowledgement fields must be clear while the bundle's own next hops change, so the pre-op
// puts them aside and restores them afterwards, also on failure. If no acknowledgement was asked
// for, nothing is restored, and the type that was set on entry ends up as 0.
TEST_F(rt_pfe_nh_peers, TheAggregatePreOpRunsWithoutTheRequestsAcknowledgement) {
  const int saved_agg = platform_supports_agg_nh, saved_use = use_agg_nh;
  platform_supports_agg_nh = 1;
  use_agg_nh = 1;
  dev_.ifd_porttype = 29;  // an aggregated Ethernet bundle
  rnh_t *nh = unicast(940);
  struct rtcb rp = {};
  rts_set_current_rtcb(&rp);
  const struct {
    uint8_t ackreq, acktype;
    int result;
    uint8_t after_req, after_type;
  } cases[] = {
      {1, RNH_UNICAST, -1, 1, RNH_UNICAST},  // restored
      {1, RNH_UNICAST, ENOMEM, 1, RNH_UNICAST},  // restored after a failure too
      {0, RNH_UNICAST, -1, 0, 0},  // no acknowledgement asked: both stay clear
  };
  for (const auto &c : cases) {
    rp.rtcb_ackreq = c.ackreq;
    rp.rtcb_acktype = c.acktype;
    agg_seen = {};
    // Assigned after the reset, since the reset puts the result back to -1, meaning the real layer
    // answers.
    agg_seen.result = c.result;
    EXPECT_EQ(rt_pfe_nh_ifstate_pre_op(1, nh), c.result >= 0 ? c.result : 0);
    EXPECT_EQ(agg_seen.calls, 1);
    EXPECT_EQ(agg_seen.ackreq, 0) << "cleared while the bundle's next hops change";
    EXPECT_EQ(agg_seen.acktype, 0);
    EXPECT_EQ(rp.rtcb_ackreq, c.after_req);
    EXPECT_EQ(rp.rtcb_acktype, c.after_type);
  }
  // Without a request being served the bundle is still told.
  rts_set_current_rtcb(nullptr);
  agg_seen = {};
  EXPECT_EQ(rt_pfe_nh_ifstate_pre_op(1, nh), 0);
  EXPECT_EQ(agg_seen.calls, 1);
  // A unit that is no bundle never reaches the aggregate layer.
  dev_.ifd_porttype = 0;
  agg_seen = {};
  EXPECT_EQ(rt_pfe_nh_ifstate_pre_op(1, nh), 0);
  EXPECT_EQ(agg_seen.calls, 0);
  // Later tests go through the same wrapper. This reset makes sure that none of them inherits a
  // forced result.
  agg_seen = {};
  rt_pfe_nh_agg_info_free(&ifl_);  // the record the real pre-op made for the unit
  platform_supports_agg_nh = saved_agg;
  use_agg_nh = saved_use;
}

// Returns 0 for both operations, so the mask is the only sign of what happened: operation 3 leaves
// the peer unmarked and operation 1 sets its bit.
TEST_F(rt_pfe_nh_peers, TheBackupSlotOnlyMarksThePeers) {
  struct pfe_peer *p = peer(1);
  rnh_t *nh = unicast(980);
  EXPECT_EQ(rnh_slave_re_update(p, 3, nh->rnh_ifstate, &nh->rnh_ifstate), 0);
  EXPECT_FALSE(rt_pfe_has_nh(p, nh));
  EXPECT_EQ(rnh_slave_re_update(p, 1, nh->rnh_ifstate, &nh->rnh_ifstate), 0);
  EXPECT_TRUE(rt_pfe_has_nh(p, nh));
}

}  // namespace

// ---- replies and resolution ----

namespace {

// A major-6 message from an engine: header in host order, body as sent.
struct engine_msg {
  alignas(8) uint8_t bytes[sizeof(struct ipc_msg_hdr) + 512] = {};
  struct ipc_msg_hdr *hdr() { return reinterpret_cast<struct ipc_msg_hdr *>(bytes); }
  uint8_t *body() { return bytes + sizeof(struct ipc_msg_hdr); }
  // The length goes into the header as given and is not tied to the buffer, which always has 512
  // body bytes. Tests can thus claim a body too short for its contents and check that the handler
  // goes by the claimed length.
  engine_msg(uint16_t type, uint16_t subtype, uint16_t len, uint8_t error = 0) {
    *hdr() = {type, subtype, len, 0, error};
  }
  // Writes a big-endian value at a byte offset within the body; 1234 at 44 becomes 00 00 04 D2 in
  // bytes 44 to 47.
  void be32(int at, uint32_t v) {
    for (int i = 0; i < 4; i++) body()[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void be16(int at, uint16_t v) {
    body()[at] = static_cast<uint8_t>(v >> 8);
    body()[at + 1] = static_cast<uint8_t>(v);
  }
};

TEST_F(rt_pfe_nh_peers, RefusedMessagesAreLoggedWithTheNextHopTheyCarried) {
  struct pfe_peer *p = peer(1);
  // The refused add returns the next hop it carried. The handler reads the index at 44, the
  // interface at 52 and the type at 406, so the details can be logged only when the body reaches
  // that far.
  engine_msg m(6, 1, 416, 5);
  m.be32(44, 1234);
  m.body()[406] = RNH_UNICAST;
  m.be32(52, 77);
  const size_t mark = kmem::log().size();
  EXPECT_EQ(rt_pfe_nh_msg_handler(m.hdr(), p->peer_listener_index), 0);
  EXPECT_EQ(log_count(mark, LOG_ALERT, "RT_PFE: NH IPC op 1 (ADD NH) failed, err 5 (Invalid)\n"), 1u);
  EXPECT_EQ(log_count(mark, LOG_ALERT, "RT_PFE: NH details: idx 1234 type 2 ifl 77\n"), 1u);
  // A refused add too short to hold the next hop logs only the refusal.
  engine_msg shortm(6, 1, 40, 5);
  EXPECT_EQ(rt_pfe_nh_msg_handler(shortm.hdr(), p->peer_listener_index), 0);
  EXPECT_EQ(log_count(mark, LOG_ALERT, "RT_PFE: NH IPC op 1 (ADD NH) failed, err 5 (Invalid)\n"), 2u);
  EXPECT_EQ(log_count(mark, LOG_ALERT, "RT_PFE: NH details: idx 1234 type 2 ifl 77\n"), 1u);
  // Another major type is not this handler's; an unknown subtype is logged.
  engine_msg other(9, 5, 40);
  EXPECT_EQ(rt_pfe_nh_msg_handler(other.hdr(), p->peer_listener_index), EOPNOTSUPP);
  engine_msg unknown(6, 99, 4);
  EXPECT_EQ(rt_pfe_nh_msg_handler(unknown.hdr(), p->peer_listener_index), 0);
  EXPECT_EQ(log_count(mark, LOG_INFO, "rt_pfe_nh: Unexpected message 99\n"), 1u);
  // Layer-2 address records go to VPLS: one delete of an unknown unit.
  const uint64_t age_req = vpls_stat.vps_age_req, noiff = vpls_stat.vps_noiff;
  engine_msg l2m(6, 36, 20);
  l2m.be16(0, 1);
  l2m.be32(4, 999);
  l2m.be16(8, 8);
  l2m.body()[10] = 2;
  EXPECT_EQ(rt_pfe_nh_msg_handler(l2m.hdr(), p->peer_listener_index), 0);
  EXPECT_EQ(vpls_stat.vps_age_req, age_req + 1);
  EXPECT_EQ(vpls_stat.vps_noiff, noiff + 1);
}

TEST_F(rt_pfe_nh_peers, ResolveRequestsAreCheckedAgainstTheirBody) {
  struct pfe_peer *p = peer(1);
  rnh_t *resolve = rnh_alloc2(sizeof(rnh_t), 990, 0);
  ASSERT_NE(resolve, nullptr);
  resolve->rnh_type = RNH_RESOLVE;
  resolve->rnh_af = IF_AF_INET;
  // Each row fails one check with the others met. 32 bits need 4 address bytes after the fixed 12,
  // so 15 is one short. 33 bits would need 5, and 20 leaves room for them, so that row can only
  // fail on the width. The last row is well formed and fails on the lookup.
  struct {
    uint32_t index;
    uint16_t bits, len;
    int want;
  } cases[] = {
      {990, 32, 11, EINVAL},   // shorter than the fixed part
      {990, 32, 15, EINVAL},   // shorter than 12 + 4
      {990, 33, 20, EINVAL},   // longer than an IPv4 address
      {991, 32, 16, ENOENT},   // no such next hop
  };
  for (const auto &c : cases) {
    engine_msg m(6, 14, c.len);
    m.be32(0, c.index);
    m.be16(8, c.bits);
    EXPECT_EQ(rt_pfe_nh_resolve_prefix(p, m.body(), m.hdr()), c.want) << c.index << " " << c.bits << " " << c.len;
  }
  // The handler takes a malformed request without harm.
  engine_msg m(6, 14, 4);
  // The same kind of short body that makes the function above return EINVAL gives 0 here: the
  // handler does not pass the error on.
  EXPECT_EQ(rt_pfe_nh_msg_handler(m.hdr(), p->peer_listener_index), 0);
  rnh_free(resolve);
}

TEST_F(rt_pfe_nh_peers, PendingResolutionsAnswerOnlyTheirOwnPrefix) {
  // An engine whose change-queue client is not numbered as its listener slot.
  const uint64_t taken = ~rts_clients_reserved & (rts_clients_reserved + 1);
  rts_clients_reserved |= taken;
  struct pfe_peer *p = peer(1);
  rts_clients_reserved &= ~taken;
  const uint32_t client = peer_ifs_client(p)->rts_ifcl_id;
  // The test depends on the two numbers being different. If they were equal, code that used the
  // listener slot where the client number belongs would still pass.
  ASSERT_NE(client, static_cast<uint32_t>(peer_index(p)));
  rnh_t *nh = unicast(995);
  rnh_t *target = unicast(996);
  // The prefix bytes lie at the end of the route entry, so the buffer has 8 bytes beyond the
  // structure, aligned for the cast.
  alignas(8) uint8_t mem[sizeof(rtentry_t) + 8] = {};
  auto *rt = reinterpret_cast<rtentry_t *>(mem);
  rt->rt_nh = nh;
  rt->rt_plen = 24;
  const uint8_t prefix[4] = {10, 1, 2, 0};
  memcpy(rt->rt_prefix, prefix, 4);
  ASSERT_EQ(rts_rnh_resolve_ifstate_attach(rt, nh, target->rnh_index, nullptr), 0);
  ASSERT_NE(rts_rnh_resolve_list(nh->rnh_ifstate), nullptr);
  ASSERT_TRUE(rts_rnh_resolve_list(nh->rnh_ifstate)->clients >> client & 1) << "the engine waits";
  // Another prefix through the same next hop: the identity stays queued.
  alignas(8) uint8_t mem2[sizeof(rtentry_t) + 8] = {};
  auto *other = reinterpret_cast<rtentry_t *>(mem2);
  other->rt_nh = nh;
  other->rt_plen = 24;
  const uint8_t prefix2[4] = {10, 1, 3, 0};
  memcpy(other->rt_prefix, prefix2, 4);
  EXPECT_EQ(rt_pfe_nh_resolve_ifstate_update(p, other, nh), 0);
  EXPECT_NE(rts_rnh_resolve_list(nh->rnh_ifstate), nullptr);
  // Its own prefix answers the engine; with no engine left waiting the
  // identity goes.
  EXPECT_EQ(rt_pfe_nh_resolve_ifstate_update(p, rt, nh), 0);
  // If the identity is already gone the loop does not run at all, which is a pass too. What must
  // not remain is an entry still waiting for this client.
  for (struct rts_rnh_resolve *r = rts_rnh_resolve_list(nh->rnh_ifstate); r != nullptr; r = r->next)
    EXPECT_FALSE(r->clients >> client & 1) << "the engine is answered once";
}

// Two big-endian halves, high word first.
void be64(engine_msg &m, int at, uint64_t v) {
  m.be32(at, static_cast<uint32_t>(v >> 32));
  m.be32(at + 4, static_cast<uint32_t>(v));
}

// Covers the two counter replies, per prefix and bulk per next hop. A reply is matched to its
// request by id, kind and sequence number, and its counters are added only when its claimed length
// covers its body.
TEST_F(rt_pfe_nh_peers, CounterRepliesAreCheckedAgainstTheirBodyAndSummed) {
  struct pfe_peer *a = peer(1), *b = peer(2);
  const struct pfestat_callbacks prefix_cb = {nullptr, rt_pfestat_postprocess, nullptr, rt_pfestat_destroy};
  const struct pfestat_callbacks nh_cb = {nullptr, rnh_pfestat_postprocess, nullptr, rnh_pfestat_destroy};
  const struct pfestat_info info = {};
  auto *q = reinterpret_cast<struct rt_pfe_prefix_req *>(
      pfestat_req_create(sizeof(struct rt_pfe_prefix_req), &info, &prefix_cb));
  ASSERT_NE(q, nullptr);
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(&q->rpq_head));
  // One bit for each listener slot that owes an answer. It is passed on as low and high 32-bit
  // halves because there are more than 32 slots.
  const uint64_t mask = uint64_t{1} << a->peer_listener_index | uint64_t{1} << b->peer_listener_index;
  ASSERT_EQ(pfestat_req_expect(&q->rpq_head, 9, 5, 0, static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32)), 0);
  struct rt_pfestat_req &sums = q->rpq_answer;
  // Non-zero starting values show that replies are added to what is there and do not replace it.
  sums.rpr_bytes[0] = sums.rpr_bytes[1] = 100;
  sums.rpr_packets[0] = sums.rpr_packets[1] = 7;
  // Builds a prefix reply: the A pair at 0 and 8, the B pair at 16 and 24, the request id at 32
  // and the answering slot at 34. The handler's own return value comes back.
  auto reply = [&](struct pfe_peer *p, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint16_t len, uint16_t rid) {
    engine_msg m(9, 5, len);
    be64(m, 0, a0);
    be64(m, 8, a1);
    be64(m, 16, b0);
    be64(m, 24, b1);
    m.be16(32, rid);
    m.be16(34, static_cast<uint16_t>(p->peer_listener_index));
    return rt_pfe_prefix_msg_handler(m.hdr(), p->peer_listener_index);
  };
  // Shorter than its 40-byte body: refused, nothing added.
  EXPECT_EQ(reply(a, 1, 2, 3, 4, 39, id), EINVAL);
  EXPECT_EQ(sums.rpr_bytes[0], 100u);
  // Two engines' replies: B into the first pair, A into the second.
  EXPECT_EQ(reply(a, 1, 2, 10, 20, 40, id), 0);
  EXPECT_EQ(reply(b, 3, 4, 30, 40, 40, id), 0);
  // 100 + 10 + 30 = 140 and 100 + 20 + 40 = 160 for bytes; 7 + 1 + 3 = 11 and 7 + 2 + 4 = 13 for
  // packets.
  EXPECT_EQ(sums.rpr_bytes[0], 140u);
  EXPECT_EQ(sums.rpr_bytes[1], 160u);
  EXPECT_EQ(sums.rpr_packets[0], 11u);
  EXPECT_EQ(sums.rpr_packets[1], 13u);
  // A reply naming no request.
  const size_t mark = kmem::log().size();
  EXPECT_EQ(reply(a, 1, 1, 1, 1, 40, static_cast<uint16_t>(id + 1)), ENOENT);
  EXPECT_EQ(log_count(mark, LOG_INFO,
                      "RT_PFE: RT stat reply not found id=" + std::to_string(id + 1) + " error=2\n"), 1u);
  // Other subtypes are not counter replies.
  engine_msg other(9, 1, 40);
  EXPECT_EQ(rt_pfe_prefix_msg_handler(other.hdr(), a->peer_listener_index), EOPNOTSUPP);
  pfestat_req_destroy(&q->rpq_head);

  // Bulk next-hop replies: 32 bytes and 24 per entry.
  auto *n = reinterpret_cast<struct rt_pfe_nh_req *>(pfestat_req_create(sizeof(struct rt_pfe_nh_req), &info, &nh_cb));
  ASSERT_NE(n, nullptr);
  const uint16_t nid = static_cast<uint16_t>(pfestat_req_id(&n->rnq_head));
  // One message counts as sent, so 1 is the only sequence number a reply may carry.
  n->rnq_last_seq = 1;
  ASSERT_EQ(pfestat_req_expect(&n->rnq_head, 6, 30, 1, static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32)), 0);
  // Builds a bulk reply from the first peer: entry count at 0, sequence at 4, request id at 8,
  // slot at 10 and the totals 5 and 6 at 16 and 24. The entries themselves stay zero.
  auto bulk = [&](uint16_t entries, uint32_t seq, uint16_t len) {
    engine_msg m(6, 30, len);
    m.be16(0, entries);
    m.be32(4, seq);
    m.be16(8, nid);
    m.be16(10, static_cast<uint16_t>(a->peer_listener_index));
    be64(m, 16, 5);
    be64(m, 24, 6);
    return rt_pfe_nh_msg_handler(m.hdr(), a->peer_listener_index);
  };
  // Two entries need 32 + 48 = 80 bytes, and 79 is refused. The next call shows that even with no
  // entries the fixed 32 bytes must be there.
  EXPECT_EQ(bulk(2, 1, 32 + 24 * 2 - 1), EINVAL);
  EXPECT_EQ(bulk(0, 1, 31), EINVAL);
  EXPECT_EQ(bulk(0, 0, 32), 0) << "sequence 0 is ignored";
  EXPECT_EQ(bulk(0, 2, 32), 0) << "beyond the last message sent";
  EXPECT_EQ(n->rnq_totals[0], 0u);
  // A prefix reply naming a next-hop request, and a bulk reply naming a
  // prefix request, name none of their kind: nothing is written.
  auto *p2 = reinterpret_cast<struct rt_pfe_prefix_req *>(
      pfestat_req_create(sizeof(struct rt_pfe_prefix_req), &info, &prefix_cb));
  ASSERT_NE(p2, nullptr);
  ASSERT_EQ(pfestat_req_expect(&p2->rpq_head, 9, 5, 0, static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32)), 0);
  EXPECT_EQ(reply(a, 1, 2, 3, 4, 40, nid), ENOENT);
  EXPECT_EQ(n->rnq_totals[0], 0u);
  EXPECT_EQ(n->rnq_last_seq, 1u);
  engine_msg wrong(6, 30, 32);
  // Sequence and length are both acceptable here, so ENOENT can only come from the id belonging to
  // a request of the other kind.
  wrong.be32(4, 1);
  wrong.be16(8, static_cast<uint16_t>(pfestat_req_id(&p2->rpq_head)));
  be64(wrong, 16, 9);
  EXPECT_EQ(rt_pfe_nh_msg_handler(wrong.hdr(), a->peer_listener_index), ENOENT);
  EXPECT_EQ(p2->rpq_answer.rpr_bytes[0], 0u);
  pfestat_req_destroy(&p2->rpq_head);
  // The refused and ignored replies used nothing up: a correct one from the same peer is still
  // accepted. The second peer never answers, and the request is destroyed with that answer
  // outstanding.
  EXPECT_EQ(bulk(2, 1, 32 + 24 * 2), 0);
  EXPECT_EQ(n->rnq_totals[0], 5u);
  EXPECT_EQ(n->rnq_totals[1], 6u);
  pfestat_req_destroy(&n->rnq_head);
}

}  // namespace

// ---- bulk counters of next hops from the engines ----

extern struct rtb *rt_pfe_stats_table;

// The largest unfragmented message as the case sets it (0: the link's).
int unfrag_size;
extern "C" int __real_pfe_ipc_unfrag_max_size(void);
extern "C" int __wrap_pfe_ipc_unfrag_max_size(void) {
  return unfrag_size != 0 ? unfrag_size : __real_pfe_ipc_unfrag_max_size();
}

namespace tnpt {
namespace {

// Message type and subtype of the bulk counter exchange, the same pair 6 and 30 that the
// hand-built replies above use.
constexpr uint16_t kNhdb = 6, kBulk = 30;

std::string faults_of(const tnp_peer::rt_msg &m) {
  std::string s;
  for (const std::string &f : m.faults) s += f + "; ";
  return s;
}

// Engines that count next hops, next hops they know, and a daemon's
// socket whose next-hop statistics request is being served.
class rt_pfe_nh_stats : public PfeStat {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the steps below add peer types and open a socket on top
    // of it. TearDown closes the socket before handing over to the base and frees the next hops
    // after it.
    PfeStat::SetUp();
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    if (rnhtable == nullptr) nhid_init(0, 0);
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr) {
      ASSERT_EQ(rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1), 0);
      registered_ = true;
    }
    peer_type_of(10, 0, 16);
    saved_re_ = qrv_re_type;
    qrv_re_type = 5;  // a chassis: the engines count
    rec_.iff_af = IF_AF_INET;
    w_ = rts();
  }
  void TearDown() override {
    (void)rtst::Rts::records(w_);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    PfeStat::TearDown();
    for (rnh_t *nh : nhs_) {
      if (nh->rnh_ifstate != nullptr) rts_rnh_ifstate_detach(nh);
      rnh_free(nh);
    }
    if (registered_) rts_ifstate_registry[RTS_IFSTATE_RNH] = {};
    qrv_re_type = saved_re_;
    // One test points this at a table on its own stack, so it must not outlive the test.
    rt_pfe_stats_table = nullptr;
    unfrag_size = 0;
  }
  // Adds an engine that accepts bulk requests. The receive table has 41 entries per message type,
  // so type 6 subtype 30 is entry 276 after PFE_RCV_CODES. The two totals are what the scripted
  // engine puts into its reply to each message, not to each request.
  engine &counting_engine(uint32_t index, uint64_t first, uint64_t second) {
    engine &e = add_engine(10, index);
    e.p->peer_rcv_table[PFE_RCV_CODES + 41 * kNhdb + kBulk] = PFE_RCV_ALWAYS;
    e.s.nh_totals[0] = first;
    e.s.nh_totals[1] = second;
    return e;
  }
  // Unlike the helper of the other fixture this attaches no ifstate and asks for no home check. A
  // test that needs a pending add attaches one itself.
  rnh_t *unicast(nh_idx_t index) {
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, 0);
    EXPECT_NE(nh, nullptr);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_iff = &rec_;
    nh->rnh_af = IF_AF_INET;
    nh->rnh_pfe = 1;
    nhs_.push_back(nh);
    return nh;
  }
  std::vector<uint32_t> unicasts(nh_idx_t from, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) v.push_back(unicast(static_cast<nh_idx_t>(from + i))->rnh_index);
    return v;
  }
  // Serves the daemon's request as the routing socket does: the query of
  // the request runs on, and the decoded request is there to relay.
  int ask(const std::vector<uint32_t> &indexes, uint64_t packets, uint64_t bytes) {
    return ask_with(!indexes.empty() ? nhid_lookup_idx(indexes[0]) : nullptr, indexes, packets, bytes);
  }
  // Makes the daemon's control block current for the duration of the call, as a served GET would.
  // The sequence number 61 is the one the tests look for in the answer, and the packets and bytes
  // passed in are the starting values to which the engines' totals are added.
  int ask_with(rnh_t *first, const std::vector<uint32_t> &indexes, uint64_t packets = 0, uint64_t bytes = 0) {
    struct rtcb *rp = rtcb_of(w_);
    struct rtcb *saved = rtcb_enter(rp, 2, RTM_OP_GET);
    struct rts_pfe_query query = {PFESTAT_CF_NOWAIT, 0, 21};
    rp->rtcb_pfestati = &query;
    struct rnhs_msg m = {};
    m.hdr.version = RTS_RNHSM_VERSION;
    m.hdr.type = 21;
    m.hdr.op = RTM_OP_GET;
    m.hdr.seqno = 61;
    m.af = 2;
    m.type = RNH_UNICAST;
    rp->rtcb_idlhdr = &m.hdr;
    const int e = rt_pfe_nh_get_stats(rp->rtcb_socket, 61, static_cast<uint32_t>(indexes.size()), first,
                                      indexes.data(), packets, bytes);
    // The header belongs to a local message, so the pointer is cleared before the control block is
    // left. Answers arrive later and cannot use it.
    rp->rtcb_idlhdr = nullptr;
    rtcb_leave(rp, saved);
    return e;
  }
  // The bulk requests an engine has received, read by the test peer.
  std::vector<tnp_peer::rt_msg> bulk_requests(const engine &e) {
    std::vector<tnp_peer::rt_msg> v;
    for (const tnp_peer::rt_msg &m : tnp_peer::rt_decode_all(peer_->conn(e.key)->received))
      if (m.type == kNhdb && m.subtype == kBulk) v.push_back(m);
    return v;
  }
  // The answers on the daemon's socket.
  std::vector<struct rnhs_msg> answers() {
    std::vector<struct rnhs_msg> v;
    for (const bytes &r : rtst::Rts::records(w_)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      // The message is copied out first, because the decoded structures live in the memory that is
      // released just below.
      if (got.type == 21 && got.u.rnhs_msg != nullptr) v.push_back(*got.u.rnhs_msg);
      rtsm_mbuf_free(mem);
    }
    return v;
  }

  iff_t rec_ = {};
  std::vector<rnh_t *> nhs_;
  bool registered_ = false;
  int saved_re_ = 0;
  int w_ = -1;
};

// The size of the reply sets the limit, at 24 bytes for each index against 4 in the request. The
// result is (size - 33) / 24: 1467 / 24 gives 61 for 1500, 24 / 24 gives 1, and 23 / 24 gives 0. A
// size of 20, below the fixed part, must give 0 and not wrap around.
TEST_F(rt_pfe_nh_stats, IndexesAMessageCarriesByTheUnfragmentedSize) {
  const struct {
    int size;
    uint32_t per_msg;
  } cases[] = {{1500, 61}, {PFE_IPC_UNFRAG_MAX_SIZE, 58}, {33 + 24, 1}, {33 + 23, 0}, {20, 0}};
  for (const auto &c : cases) {
    unfrag_size = c.size;
    EXPECT_EQ(rt_pfe_nh_stats_per_msg(), c.per_msg) << c.size;
  }
  // With no room for one index nothing can be asked; nor more indexes
  // than 16-bit message numbers can carry.
  unfrag_size = 40;
  std::vector<uint32_t> idx = unicasts(390, 1);
  EXPECT_EQ(ask(idx, 0, 0), EINVAL);
  unfrag_size = 33 + 24;
  // At one index a message, 65536 indexes would need 65536 messages, one more than a 16-bit number
  // can count. The same index is repeated to avoid making that many next hops.
  idx.resize(UINT16_MAX + 1, idx[0]);
  const uint32_t live = pfestat_stats.in_table;
  EXPECT_EQ(ask(idx, 0, 0), EINVAL);
  EXPECT_EQ(pfestat_stats.in_table, live);
  unfrag_size = 0;
}

TEST_F(rt_pfe_nh_stats, SixtyOneIndexesAMessageAndTheAnswerCarriesTheSums) {
  unfrag_size = 1500;
  engine &a = counting_engine(1, 5, 50);
  engine &b = counting_engine(2, 7, 70);
  // The engines hold their answers back for 40 ms. After the first 20 ms the requests can be
  // examined while the answer is still missing; 60 ms later it must be there.
  a.s.late_ms = b.s.late_ms = 40;
  const std::vector<uint32_t> idx = unicasts(400, 130);
  ASSERT_EQ(ask(idx, 1000, 10000), 0);
  advance(20);
  for (engine *e : {&a, &b}) {
    std::vector<tnp_peer::rt_msg> got = bulk_requests(*e);
    ASSERT_EQ(got.size(), 3u) << "130 indexes: 61, 61 and 8";
    const uint64_t counts[] = {61, 61, 8};
    // Runs on across the messages, so the indexes have to arrive in the caller's order with none
    // missing or repeated at the seams.
    size_t next = 0;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(got[i].faults.empty()) << faults_of(got[i]);
      EXPECT_EQ(got[i]["n"], counts[i]);
      EXPECT_EQ(got[i]["one"], 1u);
      EXPECT_EQ(got[i]["seq"], i + 1) << "sequence numbers from 1";
      EXPECT_EQ(got[i]["req_id"], got[0]["req_id"]);
      // A request is 12 fixed bytes and 4 for each index: 256 bytes for 61 indexes and 44 for the
      // last 8.
      EXPECT_EQ(got[i].payload.size(), 12 + 4 * counts[i]);
      const bytes &entries = got[i].raw["entries"];
      for (size_t j = 0; j + 4 <= entries.size(); j += 4, next++)
        EXPECT_EQ(tnp_peer::get32(entries.data() + j), idx[next]);
    }
    EXPECT_EQ(next, idx.size());
  }
  EXPECT_EQ(nhid_lookup_idx(400)->rnh_pfestat_id, bulk_requests(a)[0]["req_id"]) << "the first next hop knows its request";
  EXPECT_TRUE(answers().empty());
  advance(60);
  std::vector<struct rnhs_msg> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].nh.idx, 400u);
  EXPECT_EQ(got[0].hdr.seqno, 61u) << "the value the daemon gave";
  // Both engines answer all three messages with the same totals, so packets come to 1000 + 36 =
  // 1036 and bytes to 10000 + 360 = 10360.
  EXPECT_EQ(got[0].count2, 1000u + 3 * (5 + 7)) << "packets: the first totals";
  EXPECT_EQ(got[0].count1, 10000u + 3 * (50 + 70)) << "bytes: the second totals";
  EXPECT_EQ(nhid_lookup_idx(400)->rnh_pfestat_id, 0u) << "forgotten with the request";
  unfrag_size = 0;
}

TEST_F(rt_pfe_nh_stats, RepliesOutOfSequenceAreIgnored) {
  engine &a = counting_engine(1, 0, 0);
  // The scripted engine stays silent, so the only replies are those the test builds, in the order
  // it chooses.
  a.s.mode = tnp_peer::stats_script::never;
  const std::vector<uint32_t> idx = unicasts(500, 70);  // two messages
  ASSERT_EQ(ask(idx, 0, 0), 0);
  advance(20);
  std::vector<tnp_peer::rt_msg> sent = bulk_requests(a);
  ASSERT_EQ(sent.size(), 2u);
  const uint16_t id = static_cast<uint16_t>(sent[0]["req_id"]);
  // Feeds a bulk reply from the engine into the kernel and returns what the handler made of it.
  // Ignored sequence numbers give 0, while a reply to a finished request gives ENOENT.
  auto reply = [&](uint32_t seq, uint64_t first, uint64_t second) {
    const uint64_t totals[2] = {first, second};
    return from_engine(a, tnp_peer::ipc_packet(kNhdb, kBulk, tnp_peer::bulk_reply_payload(id, seq, a.s.index, totals, {}, 0)));
  };
  EXPECT_EQ(reply(0, 100, 100), 0) << "sequence 0";
  EXPECT_EQ(reply(3, 100, 100), 0) << "past the last message sent";
  EXPECT_EQ(reply(1, 1, 2), 0);
  EXPECT_TRUE(answers().empty()) << "message 2 is still owed";
  EXPECT_EQ(reply(2, 3, 4), 0);
  std::vector<struct rnhs_msg> got = answers();
  ASSERT_EQ(got.size(), 1u);
  // 1 + 3 packets and 2 + 4 bytes. The two ignored replies of 100 left no trace.
  EXPECT_EQ(got[0].count2, 4u);
  EXPECT_EQ(got[0].count1, 6u);
  EXPECT_EQ(reply(2, 3, 4), ENOENT) << "the request is over";
}

TEST_F(rt_pfe_nh_stats, NextHopsOfDifferentEnginesAreRefusedBeforeAnythingIsSent) {
  engine &a = counting_engine(1, 1, 1);
  engine &b = counting_engine(2, 1, 1);
  std::vector<uint32_t> idx = unicasts(600, 3);
  // The second next hop has not reached engine B yet.
  rnh_t *late = nhid_lookup_idx(601);
  rts_rnh_ifstate_attach(late);
  ASSERT_NE(late->rnh_ifstate, nullptr);
  ASSERT_NE(b.p->peer_ifs_client, nullptr);
  // A bit in rts_ifs_add stands for an add that this client has not been sent yet. Engine B thus
  // lacks the next hop that engine A has, and one request cannot serve both.
  late->rnh_ifstate->rts_ifs_add = uint64_t{1} << b.p->peer_ifs_client->rts_ifcl_id;
  const uint32_t live = pfestat_stats.in_table;
  EXPECT_EQ(ask(idx, 0, 0), ENOMEM);
  EXPECT_EQ(pfestat_stats.in_table, live) << "the request went with its error";
  // Time is given for messages to arrive, so the empty lists below mean that nothing was sent, not
  // that it was still on its way.
  advance(20);
  EXPECT_TRUE(bulk_requests(a).empty()) << "nothing was sent";
  EXPECT_TRUE(bulk_requests(b).empty());
  EXPECT_TRUE(answers().empty());
  // Once it has, the request goes.
  late->rnh_ifstate->rts_ifs_add = 0;
  EXPECT_EQ(ask(idx, 0, 0), 0);
  advance(30);
  EXPECT_EQ(bulk_requests(a).size(), 1u);
  EXPECT_EQ(bulk_requests(b).size(), 1u);
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(rt_pfe_nh_stats, WhatTheRequestRefuses) {
  counting_engine(1, 1, 1);
  std::vector<uint32_t> idx = unicasts(700, 2);
  rnh_t *list = unicast(710);
  list->rnh_type = RNH_UNILIST;
  // The second row uses an index that does exist, so only its type can be the cause. In the third
  // the first next hop is valid and the failure comes from the second index, when work on the
  // request has already begun.
  const struct {
    const char *what;
    rnh_t *first;
    std::vector<uint32_t> indexes;
    int error;
  } cases[] = {
      {"no next hop", nullptr, {700}, ENOENT},
      {"a first next hop that is not unicast", list, {710}, EINVAL},
      {"an index that names no next hop", nhid_lookup_idx(700), {700, 799}, ENOENT},
  };
  for (const auto &c : cases) {
    const uint32_t live = pfestat_stats.in_table;
    EXPECT_EQ(ask_with(c.first, c.indexes), c.error) << c.what;
    EXPECT_EQ(pfestat_stats.in_table, live) << c.what << ": no request is left behind";
  }
  // Outside a routing-socket request there is no request to make.
  EXPECT_EQ(rt_pfe_nh_get_stats(so_of(w_), 1, 2, nhid_lookup_idx(700), idx.data(), 0, 0), EINVAL);
  advance(20);
  EXPECT_TRUE(answers().empty());
}

TEST_F(rt_pfe_nh_stats, TheOtherRoutingEnginesAreAskedAndTheirCloseAwaited) {
  peer_type_of(12, 0, 8);
  engine &a = counting_engine(1, 4, 40);
  engine &lcc = add_engine(12, 0, PFE_PEER_CLASS_RE);
  // Entry 284 of the receive table, type 6 subtype 38: the form in which the request is passed on
  // to a routing engine.
  lcc.p->peer_rcv_table[PFE_RCV_CODES + 41 * kNhdb + 38] = PFE_RCV_ALWAYS;
  // This engine answers nothing by itself, so the request stays open until the test sends the
  // close. It adds no counters either, and the final sums are those of the one forwarding engine.
  lcc.s.mode = tnp_peer::stats_script::never;
  ASSERT_EQ(ask(unicasts(850, 2), 0, 0), 0);
  advance(30);
  std::vector<tnp_peer::rt_msg> sent = bulk_requests(a);
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t id = static_cast<uint16_t>(sent[0]["req_id"]);
  bool relayed = false;
  for (const auto &c : lcc.s.seen) relayed |= c.type == kNhdb && c.subtype == 38;
  EXPECT_TRUE(relayed) << "the line-card chassis engine was asked";
  EXPECT_TRUE(answers().empty()) << "its close is owed";
  bytes close(8, 0);
  // The request id goes into the first two bytes in host order; the close is matched to the
  // request by it.
  memcpy(close.data(), &id, 2);
  // Queued for the current time; the advance that follows delivers it.
  outbox_.emplace_back(ms_, lcc.key, tnp_peer::ipc_packet(20, 7, close));
  advance(20);
  std::vector<struct rnhs_msg> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count2, 4u);
  EXPECT_EQ(got[0].count1, 40u);
}

TEST_F(rt_pfe_nh_stats, ADaemonsRequestThroughItsSocket) {
  struct rtb table = {};
  table.rtb_af = 2;
  rt_pfe_stats_table = &table;
  engine &a = counting_engine(1, 3, 30);
  rnh_t *nh = unicast(800);
  nh->rnh_opackets = 9;
  nh->rnh_obytes = 90;
  struct rnhs_msg r = {};
  r.hdr.version = RTS_RNHSM_VERSION;
  r.hdr.type = 21;
  r.hdr.op = RTM_OP_GET;
  r.hdr.seqno = 62;
  r.nh.idx = 800;
  // Both sources are asked for, so the kernel's own 9 packets and 90 bytes are the base for the
  // engine's 3 and 30, giving 12 and 120.
  r.req_flags = RNHS_MODE_KERNEL | RNHS_MODE_PFE;
  r.af = 2;
  r.type = RNH_UNICAST;
  struct rts_msg msg = {};
  msg.type = 21;
  msg.u.rnhs_msg = &r;
  bytes q(512);
  // The encoder returns the length it wrote, and the buffer is cut to that before it goes to the
  // socket.
  q.resize(idr_encode_rts_msg_0(&msg, q.data(), 512));
  ASSERT_EQ(put_msg(w_, q), 0);
  EXPECT_TRUE(answers().empty()) << "the engine answers later";
  advance(30);
  ASSERT_EQ(bulk_requests(a).size(), 1u);
  std::vector<struct rnhs_msg> got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.seqno, 62u);
  EXPECT_EQ(got[0].count2, 9u + 3) << "the kernel's packets and the engine's";
  EXPECT_EQ(got[0].count1, 90u + 30);
}

}  // namespace
}  // namespace tnpt
