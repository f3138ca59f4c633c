// Shared uplinks: the device record from its set-up item, a non-owner's
// per-second output counts, and the unit state and receive tokens of
// frame-relay units on a shared device.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/rts_idl.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "net/if_fr.h"
#include "net/if_pic.h"
#include "net/if_sul.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_ut.h"
#include "net/if_var_req.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "net/if_pointchange.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/time.h"

namespace {

// A message carrying the given items.
struct message {
  std::vector<rts_msg_info> items;
  // The header needs an array of pointers, so this one is kept beside the items that the pointers
  // refer to.
  std::vector<rts_msg_info *> ptrs;
  rts_hdr hdr{};
  // The pointers are gathered anew on each call, because adding an item can move the vector's
  // storage. Take the header after the last push_back, and keep the message alive and unchanged
  // while the header is in use. With no items, info_count is 0.
  const rts_hdr *get() {
    ptrs.clear();
    for (auto &i : items) ptrs.push_back(&i);
    hdr.info = ptrs.data();
    hdr.info_count = static_cast<uint32_t>(ptrs.size());
    return &hdr;
  }
};

// The type number tells the reader which union member is filled, so 237 has to go with
// if_pfe_sul_info. Value-initialisation leaves the other fields zero.
rts_msg_info sul_info(uint8_t owner, uint16_t value) {
  rts_msg_info it{};
  it.type = 237;
  it.u.if_pfe_sul_info.owner = owner;
  it.u.if_pfe_sul_info.sul_f2 = value;
  return it;
}

// A plain substring search over the log gathered so far, so a line left by an earlier step can
// match. Clear the log first where the test expects a text to be absent.
bool logged(const std::string &text) {
  for (const auto &l : kmem::log())
    if (l.second.find(text) != std::string::npos) return true;
  return false;
}

class sul_device : public ::testing::Test {
 protected:
  void SetUp() override { ifd_ = h_.device("so-1/0/0", 11); }
  // This also runs after a test that has already freed the record, so sul_ifd_free has to accept a
  // device whose ifd_sul is null.
  void TearDown() override { sul_ifd_free(ifd_); }
  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr;
};

TEST_F(sul_device, TheSetUpItemMakesTheRecordAndANonOwnerCountsItsOutput) {
  message none;
  EXPECT_EQ(sul_ifd_info_setup(ifd_, none.get()), 0);
  EXPECT_EQ(ifd_->ifd_sul, nullptr) << "no item, no record";

  struct row {
    uint8_t owner;
    bool is_owner;
  };
  // All rows set up the same device without freeing it, so a repeated item has to replace the
  // earlier role: owner, then non-owner, then owner again. The 7 shows that a non-zero value other
  // than 1 also means owner.
  for (const row r : {row{1, true}, row{0, false}, row{7, true}}) {
    message m;
    m.items.push_back(sul_info(r.owner, 0x1234));
    ASSERT_EQ(sul_ifd_info_setup(ifd_, m.get()), 0);
    const auto *rec = static_cast<const sul_ifd_rec *>(ifd_->ifd_sul);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sr_value, 0x1234);
    EXPECT_EQ(sul_is_ifd_owner(ifd_), r.is_owner) << int(r.owner);
    ifl_t unit{};
    unit.ifl_dev = ifd_;
    // The unit predicate is the reverse of the device's: it holds for a unit whose device has a
    // record but is not the owner.
    EXPECT_EQ(sul_is_ifl_owner(&unit), !r.is_owner) << "a unit of a device that does not own the uplink";
    if (!r.is_owner) EXPECT_NE(rec->sr_stats, nullptr) << "a non-owner has its counters";
  }
  ifl_t unit{};
  // With no record both predicates are false, so a false sul_is_ifd_owner alone does not mean that
  // the uplink is shared and owned elsewhere.
  unit.ifl_dev = h_.device("so-1/0/1", 12);
  EXPECT_FALSE(sul_is_ifd_owner(unit.ifl_dev));
  EXPECT_FALSE(sul_is_ifl_owner(&unit)) << "a device without a shared uplink";

  // Of the nine pairs tried, only type 3 with subtype 5 is accepted. Either number alone is not
  // enough.
  for (uint32_t type : {1u, 3u, 4u})
    for (uint32_t sub : {1u, 5u, 6u}) EXPECT_EQ(sul_non_ifd_owner_msg_bcast(type, sub), type == 3 && sub == 5);
}

TEST_F(sul_device, OutputCountsMoveToThePreviousSecondOnlyFromTheSecondBefore) {
  message m;
  m.items.push_back(sul_info(0, 0));
  ASSERT_EQ(sul_ifd_info_setup(ifd_, m.get()), 0);
  const auto *rec = static_cast<const sul_ifd_rec *>(ifd_->ifd_sul);
  const sul_stats *s = rec->sr_stats;
  // The clock is a global that other tests share. Only EXPECT checks stand between here and the
  // restore, so a failed check cannot leave the test early with the clock still altered.
  const time_t saved = time_second;
  time_second = 1000;
  // Both calls fall in second 1000 and add up: 100 + 50 = 150 bytes and 1 + 2 = 3 packets.
  sul_incr_local_output_stats(ifd_, 100, 1);
  sul_incr_local_output_stats(ifd_, 50, 2);
  EXPECT_EQ(s->st_cur_bytes, 150u);
  EXPECT_EQ(s->st_cur_packets, 3u);
  // One second on, the first output moves 150 bytes and 3 packets to the previous second, and the
  // current counts start again from this call alone.
  time_second = 1001;
  sul_incr_local_output_stats(ifd_, 10, 1);
  EXPECT_EQ(s->st_prev_bytes, 150u) << "consecutive seconds";
  EXPECT_EQ(s->st_prev_packets, 3u);
  EXPECT_EQ(s->st_cur_bytes, 10u);
  EXPECT_EQ(s->st_cur_packets, 1u);
  // The last counted second is 1001, which is not the one just before 1003. Its 10 bytes are
  // therefore dropped from the per-second view, and the previous second reads 0.
  time_second = 1003;
  sul_incr_local_output_stats(ifd_, 7, 1);
  EXPECT_EQ(s->st_prev_bytes, 0u) << "a gap of two seconds";
  EXPECT_EQ(s->st_prev_packets, 0u);
  EXPECT_EQ(s->st_cur_bytes, 7u);
  // The totals run on across the gaps: 100 + 50 + 10 + 7 = 167 bytes and 1 + 2 + 1 + 1 = 5
  // packets.
  EXPECT_EQ(s->st_bytes, 167u);
  EXPECT_EQ(s->st_packets, 5u);
  time_second = saved;

  // An owner keeps no counters.
  message o;
  o.items.push_back(sul_info(1, 0));
  ifd_t *owner = h_.device("so-1/0/2", 13);
  ASSERT_EQ(sul_ifd_info_setup(owner, o.get()), 0);
  sul_incr_local_output_stats(owner, 10, 1);
  EXPECT_EQ(static_cast<const sul_ifd_rec *>(owner->ifd_sul)->sr_stats, nullptr);
  // TearDown frees only the fixture's own device, so this second record is released here.
  sul_ifd_free(owner);
  EXPECT_EQ(owner->ifd_sul, nullptr);
}

TEST_F(sul_device, FrameRelayOutputOfANonOwnerReachesItsCounters) {
  uint8_t stats[IFD_STATS_SIZE] = {};
  ifl_t unit{};
  unit.ifl_dev = ifd_;
  unit.ifl_stats = stats;
  unit.ifl_link_type = 35;  // no circuit to count
  iff_t fam{};
  fam.iff_ifl = &unit;
  // The first call comes before any set-up item. It has to count on the unit and must not create a
  // shared-uplink record.
  fr_incr_local_output_stats(&fam, ifd_, 0, 100, 2);
  EXPECT_EQ(ifd_->ifd_sul, nullptr) << "no shared uplink, nothing to tell";
  for (uint8_t owner : {0, 1}) {
    message m;
    m.items.push_back(sul_info(owner, 0));
    ASSERT_EQ(sul_ifd_info_setup(ifd_, m.get()), 0);
    fr_incr_local_output_stats(&fam, ifd_, 0, 100, 2);
    const sul_stats *s = static_cast<const sul_ifd_rec *>(ifd_->ifd_sul)->sr_stats;
    if (owner == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->st_bytes, 100u);
      EXPECT_EQ(s->st_packets, 2u);
    } else {
      EXPECT_EQ(s, nullptr) << "an owner keeps no counters";
    }
    // Freeing the record in each pass makes the next one start from nothing, so the non-owner
    // reads 100 bytes and not a sum over earlier calls.
    sul_ifd_free(ifd_);
  }
  uint64_t obytes;
  memcpy(&obytes, stats + IFSTAT_OBYTES, 8);
  // Each call sends 100 bytes in 2 frames, so the unit counts 100 + 2 * 3 = 106, and the three
  // calls make 318. The shared-uplink counters hold the bare 100, without framing.
  EXPECT_EQ(obytes, 3 * 106u) << "the unit counts three octets of framing per frame each time";
}

// Frame-relay units on a shared device.
class sul_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture object for each test, so the flag is a function static: the
    // tables are set up by this fixture's first test and kept for its later ones.
    static bool tables;
    if (!tables) {
      tables = true;
      if_nh_tables_init(nhid_reserved_size(10), 192);
    }
    // The registry and the device methods are checked apart, since either may already exist from
    // another test in the process. The registry comes first because the methods are looked up in
    // it.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    kmem::log().clear();
    // The units made below show this number as ss_slot: 3 as set here, or 4 after the owner test
    // changes it.
    pic_.pic_num = 3;
    peer_dev_ = h_.device("so-2/3/0", 21);
    peer_dev_->ifd_pic = &pic_;
    peer_ = h_.unit(peer_dev_, 5, 210);
    ifd_ = h_.device("so-0/0/1", 7);
    ifd_->ifd_mtu = 1500;
    ifd_->ifd_media.ifd_link = IFML_FRAMERELAY;
    ifd_->ifd_pic = &pic_;
  }
  // Asking for the first unit again after each deletion avoids stepping from a unit that is gone.
  // ASSERT leaves the function when a deletion fails, where EXPECT would loop on the same unit
  // forever. The units go before the device record they depend on.
  void TearDown() override {
    while (ifl_t *l = ifl_findnext(ifd_, nullptr)) ASSERT_EQ(fr_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
    sul_ifd_free(ifd_);
    // The capability is global. Left at 1, it would make later tests run as a backup.
    qrv_cap_p->replica = 0;
  }
  // Call this before adding units, because the add decides token, peer and status flags from the
  // device's role.
  void shared(uint8_t owner) {
    message m;
    m.items.push_back(sul_info(owner, 0));
    ASSERT_EQ(sul_ifd_info_setup(ifd_, m.get()), 0);
  }
  // Adds point-to-point unit `sub` without a DLCI, with the given items.
  int add(uint32_t sub, message &m, ifl_t **out) {
    iflconfig_req r{};
    r.ilr_subunit = sub;
    r.ilr_index = 100 + sub;
    r.ilr_status = FR_IFL_NODLCI;
    // The request only borrows the header, which lives inside the message, so the message has to
    // outlast the call. The encapsulation record and the request itself are locals for the same
    // short time.
    r.ilr_msg = reinterpret_cast<struct ifl_msg *>(const_cast<rts_hdr *>(m.get()));
    ifl_encap_rec e{};
    r.ilr_encap = &e;
    return fr_iflconfig(ifd_, nullptr, IFOP_ADD, &r, out);
  }
  // The two lengths differ in kind: the peer's counts the closing NUL, so "so-2/3/0" gives 9,
  // while the owner's does not, so "re0" gives 3. The item borrows both strings, which must
  // outlive its use. A null peer name gives length 0.
  static rts_msg_info params(const char *peer, uint32_t unit, std::string *owner) {
    rts_msg_info it{};
    it.type = 238;
    it.u.if_pfe_sul_params.peer_name = reinterpret_cast<uint8_t *>(const_cast<char *>(peer));
    it.u.if_pfe_sul_params.peer_name_len = peer != nullptr ? static_cast<uint32_t>(strlen(peer) + 1) : 0;
    it.u.if_pfe_sul_params.peer_unit = unit;
    if (owner != nullptr) {
      it.u.if_pfe_sul_params.owner_name = reinterpret_cast<uint8_t *>(owner->data());
      it.u.if_pfe_sul_params.owner_name_len = static_cast<uint32_t>(owner->size());
    }
    return it;
  }
  iftest::hierarchy h_;
  struct pic pic_{};
  ifd_t *ifd_ = nullptr, *peer_dev_ = nullptr;
  ifl_t *peer_ = nullptr;
};

TEST_F(sul_unit, ANonOwnerTakesItsTokenOnThePeersSlotAndFailsWithoutAPeer) {
  shared(0);
  std::string owner = "re0";
  message m;
  m.items.push_back(params("so-2/3/0", 5, &owner));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, m, &l), 0);
  const sul_ifl_state *st = l->ifl_sul;
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ss_peer, peer_);
  EXPECT_EQ(st->ss_peer_index, peer_->ifl_index);
  ASSERT_TRUE(st->ss_rx_allocated);
  ASSERT_NE(st->ss_rx_token, nullptr);
  EXPECT_NE(st->ss_rx_token->rnh_index, 0u) << "a fresh index";
  EXPECT_EQ(st->ss_slot, 3u) << "the peer's slot";
  EXPECT_EQ(st->ss_rx_flag, 1u);
  EXPECT_EQ(std::string(st->ss_owner, st->ss_owner_len), "re0");
  EXPECT_TRUE(l->ifl_status & 0x02) << "a master's unit on a device it does not own";
  // A change cannot take the flags the owner's state decides.
  {
    iflconfig_req c{};
    c.ilr_subunit = 1;
    c.ilr_index = l->ifl_index;
    c.ilr_status = FR_IFL_NODLCI;
    // The change carries neither a message nor an encapsulation record, so the flag can only
    // survive if the change path keeps it from the unit.
    ASSERT_EQ(fr_iflconfig(ifd_, l, IFOP_CHANGE, &c, nullptr), 0);
    EXPECT_TRUE(l->ifl_status & 0x02) << "kept by the non-owner";
  }
  EXPECT_EQ(sul_tunnel_token_ifl(l), peer_);
  // Freeing drops the token and its allocated flag together but keeps the unit's state, which is
  // why st can still be read. Without a token the lookup no longer names the peer.
  sul_rx_tunnel_token_free(l);
  EXPECT_FALSE(st->ss_rx_allocated);
  EXPECT_EQ(st->ss_rx_token, nullptr);
  EXPECT_EQ(sul_tunnel_token_ifl(l), nullptr);

  message missing;
  missing.items.push_back(params("so-9/9/9", 1, nullptr));
  ifl_t *none = nullptr;
  // ENODEV is the 19 in the second log line. The first line gives the cause and the second the
  // set-up that failed for it, and the half-made unit is taken away again.
  EXPECT_EQ(add(2, missing, &none), ENODEV);
  EXPECT_TRUE(logged("so-0/0/1.2 can't allocate rx tunnel token (peer interface not found)"));
  EXPECT_TRUE(logged("so-0/0/1.2 failed to initialized shared uplink component (19)"));
  EXPECT_EQ(ifl_find(ifd_, 2), nullptr) << "nothing left";
}

TEST_F(sul_unit, TheFirstPartnerIsThePeerRecordedAtSetUpWhileItLasts) {
  shared(0);
  if_pfe_ifd_context ctx{};
  ctx.opts.trace_flags = IF_PFE_TRACE_DEBUG;
  // The context is a local, so it is attached only around the add and detached again before
  // TearDown deletes the units.
  ifd_->ifd_pfe = &ctx;
  std::string owner = "re0";
  message m;
  m.items.push_back(params("so-2/3/0", 5, &owner));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, m, &l), 0);
  ifd_->ifd_pfe = nullptr;
  EXPECT_EQ(sul_ifl_first_partner(l), peer_);
  EXPECT_TRUE(logged("sul_ifl_init: so-0/0/1.1 param peer intf so-2/3/0.5, peer ifl 0x"));
  EXPECT_TRUE(logged("sul_ifl_init: so-0/0/1.1, peer intf=so-2/3/0.5, owner=re0"));

  // Cleared so that the later check for absent debug lines sees only what the second add writes.
  kmem::log().clear();
  ifl_t *quiet = nullptr;
  ASSERT_EQ(add(2, m, &quiet), 0);
  EXPECT_EQ(sul_ifl_first_partner(quiet), peer_);
  EXPECT_FALSE(logged("sul_ifl_init")) << "the debug lines follow the device's debug option";
  EXPECT_EQ(sul_ifl_first_partner(nullptr), nullptr);

  // The peer unit goes: its index leaves the unit table.
  const uint32_t index = peer_->ifl_index;
  // The peer object still exists and the unit still records it, but its index no longer resolves.
  // The null result shows that the partner is checked against the table and not taken from the
  // stored pointer alone.
  itable32_remove(iftable[0], &index);
  EXPECT_EQ(sul_ifl_first_partner(l), nullptr);
}

TEST_F(sul_unit, AnOwnerTakesOneTokenOnItsOwnSlot) {
  shared(1);
  // Set before the add, because the slot is recorded when the token is made.
  pic_.pic_num = 4;
  message m;
  m.items.push_back(params("so-2/3/0", 5, nullptr));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, m, &l), 0);
  const sul_ifl_state *st = l->ifl_sul;
  ASSERT_NE(st, nullptr);
  ASSERT_NE(st->ss_rx_token, nullptr);
  EXPECT_EQ(st->ss_slot, 4u);
  EXPECT_TRUE(l->ifl_status & 0x08) << "a master's unit on a device it owns";
  // A second allocation keeps the token made first (no next hop is lost:
  // the leak checker would see it).
  const rnh_t *first = st->ss_rx_token;
  iflconfig_req r{};
  EXPECT_EQ(sul_rx_tunnel_token_alloc(l, &r), 0);
  EXPECT_EQ(st->ss_rx_token, first);

  message nopeer;
  nopeer.items.push_back(params(nullptr, 0, nullptr));
  // The item is present but names no peer. A non-owner whose peer cannot be found fails with
  // ENODEV, while an owner still gets its token.
  ASSERT_EQ(add(2, nopeer, &l), 0) << "an owner needs no peer for its token";
  EXPECT_NE(l->ifl_sul->ss_rx_token, nullptr);
}

// What the device sent, as bytes.
std::vector<std::vector<uint8_t>> sent_frames;
// The hook has to be a plain function, so the frames go to a namespace-scope vector. m_copydata
// gathers the bytes even when the packet spans several buffers. The hook owns the packet it is
// given and frees it after copying.
int capture_output(ifd_t *, struct mbuf *m) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  sent_frames.push_back(b);
  m_freem(m);
  return 0;
}

TEST_F(sul_unit, AnOwnersNewDlciIsToldToItsLmiPeer) {
  shared(1);
  ifd_->ifd_ops.output = capture_output;
  ASSERT_EQ(fr_enable_ka_for_ifd(ifd_), 0);
  fr_ka_config(ifd_, nullptr, nullptr);
  fr_reset_ifd_state(ifd_);
  // Starting keepalives may send frames of its own. Dropping them here makes the count below that
  // of the add alone.
  sent_frames.clear();
  message m;
  m.items.push_back(params(nullptr, 0, nullptr));
  // A point-to-point unit on DLCI 100 (two octets).
  uint8_t sdl[16] = {16, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, (100 >> 4) << 2, ((100 & 0xf) << 4) | 1};
  iflconfig_req r{};
  r.ilr_subunit = 1;
  r.ilr_index = 101;
  r.ilr_status = FR_IFL_P2P;
  // DLCI 100 is split over two octets: 100 >> 4 = 6, shifted left by 2, gives 0x18; the low four
  // bits, 4, shifted left by 4 and joined with the end bit, give 0x41.
  r.ilr_addr = reinterpret_cast<struct sockaddr *>(sdl);
  r.ilr_msg = reinterpret_cast<struct ifl_msg *>(const_cast<rts_hdr *>(m.get()));
  ifl_encap_rec e{};
  r.ilr_encap = &e;
  ifl_t *l = nullptr;
  ASSERT_EQ(fr_iflconfig(ifd_, nullptr, IFOP_ADD, &r, &l), 0);
  ASSERT_EQ(sent_frames.size(), 1u) << "one single-PVC status";
  const std::vector<uint8_t> &f = sent_frames[0];
  ASSERT_GE(f.size(), 5u);
  // The status frame packs DLCI 100 differently from the address: 100 >> 4 = 6 gives 0x06, and the
  // low four bits, 4, shifted left by 3 and joined with 0x80, give 0xa0. In the last octet 0x02 is
  // the active bit beside the end bit 0x80.
  EXPECT_EQ(f[f.size() - 3], 0x06);
  EXPECT_EQ(f[f.size() - 2], 0xa0);
  EXPECT_EQ(f.back(), 0x82) << "active: the unit is not disabled";
  ifd_->ifd_ops.output = nullptr;
  fr_disable_ka_for_ifd(ifd_);
}

TEST_F(sul_unit, RequestsAreRefusedAndLeaveNothingBehind) {
  shared(0);
  struct row {
    const char *what;
    bool params;
    size_t owner_len;
    int err;
  };
  for (const row r : {row{"no peer item", false, 0, ENOENT}, row{"owner name of 61 bytes", true, 61, EINVAL}}) {
    kmem::log().clear();
    // Declared ahead of the message, so the bytes the item points to are still there when the add
    // reads them.
    std::string owner(r.owner_len, 'o');
    message m;
    if (r.params) m.items.push_back(params("so-2/3/0", 5, &owner));
    ifl_t *l = nullptr;
    EXPECT_EQ(add(1, m, &l), r.err) << r.what;
    EXPECT_EQ(ifl_find(ifd_, 1), nullptr) << r.what;
  }
  std::string sixty(60, 'o');
  message m;
  m.items.push_back(params("so-2/3/0", 5, &sixty));
  ifl_t *l = nullptr;
  ASSERT_EQ(add(1, m, &l), 0) << "sixty bytes fill the area";
  // A name of 60 bytes leaves no room for a closing NUL, so readers of ss_owner have to go by
  // ss_owner_len.
  EXPECT_EQ(l->ifl_sul->ss_owner_len, 60u);
}

TEST_F(sul_unit, ABackupTakesTheReplicatedTokenAndTheDriverDeletesItsOwn) {
  shared(0);
  qrv_cap_p->replica = 1;
  message m;
  m.items.push_back(params("so-2/3/0", 5, nullptr));
  ifl_t *l = nullptr;
  // The same unit number is added again below and succeeds, so this refusal must leave no unit
  // behind.
  EXPECT_EQ(add(1, m, &l), ENOENT) << "no replicated token";
  rts_msg_info tok{};
  tok.type = 239;
  tok.u.if_pfe_sul_tunnel_token.rx_token32 = 777;
  tok.u.if_pfe_sul_tunnel_token.rx_token16 = 9;
  tok.u.if_pfe_sul_tunnel_token.rx_flag = 2;
  m.items.push_back(tok);
  ASSERT_EQ(add(1, m, &l), 0);
  // Switched back once the unit exists, so that the steps below and the deletion in TearDown run
  // as on a master.
  qrv_cap_p->replica = 0;
  ASSERT_NE(l->ifl_sul->ss_rx_token, nullptr);
  EXPECT_EQ(l->ifl_sul->ss_rx_token->rnh_index, 777u);
  // The slot comes from the item's rx_token16, not from the pic number 3 that a locally made token
  // would show.
  EXPECT_EQ(l->ifl_sul->ss_slot, 9u);
  EXPECT_EQ(l->ifl_sul->ss_rx_flag, 2u);
  EXPECT_FALSE(l->ifl_status & 0x0a) << "a backup takes the flags it is given";

  static std::vector<ifl_t *> deleted;
  deleted.clear();
  // A lambda without captures can stand in a table of function pointers, but it reaches only
  // static data, which is why the list of deleted units is static.
  static const if_pfe_sul_apis apis = {nullptr, [](ifl_t *u) { deleted.push_back(u); return 0; }, nullptr,
                                       nullptr, nullptr, nullptr};
  const if_pfe_sul_apis *saved = if_pfe_drv_sul_get_apis();
  (void)if_pfe_drv_sul_set_apis(&apis);
  sul_send_tunnel_token_delete(l);
  EXPECT_TRUE(deleted.empty()) << "the driver holds no token";
  // The test sets the mark by hand, as nothing here has given the driver a token. Only with it set
  // does the delete reach the driver's callback.
  l->ifl_sul->ss_token_valid = 1;
  sul_send_tunnel_token_delete(l);
  EXPECT_EQ(deleted, std::vector<ifl_t *>{l});
  (void)if_pfe_drv_sul_set_apis(saved);
}

// Uplink tunnel units on a ut device, going out through a shared-uplink
// unit of another device.
std::vector<std::pair<ifl_t *, int>> driver_calls;

class sul_ut : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool tables;
    if (!tables) {
      tables = true;
      if_nh_tables_init(nhid_reserved_size(10), 192);
    }
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    kmem::log().clear();
    driver_calls.clear();
    pic_.pic_slot = 1;
    uplink_dev_ = h_.device("so-1/0/0", 31);
    uplink_ = h_.unit(uplink_dev_, 4, 310);
    ifd_ = h_.device("ut-1/2/0", 32);
    ifd_->ifd_pic = &pic_;
    ifd_->ifd_porttype = 13;
    ifd_->ifd_media.ifm_class = UT_MEDIA_CLASS;
    // The device speed, which a new unit takes over as its ifl_speed.
    ifd_->ifd_media.ifm_words[0] = 45000;
    // Units draw their two cookies from this store, so it is made before the first add and
    // released in TearDown only after the last unit is gone.
    ASSERT_EQ(if_tunnel_cookie_init(ifd_), 0);
    saved_ = if_pfe_drv_sul_get_apis();
    (void)if_pfe_drv_sul_set_apis(&apis_);
  }
  void TearDown() override {
    while (ifl_t *l = ifl_findnext(ifd_, nullptr)) ASSERT_EQ(ut_iflconfig(ifd_, l, IFOP_DELETE, nullptr, nullptr), 0);
    if_tunnel_cookie_release(ifd_);
    (void)if_pfe_drv_sul_set_apis(saved_);
    qrv_cap_p->replica = 0;
  }
  static rts_msg_info peer(const char *name, uint32_t unit) {
    rts_msg_info it{};
    it.type = 238;
    it.u.if_pfe_sul_params.peer_name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
    it.u.if_pfe_sul_params.peer_name_len = static_cast<uint32_t>(strlen(name) + 1);
    it.u.if_pfe_sul_params.peer_unit = unit;
    return it;
  }
  static rts_msg_info status(uint16_t flags) {
    rts_msg_info it{};
    it.type = 242;
    it.u.if_ut_ifl_token_status.status = flags;
    return it;
  }
  // A null unit means add, otherwise change. A change hands back the unit's present status, so
  // what moves afterwards comes from the message's items. Number and index are fixed, which allows
  // one unit per test.
  int request(ifl_t *l, message &m, ifl_t **out, bool encap = true) {
    iflconfig_req r{};
    r.ilr_subunit = 0;
    r.ilr_index = 700;
    r.ilr_status = l != nullptr ? l->ifl_status : 0;
    r.ilr_msg = reinterpret_cast<struct ifl_msg *>(const_cast<rts_hdr *>(m.get()));
    ifl_encap_rec e{};
    e.ier_encap = 11;
    r.ilr_encap = encap ? &e : nullptr;
    return ut_iflconfig(ifd_, l, l != nullptr ? IFOP_CHANGE : IFOP_ADD, &r, out);
  }
  static const if_pfe_sul_apis apis_;
  iftest::hierarchy h_;
  struct pic pic_{};
  ifd_t *ifd_ = nullptr, *uplink_dev_ = nullptr;
  ifl_t *uplink_ = nullptr;
  const if_pfe_sul_apis *saved_ = nullptr;
};
// Only the last entry is filled. It notes the uplink unit and the direction it is told: 1 for up
// and 2 for down in the tests below.
const if_pfe_sul_apis sul_ut::apis_ = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    [](void *peer, int updown) { driver_calls.emplace_back(static_cast<ifl_t *>(peer), updown); }};

TEST_F(sul_ut, AUnitIsALinkDownTunnelWithItsCookieRewrite) {
  message m;
  m.items.push_back(peer("so-1/0/0", 4));
  ifl_t *l = nullptr;
  // The refusals come before the good add, which uses the same unit number and would fail if one
  // of them had left a unit behind.
  EXPECT_EQ(request(nullptr, m, &l, false), EINVAL) << "no encapsulation record";
  EXPECT_EQ(ut_iflconfig(ifd_, nullptr, IFOP_ADD, nullptr, &l), EINVAL);
  EXPECT_EQ(ut_iflconfig(ifd_, nullptr, 9, nullptr, &l), EOPNOTSUPP);
  ASSERT_EQ(request(nullptr, m, &l), 0);
  EXPECT_EQ(l->ifl_link_type, UT_LINK_TYPE);
  EXPECT_EQ(l->ifl_encap, 11);
  EXPECT_EQ(l->ifl_status & 0x18u, 0x18u) << "point to point and link down";
  EXPECT_TRUE(l->ifl_status & 0x4000) << "made on a master";
  EXPECT_EQ(l->ifl_attr_e, 5u);
  EXPECT_EQ(l->ifl_speed, 45000u) << "the device's";
  uint32_t sub = 0;
  EXPECT_STREQ(ut_peer_name(l, &sub), "so-1/0/0");
  EXPECT_EQ(sub, 4u);
  const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->tun_encaps_cookie, t->tun_decaps_cookie) << "two cookies";
  uint8_t len = 0;
  const uint8_t *rw = ut_getrewrite(l, &len);
  ASSERT_EQ(len, UT_REWRITE_LEN);
  // The rewrite is the encapsulation cookie, high byte first, then 0x80 and 0x00. A cookie of
  // 0x0102 would give 01 02 80 00.
  EXPECT_EQ(std::vector<uint8_t>(rw, rw + len),
            (std::vector<uint8_t>{static_cast<uint8_t>(t->tun_encaps_cookie >> 8),
                                  static_cast<uint8_t>(t->tun_encaps_cookie), 0x80, 0x00}));
  ifd_->ifd_media.ifm_class = 3;
  EXPECT_EQ(ut_getrewrite(l, &len), nullptr);
  // The length still held 4 from the call above, so the refusal has to write 0 and not merely
  // return null.
  EXPECT_EQ(len, 0u) << "only on a ut device";
  ifd_->ifd_media.ifm_class = UT_MEDIA_CLASS;
  for (int code : {9, 10, 11, 12, 13}) EXPECT_EQ(ut_ifl_encaps_to_ucode_encaps(code), code >= 10 && code <= 12);
}

TEST_F(sul_ut, TokenStatusTakesTheUnitUpAndDownAndTellsTheDriver) {
  message m;
  m.items.push_back(peer("so-1/0/0", 4));
  ifl_t *l = nullptr;
  ASSERT_EQ(request(nullptr, m, &l), 0);
  struct row {
    const char *what;
    uint16_t flags;
    uint32_t ifd_status;  // the device's down bits
    int err;
    bool down_after;
    std::vector<int> calls;
    const char *log;
  };
  // The rows run in order on one unit, each starting from what the last one left. That is why
  // "valid again" calls nobody: the unit is already up. On a disabled device valid tokens leave
  // the unit down, and the driver is still told 2.
  const row rows[] = {
      {"valid tokens on a disabled device", 0, 0x2, 0, true, {2}, "not clearing LINKDOWN since ifd is disabled"},
      {"valid tokens", 0, 0, 0, false, {1}, "found uplink ifl so-1/0/0.4 for ut-1/2/0.0"},
      {"valid again", 0, 0, 0, false, {}, nullptr},
      {"tokens withdrawn", 0x8, 0, 0, true, {2}, nullptr},
      {"an unknown flag", 0x4, 0, EINVAL, true, {}, "ut_ifl_uplink_update: unexpected flags 4"},
  };
  for (const row &r : rows) {
    driver_calls.clear();
    kmem::log().clear();
    ifd_->ifd_status = r.ifd_status;
    ifd_->ifd_flags = IFDF_RUNNING;  // a running device is no disabled one
    message s;
    s.items.push_back(status(r.flags));
    ifl_t *out = nullptr;
    EXPECT_EQ(request(l, s, &out), r.err) << r.what;
    EXPECT_EQ((l->ifl_status & 0x8) != 0, r.down_after) << r.what;
    std::vector<int> calls;
    for (const auto &c : driver_calls) {
      // The driver is handed the uplink unit on the other device, not the tunnel unit whose tokens
      // changed.
      EXPECT_EQ(c.first, uplink_) << r.what;
      calls.push_back(c.second);
    }
    EXPECT_EQ(calls, r.calls) << r.what;
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log)) << r.what;
  }
  ifd_->ifd_flags = 0;
  ifd_->ifd_status = 0;

  // A device change: enabled with tokens not valid keeps the unit down.
  driver_calls.clear();
  // The last accepted status withdrew the tokens, so enabling the device is not enough: the unit
  // stays down and the driver hears nothing.
  ut_ifd_uplink_update(0, l);
  EXPECT_TRUE(l->ifl_status & 0x8);
  EXPECT_TRUE(driver_calls.empty());
  uint32_t change = 0;
  // Valid tokens are put back first, so that the device going down below has something to take
  // down. The change word reports what moved.
  ASSERT_EQ(ut_ifl_uplink_update(l, 0, &change), 0);
  EXPECT_EQ(change, 0x1u);
  driver_calls.clear();
  kmem::log().clear();
  ut_ifd_uplink_update(0x2, l);
  EXPECT_EQ(driver_calls, (std::vector<std::pair<ifl_t *, int>>{{uplink_, 2}}));
  EXPECT_TRUE(logged("ut_ifd_uplink_update: issuing callback for IFF_DOWN"));

  // Without the driver table nothing moves.
  (void)if_pfe_drv_sul_set_apis(nullptr);
  kmem::log().clear();
  change = 0;
  // The missing table is noticed before any work is done, so the caller's change word keeps its 0.
  EXPECT_EQ(ut_ifl_uplink_update(l, 0x8, &change), EINVAL);
  EXPECT_TRUE(logged("could not locate the sul_drv_apis"));
  EXPECT_EQ(change, 0u);
}

TEST_F(sul_ut, TheInformationReplyCarriesTokenStatusPeerAndCookies) {
  message m;
  m.items.push_back(peer("so-1/0/0", 4));
  ifl_t *l = nullptr;
  ASSERT_EQ(request(nullptr, m, &l), 0);
  EXPECT_EQ(ut_iflinfo(IFOP_ADD, l, nullptr), 0);
  for (uint8_t kind : {0, 255, 1}) {
    // The length starts at 7 so that the 0 expected below must have been written by the call.
    ifd_devinfo_buf b{nullptr, 7, kind};
    EXPECT_EQ(ut_iflinfo(IFOP_ADD, l, &b), 0);
    EXPECT_EQ(b.idb_kind, IFINFO_TLVS);
    EXPECT_EQ(b.idb_len, 0u) << "no items";
  }
  ifd_devinfo_buf odd{nullptr, 0, 2};
  EXPECT_EQ(ut_iflinfo(IFOP_ADD, l, &odd), EOPNOTSUPP);
  // Appending needs a message to append to, so a null list is an error here, though the kinds
  // above accept one.
  ifd_devinfo_buf nolist{nullptr, 0, IFINFO_APPEND};
  EXPECT_EQ(ut_iflinfo(IFOP_ADD, l, &nolist), EINVAL);

  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  ifd_devinfo_buf append{&list, 0, IFINFO_APPEND};
  ASSERT_EQ(ut_iflinfo(IFOP_ADD, l, &append), 0);
  // The list is passed by address and may have a new head after the append, so the header is
  // fetched again before it is read.
  hdr = mtod(list, struct rts_hdr *);
  ASSERT_EQ(hdr->info_count, 3u);
  EXPECT_EQ(hdr->info[0]->type, 242u);
  EXPECT_EQ(hdr->info[0]->u.if_ut_ifl_token_status.status, 0x8) << "link down";
  EXPECT_EQ(hdr->info[1]->type, 238u);
  EXPECT_STREQ(reinterpret_cast<const char *>(hdr->info[1]->u.if_pfe_sul_params.peer_name), "so-1/0/0");
  // The reply counts the name without its closing NUL, 8 for "so-1/0/0", where the request that
  // made the unit counted 9.
  EXPECT_EQ(hdr->info[1]->u.if_pfe_sul_params.peer_name_len, 8u);
  EXPECT_EQ(hdr->info[1]->u.if_pfe_sul_params.peer_unit, 4u);
  EXPECT_EQ(hdr->info[2]->type & IFINFO_TYPE_MASK, static_cast<uint32_t>(IF_IDX_INFO_TYPE)) << "the cookies";
  rtsm_mbuf_free(list);
}

TEST_F(sul_ut, AMasterWithoutItsUplinkCannotClearLinkDown) {
  message m;
  m.items.push_back(peer("so-7/7/7", 1));
  ifl_t *l = nullptr;
  // The add succeeds although no such uplink exists. The uplink is needed only when valid tokens
  // would bring the unit up, and there the failure leaves the link-down bit set.
  ASSERT_EQ(request(nullptr, m, &l), 0);
  message s;
  s.items.push_back(status(0));
  ifl_t *out = nullptr;
  EXPECT_EQ(request(l, s, &out), EINVAL);
  EXPECT_TRUE(logged("could not find uplink ifl for so-7/7/7.1"));
  EXPECT_TRUE(l->ifl_status & 0x8);
}

}  // namespace
