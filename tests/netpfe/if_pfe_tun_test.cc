// Tunnel devices on tunnel PICs: the descriptor check before the tunnel
// layer creates a device, the spare context and the context of a completed
// add, the tunnel-information reply and the device statistics, unit
// configuration, the per-peer channel of tunnel units towards engines on
// listener slots below and above 31, the unit address and the rewrite
// header of output packets.
//
// The engines are the test peer: peer records whose messages this file
// reads off the connection.

#include <gtest/gtest.h>

#include <deque>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "peer/line_stats.h"
#include "peer/tun_tdm_stats.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "ipsec_family_fixture.h"
#include "netkey/ipsec_if.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tun.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace tnpt {
namespace {

uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
struct sub {
  uint16_t type, subtype;
  bytes body;
};
std::vector<sub> subs_in(const bytes &packet) {
  std::vector<sub> out;
  for (size_t off = 8; off + 8 <= packet.size();) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))});
    off += 8 + len;
  }
  return out;
}

constexpr uint8_t kFpc = 1;

class if_pfe_tun : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    pfestat_init(nullptr);
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    slots_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 8;
    h_ = std::make_unique<iftest::hierarchy>();
    for (uint32_t &c : if_pfe_tun_errors) c = 0;
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    for (ifl_t *l : units_) {
      (void)if_pfe_tun_iflconfig(l, IFOP_DELETE, nullptr);
      if (l->ifl_ifstate != nullptr) rts_ifl_ifstate_detach(l);
    }
    for (ifd_t *d : devs_)
      if (d->ifd_pfe != nullptr) if_pfe_tun_ifd_done(IFOP_DELETE, d, 0);
    for (struct pic *p : pics_) (void)pic_dealloc(p);
    // The spare context stays the driver's; the next case may take it.
    h_.reset();
    tunnel_units_.clear();
    qrv_router_max_fpc_slots = slots_;
    PeerIpc::TearDown();
  }

  static ifmedia_t media(uint8_t fpc = kFpc, uint16_t pic = 0, uint16_t port = 0, uint16_t porttype = 13,
                         uint8_t channel = 0) {
    ifmedia_t m = {};
    m.ifm_fpc_slot = fpc;
    m.ifm_pic = pic;
    m.ifm_porttype = porttype;
    IF_PFE_TUN_MEDIA_PORT(&m) = port;
    IF_PFE_TUN_MEDIA_CHANNEL(&m) = channel;
    return m;
  }
  struct pic *pic_at(uint16_t slot, uint16_t num, uint16_t type) {
    struct pic *p = pic_alloc(slot, num, PIC_RECORD_MIN);
    EXPECT_NE(p, nullptr);
    p->pic_slot = slot;
    p->pic_num = num;
    p->pic_id = type;
    pics_.push_back(p);
    return p;
  }
  // A tunnel device the tunnel layer made, with its forwarding context.
  ifd_t *tunnel_device(const char *name, uint16_t index) {
    const ifmedia_t m = media();
    EXPECT_EQ(if_pfe_tun_ifd_start(IFOP_ADD, &m), 0);
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_media = m;
    if_pfe_tun_ifd_done(IFOP_ADD, d, 0);
    EXPECT_NE(d->ifd_pfe, nullptr);
    devs_.push_back(d);
    return d;
  }
  // A GRE unit with its tunnel part: channel in the second cookie.
  ifl_t *tunnel_unit(ifd_t *d, uint32_t subunit, uint32_t index, uint16_t channel, uint32_t encap = 0) {
    // Linked in as the hierarchy links its units, with a tunnel part.
    struct tunnel_ifl &u = tunnel_units_.emplace_back();
    memset(&u, 0, sizeof u);
    ifl_t *l = &u.tu_ifl;
    l->ifl_subunit = subunit;
    l->ifl_index = index;
    ifl_add(d, l);
    (void)itable32_insert(iftable[0], l, &index);
    units_.push_back(l);
    rts_ifl_ifstate_attach(d, l);
    // What the engines' step reads of a GRE unit: its link type and
    // encapsulation, and the tunnel part's cookies and channel wish.
    l->ifl_kflags |= IFLK_TUNNEL;
    l->ifl_link_type = 7;
    l->ifl_encap = 22;
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    t->tun_ifl = l;
    t->tun_kind = TUN_KIND_GRE;
    t->tun_decaps_cookie = 0x1234;
    t->tun_encaps_cookie = static_cast<uint16_t>(0xe000 | channel);
    t->tun_encap_ifl = encap;
    t->tun_channel_wanted = 1;
    return l;
  }
  // An engine of FPC slot kFpc on a listener slot: idle records take the
  // slots below it.
  struct pfe_peer *engine(uint32_t listener) {
    if (so_ == nullptr) so_ = connect_peer();
    for (; next_ < listener; next_++)
      if (add_peer(10, next_, PFE_PEER_CLASS_PFE, nullptr) == nullptr) return nullptr;
    struct pfe_peer *p = add_peer({.type = 10, .index = listener, .cls = PFE_PEER_CLASS_PFE, .so = so_});
    if (p == nullptr) return nullptr;
    EXPECT_EQ(p->peer_listener_index, static_cast<int32_t>(listener));
    next_ = listener + 1;
    engines_.push_back(p);
    p->peer_slot = kFpc;
    for (int st : {int{IFM_IFL_CHANNEL_ADD}, int{IFM_IFL_CHANNEL_DELETE}, IFM_TUN_GET_INFO})
      p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return p;
  }
  // The channel messages that reached the engines since the last look:
  // {subtype, channel, unit, encapsulating unit}.
  std::vector<std::vector<uint32_t>> channel_msgs() {
    for (struct pfe_peer *p : engines_) (void)peer_flush(p);
    std::vector<bytes> all = received();
    std::vector<std::vector<uint32_t>> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (const sub &s : subs_in(all[i]))
        if (s.type == 3 && (s.subtype == IFM_IFL_CHANNEL_ADD || s.subtype == IFM_IFL_CHANNEL_DELETE))
          out.push_back({s.subtype, be(s.body, 0, 4), be(s.body, 4, 4), be(s.body, 8, 4)});
        else if (s.type == 3 && s.subtype == IFM_ES_IFL_CHANNEL_ADD)  // {subtype, cookie, unit, encapsulating unit}
          out.push_back({s.subtype, be(s.body, 8, 2), be(s.body, 0, 4), be(s.body, 4, 4)});
    seen_ = all.size();
    return out;
  }
  int update(struct pfe_peer *p, int op, ifl_t *l) {
    return if_pfe_tun_encap_update(p, op, &l->ifl_ifstate->rts_ifs_ident, op == IFOP_DELETE ? nullptr : l);
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::deque<ipsectest::family> ipsec_;  // outlive the units they hang from
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  std::deque<struct tunnel_ifl> tunnel_units_;
  std::vector<struct pic *> pics_;
  std::vector<struct pfe_peer *> engines_;
  struct socket *so_ = nullptr;
  uint32_t next_ = 0;
  size_t seen_ = 0, log_from_ = 0;
  int slots_ = 0;
};

// ---- the descriptor check ----

TEST_F(if_pfe_tun, descriptor_checks_count_their_event) {
  pic_at(kFpc, 1, 689);  // a rewrite PIC, but not one a tunnel device may name
  pic_at(kFpc, 2, 691);
  struct row {
    const char *name;
    bool null_media;
    ifmedia_t m;
    int want;
    if_pfe_tun_event ev;  // counted besides the validation
  };
  const row rows[] = {
      {"port_0_skips_the_pic_check", false, media(kFpc, 3, 0), 0, TUN_EV_COUNT},
      {"tunnel_pic", false, media(kFpc, 2, 1), 0, TUN_EV_COUNT},
      {"pic_689_not_listed", false, media(kFpc, 1, 2), EINVAL, TUN_EV_NOT_TUNNEL_PIC},
      {"pic_missing", false, media(kFpc, 3, 1), EINVAL, TUN_EV_NOT_TUNNEL_PIC},
      {"no_descriptor", true, {}, EINVAL, TUN_EV_NO_MEDIA},
      {"wrong_port_type", false, media(kFpc, 0, 0, 14), EINVAL, TUN_EV_BAD_PORTTYPE},
      {"fpc_at_the_limit", false, media(8), EINVAL, TUN_EV_BAD_FPC},
      {"pic_slot_4", false, media(kFpc, 4), EINVAL, TUN_EV_BAD_PIC},
      {"channel", false, media(kFpc, 0, 0, 13, 2), EINVAL, TUN_EV_CHANNEL},
  };
  for (const row &r : rows) {
    uint32_t before[TUN_EV_COUNT];
    memcpy(before, if_pfe_tun_errors, sizeof before);
    EXPECT_EQ(if_pfe_tun_ifd_start(IFOP_ADD, r.null_media ? nullptr : &r.m), r.want) << r.name;
    for (int ev = 0; ev < TUN_EV_COUNT; ev++) {
      const uint32_t want = before[ev] + (ev == TUN_EV_VALIDATE_ADD || ev == r.ev ? 1 : 0);
      EXPECT_EQ(if_pfe_tun_errors[ev], want) << r.name << " event " << ev;
    }
  }
  // Other operations only count; an unknown one is remembered.
  EXPECT_EQ(if_pfe_tun_ifd_start(IFOP_CHANGE, nullptr), 0);
  EXPECT_EQ(if_pfe_tun_ifd_start(IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(if_pfe_tun_ifd_start(9, nullptr), 0);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_VALIDATE_CHANGE], 1u);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_VALIDATE_DELETE], 1u);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_VALIDATE_OTHER], 1u);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_LAST_VALIDATE_OP], 9u);
}

// ---- the device's context ----

TEST_F(if_pfe_tun, spare_context_and_completion) {
  const ifmedia_t m = media(3);
  // Whatever spare an earlier case left is taken first.
  ifd_t *first = h_->device("gr-3/0/0", 60, IFDF_PRESENT);
  first->ifd_media = m;
  ASSERT_EQ(if_pfe_tun_ifd_start(IFOP_ADD, &m), 0);
  if_pfe_tun_ifd_done(IFOP_ADD, first, 0);
  devs_.push_back(first);

  const int64_t blocks = kmem::blocks(M_DEVBUF);
  ASSERT_EQ(if_pfe_tun_ifd_start(IFOP_ADD, &m), 0);
  ASSERT_EQ(if_pfe_tun_ifd_start(IFOP_ADD, &m), 0);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), blocks + 1) << "two validations, one spare";
  ifd_t *d = h_->device("gr-3/0/1", 61, IFDF_PRESENT);
  d->ifd_media = m;
  const uint32_t no_spare = if_pfe_tun_errors[TUN_EV_NO_SPARE];
  if_pfe_tun_ifd_done(IFOP_ADD, d, 0);
  devs_.push_back(d);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), blocks + 1) << "the add took the spare";
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_NO_SPARE], no_spare);
  ASSERT_NE(d->ifd_pfe, nullptr);
  EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_tun_driver);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
  EXPECT_EQ(d->ifd_pfe->sched_cookie, htons(1u << 3)) << "the FPC mask";
  ASSERT_NE(if_pfe_tun_status(d), nullptr);
  EXPECT_EQ(*if_pfe_tun_status(d), 0u);
  struct if_pfe_tun_misc_req q = {1, 99};
  EXPECT_EQ(d->ifd_pfe->misc_handler(d, &q), 0);
  EXPECT_EQ(q.out, 0u);
  d->ifd_media_type = IF_PFE_TUN_MEDIA_REWRITE;
  EXPECT_EQ(d->ifd_pfe->misc_handler(d, &q), 0);
  EXPECT_EQ(q.out, 4u);
  q.request = 2;
  EXPECT_EQ(d->ifd_pfe->misc_handler(d, &q), EINVAL);

  // Without a spare the add allocates its own, and counts that.
  ifd_t *e = h_->device("gr-3/0/2", 62, IFDF_PRESENT);
  e->ifd_media = m;
  if_pfe_tun_ifd_done(IFOP_ADD, e, 0);
  devs_.push_back(e);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_NO_SPARE], no_spare + 1);
  EXPECT_NE(e->ifd_pfe, nullptr);

  // A change of a device without the present bit counts nothing.
  const uint32_t changes = if_pfe_tun_errors[TUN_EV_DOWN_CHANGE];
  struct if_pfe_ifd_context *kept = e->ifd_pfe;
  e->ifd_flags = 0;
  if_pfe_tun_ifd_done(IFOP_CHANGE, e, 0);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_DOWN_CHANGE], changes);
  EXPECT_EQ(e->ifd_pfe, kept);
  e->ifd_flags = IFDF_PRESENT;
  if_pfe_tun_ifd_done(IFOP_CHANGE, e, 0);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_DOWN_CHANGE], changes + 1);

  // The delete releases the context; a second one counts that it had none.
  if_pfe_tun_ifd_done(IFOP_DELETE, e, 0);
  EXPECT_EQ(e->ifd_pfe, nullptr);
  if_pfe_tun_ifd_done(IFOP_DELETE, e, 0);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_REMOVE_NO_CTX], 1u);
  if_pfe_tun_ifd_done(7, e, 0);
  EXPECT_EQ(if_pfe_tun_errors[TUN_EV_LAST_DONE_OP], 7u);
}

// ---- tunnel information and device statistics ----

TEST_F(if_pfe_tun, tunnel_information_reply_and_statistics) {
  ifd_t *d = tunnel_device("gr-1/0/0", 63);
  const struct pfestat_info info = {0, 0, 3, 0};
  const struct pfestat_callbacks cb = {};
  struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(pfestat_req_expect(r, 3, IFM_TUN_GET_INFO, 0, 1, 0), 0);
  auto answer = [&](const bytes &body) {
    std::vector<uint8_t> m(8 + body.size());
    struct ipc_msg_hdr h = {3, IFM_TUN_GET_INFO, static_cast<uint16_t>(body.size()), 0xa1, 0};
    memcpy(m.data(), &h, 8);
    memcpy(m.data() + 8, body.data(), body.size());
    return if_pfe_tun_ifdstat_ipc(d, m.data(), 0);
  };
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(r));
  tnp_peer::tun_tdm_config().status = 0x5a123456;
  const bytes whole = tnp_peer::tun_info_reply(63, id);
  EXPECT_EQ(answer(bytes(whole.begin(), whole.begin() + 11)), EINVAL) << "short of its layout";
  EXPECT_EQ(*if_pfe_tun_status(d), 0u);
  EXPECT_EQ(answer(tnp_peer::tun_info_reply(63, static_cast<uint16_t>(id + 5))), 0) << "names no request";
  EXPECT_EQ(*if_pfe_tun_status(d), 0u);
  EXPECT_EQ(answer(whole), 0);
  EXPECT_EQ(*if_pfe_tun_status(d), 0x5au) << "the status's top byte";
  EXPECT_EQ(if_pfe_tun_ifdstat_ipc(h_->device("ge-1/0/9", 64), nullptr, 0), EINVAL) << "no status word";
  pfestat_req_destroy(r);


  // Levels 4 and 5 write only the second group: the FPC mask and the status.
  std::vector<uint8_t> block(d->ifd_pfe->tlv_stat_size);
  struct ifallstats rec = {};
  rec.ias_block = block.data();
  ASSERT_EQ(if_pfe_tun_stat(d, IFOP_GET, nullptr, 0, &rec), 0);
  EXPECT_EQ(rec.ias_tlv_len, 0);
  ASSERT_EQ(rec.ias_tlv2_len, 10 + 8);
  uint16_t head[2];
  memcpy(head, rec.ias_tlv2, 4);
  EXPECT_EQ(head[0], 5);
  EXPECT_EQ(head[1], 10);
  memcpy(head, rec.ias_tlv2 + 10, 4);
  EXPECT_EQ(head[0], IF_PFE_TUN_STAT_TLV_STATUS);
  EXPECT_EQ(head[1], 8);
  uint32_t status;
  memcpy(&status, rec.ias_tlv2 + 14, 4);
  EXPECT_EQ(status, 0x5au);
  EXPECT_EQ(if_pfe_tun_stat(d, IFOP_GET, nullptr, 9, &rec), -1);

  // The request as an engine of the device's FPC reads it.
  struct pfe_peer *p = engine(1);
  ASSERT_NE(p, nullptr);
  struct pfestat_req *asking = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
  ASSERT_NE(asking, nullptr);
  ASSERT_EQ(if_msg_tun_get_info(d, asking), 0);
  std::vector<bytes> asked;
  const std::vector<bytes> all = received();
  for (size_t i = seen_; i < all.size(); i++)
    for (const sub &s : subs_in(all[i]))
      if (s.type == 3 && s.subtype == IFM_TUN_GET_INFO) asked.push_back(s.body);
  seen_ = all.size();
  ASSERT_EQ(asked.size(), 1u);
  tnp_peer::line_info_cmd cmd;
  ASSERT_TRUE(tnp_peer::line_info_decode(asked[0], cmd));
  EXPECT_EQ(cmd.ifd, 63u);
  EXPECT_EQ(cmd.id, static_cast<uint16_t>(pfestat_req_id(asking)));
  EXPECT_EQ(bytes(asked[0].begin() + 6, asked[0].end()), bytes(6, 0)) << "six reserved zero bytes";
  pfestat_req_destroy(asking);
}

// ---- unit configuration ----

TEST_F(if_pfe_tun, unit_configuration_keeps_two_queue_arrays) {
  ifd_t *d = tunnel_device("gr-1/0/1", 65);
  d->ifd_pfe->queues = 4;
  ifl_t *l = h_->unit(d, 0, 650);
  units_.push_back(l);
  struct iflconfig_req req = {};
  ASSERT_EQ(if_pfe_tun_iflconfig(l, IFOP_ADD, &req), 0);
  struct if_pfe_q_counter_block **q = if_pfe_tun_ifl_qcounters(l);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0]->qb_count, 4);
  EXPECT_EQ(q[1]->qb_count, 4);
  EXPECT_EQ(if_pfe_tun_iflconfig(l, IFOP_GET, &req), 0);
  EXPECT_EQ(if_pfe_tun_iflconfig(l, 9, &req), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_tun_iflconfig(l, IFOP_DELETE, &req), 0);
  EXPECT_EQ(if_pfe_tun_ifl_qcounters(l), nullptr);
}

// ---- per-peer channels ----

TEST_F(if_pfe_tun, peers_on_slots_5_and_37_keep_their_own_units) {
  ifd_t *d = tunnel_device("gr-1/0/2", 66);
  ifl_t *l = tunnel_unit(d, 0, 660, 0x123, 700);
  struct pfe_peer *low = engine(5), *high = engine(37);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  using msgs = std::vector<std::vector<uint32_t>>;
  constexpr uint32_t kAdd = IFM_IFL_CHANNEL_ADD, kDel = IFM_IFL_CHANNEL_DELETE;

  EXPECT_EQ(update(low, IFOP_ADD, l), 0);
  EXPECT_EQ(channel_msgs(), (msgs{{kAdd, 0x123, 660, 700}}));
  if_tunnel_ptr_from_ifl_ptr(l)->tun_encap_ifl = 701;
  EXPECT_EQ(update(high, IFOP_ADD, l), 0);
  EXPECT_EQ(channel_msgs(), (msgs{{kAdd, 0x123, 660, 701}}));
  auto *id = static_cast<struct if_pfe_tun_ident *>(*rts_ifl_tunnel_state(l->ifl_ifstate));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->peer_mask, (1ull << 5) | (1ull << 37));
  EXPECT_EQ(id->encap[5], 700u);
  EXPECT_EQ(id->encap[37], 701u);

  // The slot-37 engine already has 701: a change sends it nothing; the
  // slot-5 engine hears the move from 700 to 701.
  EXPECT_EQ(update(high, IFOP_CHANGE, l), 0);
  EXPECT_TRUE(channel_msgs().empty());
  EXPECT_EQ(update(low, IFOP_CHANGE, l), 0);
  EXPECT_EQ(channel_msgs(), (msgs{{kDel, 0x123, 660, 700}, {kAdd, 0x123, 660, 701}}));
  EXPECT_EQ(id->encap[5], 701u);

  // A channel no longer wanted is withdrawn on the change and not added.
  if_tunnel_ptr_from_ifl_ptr(l)->tun_channel_wanted = 0;
  EXPECT_EQ(update(low, IFOP_CHANGE, l), 0);
  EXPECT_TRUE(channel_msgs().empty()) << "the recorded unit is still the current one";
  if_tunnel_ptr_from_ifl_ptr(l)->tun_encap_ifl = 0;
  EXPECT_EQ(update(low, IFOP_CHANGE, l), 0);
  EXPECT_EQ(channel_msgs(), (msgs{{kDel, 0x123, 660, 701}}));
  EXPECT_EQ(id->peer_mask, 1ull << 37);

  // The delete reaches only the engine that still has the channel, also
  // once the unit is gone.
  EXPECT_EQ(update(low, IFOP_DELETE, l), 0);
  EXPECT_TRUE(channel_msgs().empty());
  EXPECT_EQ(update(high, IFOP_DELETE, l), 0);
  EXPECT_EQ(channel_msgs(), (msgs{{kDel, 0x123, 660, 701}}));
  EXPECT_EQ(id->peer_mask, 0u);

  // A unit whose tunnel has no channel leaves no state.
  ifl_t *none = tunnel_unit(d, 1, 661, 0);
  EXPECT_EQ(update(low, IFOP_ADD, none), 0);
  EXPECT_EQ(*rts_ifl_tunnel_state(none->ifl_ifstate), nullptr);
  EXPECT_TRUE(channel_msgs().empty());
}

TEST_F(if_pfe_tun, resync_announces_a_ready_tunnel) {
  ifd_t *d = tunnel_device("gr-1/0/3", 67);
  ifl_t *l = tunnel_unit(d, 0, 670, 0x55, 800);
  struct pfe_peer *p = engine(2);
  l->ifl_subtype = 6;
  EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(l, p), 0);
  EXPECT_TRUE(channel_msgs().empty()) << "the destination chain is not ready";
  if_tunnel_ptr_from_ifl_ptr(l)->tun_dest_ready = 1;
  EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(l, p), 0);
  EXPECT_EQ(channel_msgs(), (std::vector<std::vector<uint32_t>>{{IFM_IFL_CHANNEL_ADD, 0x55, 670, 800}}));
  l->ifl_subtype = 9;
  EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(l, p), -1);

  // An IPsec unit: its family's decrypt cookie always, the encrypt cookie
  // with the encapsulating unit once the device is of the IPsec media type.
  ifl_t *sec = h_->unit(d, 2, 671);
  units_.push_back(sec);
  sec->ifl_subtype = 18;
  ifl_t *under = h_->unit(d, 3, 672);
  units_.push_back(under);
  ipsectest::family &fam = ipsec_.emplace_back(sec);
  fam.bind(4, 5);
  fam.tunnel()->tun_encap_ifl = under->ifl_index;
  fam.tunnel()->tun_encap_valid = 1;
  p->peer_rcv_table[PFE_RCV_IFM_CODES + IFM_ES_IFL_CHANNEL_ADD] = PFE_RCV_SLOT_OR_ALL;
  const uint32_t kEs = IFM_ES_IFL_CHANNEL_ADD;
  EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(sec, p), 0);
  EXPECT_EQ(channel_msgs(), (std::vector<std::vector<uint32_t>>{{kEs, 5, 671, 0}}));
  d->ifd_media_type = IF_PFE_TUN_MEDIA_IPSEC;
  EXPECT_EQ(if_pfe_tunnel_resync_encaps_channel(sec, p), 0);
  EXPECT_EQ(channel_msgs(), (std::vector<std::vector<uint32_t>>{{kEs, 5, 671, 0}, {kEs, 4, 671, 672}}));
}

// ---- the unit address ----

TEST_F(if_pfe_tun, unit_address) {
  ifd_t *d = tunnel_device("gr-1/0/4", 68);
  ifl_t *l = tunnel_unit(d, 0, 680, 0x22);
  uint8_t buf[64], len = 0;
  ASSERT_EQ(if_pfe_tun_ifl_get_addr(l, &len, buf), 0);
  EXPECT_EQ(bytes(buf, buf + len), (bytes{0x12, 0x34, 0xe0, 0x22})) << "the two cookies";
  l->ifl_subtype = 51;
  l->ifl_encap = 46;
  ASSERT_EQ(if_pfe_tun_ifl_get_addr(l, &len, buf), 0);
  EXPECT_EQ(bytes(buf, buf + len), (bytes{0x12, 0x34, 0x80, 12, 0xe0, 0x22, 0x80, 0}))
      << "the engine's code of a tagged Ethernet unit";

  // A link address that does not fit the 40 bytes refuses the address and
  // writes nothing.
  uint8_t sdl[12 + 40] = {};
  sdl[0] = sizeof sdl;
  sdl[1] = 18;
  sdl[10] = 33;  // 8 bytes of cookies and codes before it: 41 in all
  l->ifl_addr = reinterpret_cast<struct sockaddr *>(sdl);
  memset(buf, 0xcc, sizeof buf);
  EXPECT_EQ(if_pfe_tun_ifl_get_addr(l, &len, buf), EINVAL);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf[0], 0xcc);
  sdl[10] = 30;
  sdl[11] = 2;  // address and selector: 40 exactly
  ASSERT_EQ(if_pfe_tun_ifl_get_addr(l, &len, buf), 0);
  EXPECT_EQ(len, 40);
  l->ifl_addr = nullptr;

  ifd_t *plain = h_->device("ge-1/0/4", 69, IFDF_PRESENT);
  ifl_t *other = h_->unit(plain, 0, 690);
  EXPECT_DEATH((void)if_pfe_tun_ifl_get_addr(other, &len, buf), "if_pfe_tun_ifl_get_addr not a tunnel!");
}

// ---- the rewrite header ----

TEST_F(if_pfe_tun, rewrite_header) {
  struct row {
    const char *name;
    uint16_t pic_type;
    uint8_t media_type;
    uint16_t port;
    bytes head;  // what leads the packet afterwards
  };
  ifd_t *d = h_->device("gr-1/1/3", 70, IFDF_PRESENT);
  struct pic p = {};
  d->ifd_pic = &p;
  for (const row &r : {row{"port_3", 689, 24, 3, {0x80, 0x98, 0xaa}}, row{"port_0", 746, 24, 0, {0x80, 0x80, 0xaa}},
                       row{"not_a_rewrite_pic", 691 + 1000, 24, 3, {0xaa}},
                       row{"other_media", 689, 18, 3, {0xaa}}}) {
    p.pic_id = r.pic_type;
    d->ifd_media_type = r.media_type;
    d->ifd_port = r.port;
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    m->m_data += 16;
    m->m_len = m->m_pkthdr.len = 1;
    mtod(m, uint8_t *)[0] = 0xaa;
    ASSERT_EQ(if_pfe_tun_append_rewrite_info(&m, d), 0) << r.name;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(r.head.size())) << r.name;
    bytes got(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, got.data());
    EXPECT_EQ(got, r.head) << r.name;
    m_freem(m);
  }
  // No leading space: a buffer is put in front.
  p.pic_id = 689;
  d->ifd_media_type = 24;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_EQ(m_leadingspace(m), 0);
  m->m_len = m->m_pkthdr.len = 1;
  ASSERT_EQ(if_pfe_tun_append_rewrite_info(&m, d), 0);
  EXPECT_EQ(m->m_pkthdr.len, 3);
  m_freem(m);
  // Without a device the packet goes.
  m = m_gethead(M_NOWAIT, MT_DATA);
  EXPECT_EQ(if_pfe_tun_append_rewrite_info(&m, nullptr), ENETDOWN);
  EXPECT_EQ(m, nullptr);
}

}  // namespace
}  // namespace tnpt
