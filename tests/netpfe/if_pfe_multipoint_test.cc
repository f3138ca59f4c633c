// Multipoint circuits towards the engines: a driver's request for an ATM
// circuit and the frame-relay layer's for a DLCI queue one record per
// circuit on the unit's replication record; the unit slot hands it to a
// connected test peer, whose own decoder reads the multipoint add or delete.
// A multipoint unit's add announces the circuits the unit has. The link
// layers' circuit trees are this file's own tables.

#include "peer_ipc_fixture.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netrtsock/rts_if_ifstate.h"
#include "peer/ifm_decode.h"
#include "sys/errno.h"

// The link layers' trees: circuits by channel cookie and DLCI nodes by
// Q.922 address, of any unit.
namespace mptt {
std::map<uint32_t, struct ifvc *> circuits;
std::map<uint32_t, struct dlci_node *> dlcis;
}  // namespace mptt
extern "C" struct ifvc *__wrap_vpci_node_from_vpci_tree(ifl_t *, uint32_t cookie) {
  auto it = mptt::circuits.find(cookie);
  return it != mptt::circuits.end() ? it->second : nullptr;
}
extern "C" struct dlci_node *__wrap_dlci_node_from_dlci_tree(ifl_t *, uint32_t dlci) {
  auto it = mptt::dlcis.find(dlci);
  return it != mptt::dlcis.end() ? it->second : nullptr;
}

namespace tnpt {
namespace {

using tnp_peer::ifm_msg;

constexpr uint16_t kDev = 12;
constexpr uint32_t kIfl = 70;
constexpr uint32_t kCookie = 0x2a;

// The device's multipoint method: what the engines are told of a cookie.
uint32_t mpt_value(ifl_t *, uint32_t cookie) { return 0x00c00000 | cookie; }
// The device's channel-find ioctl: DLCI channels are 0x700 above the
// address.
int find_chan(ifd_t *, int code, uint32_t dlci, uint32_t *out) {
  if (code != 3) return EINVAL;
  *out = 0x700 + dlci;
  return 0;
}

class if_pfe_multipoint : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "mpt"), 0);
    h_ = std::make_unique<iftest::hierarchy>();
    dev_ = h_->device("at-1/0/0", kDev, IFDF_PRESENT);
    dev_->ifd_media.ifm_fpc_slot = 1;
    ops_.multipoint = mpt_value;
    dev_->ifd_pfe_ops = &ops_;
    rts_ifd_ifstate_attach(dev_);
    ifl_ = h_->unit(dev_, 0, kIfl);
    ifl_->ifl_subtype = 1;  // point-to-multipoint
    rts_ifl_ifstate_attach(dev_, ifl_);
    vc_ = {};
    vc_.ifvc_ifl = ifl_;
    vc_.ifvc_num = 5;
    mptt::circuits = {{kCookie, &vc_}};
    dn_ = {};
    dn_.dn_dlci = 0x18e1;
    dn_.dn_ifl = ifl_;
    mptt::dlcis = {{0x18e1, &dn_}};
    // An engine that takes units and their multipoint messages only.
    peer_ = online_peer();
    peer_->peer_slot = 1;
    peer_->peer_ifs_client = client_;
    for (int st : {IFM_IFL_ADD, IFM_IFL_MULTIPOINT_ADD, IFM_IFL_MULTIPOINT_DELETE})
      peer_->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_ALWAYS;
  }
  void TearDown() override {
    if (ifl_->ifl_ifstate != nullptr) rts_ifl_ifstate_detach(ifl_);
    if (dev_->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(dev_);
    peer_->peer_ifs_client = nullptr;
    rts_ifstate_client_close(client_);
    mptt::circuits.clear();
    mptt::dlcis.clear();
    h_.reset();
    PeerIpc::TearDown();
  }

  // The unit's change as the peer's proxy hands it to the unit slot; what
  // reached the engine, read by its decoder.
  std::vector<ifm_msg> deliver(int op = IFOP_CHANGE) {
    EXPECT_EQ(ifl_pfe_update(peer_, op, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
    EXPECT_EQ(peer_flush(peer_), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<ifm_msg> msgs = tnp_peer::ifm_decode_all(fresh);
    for (const ifm_msg &m : msgs) EXPECT_TRUE(m.faults.empty()) << m.subtype;
    return msgs;
  }
  // Every client has read the unit's change: the record lets its
  // sub-structures go.
  void all_read() {
    rts_ifstate_selective_clear_ops(ifl_->ifl_ifstate, ifstate_all_clients_mask);
    (void)rts_ifstate_try_release(ifl_->ifl_ifstate);
  }
  // Multipoint records on the unit's replication record.
  int queued() {
    counted_ = 0;
    (void)rts_ifstate_substruct_list_walk(nullptr, ifl_->ifl_ifstate, IF_SUBS_MULTIPOINT, count_node, 0);
    return counted_;
  }
  static int count_node(struct rts_ifcl *, struct rts_ifs_subs *, int) {
    counted_++;
    return 0;
  }

  static inline int counted_ = 0;
  struct rts_ifcl *client_ = nullptr;
  std::unique_ptr<iftest::hierarchy> h_;
  struct ifd_pfe_ops ops_ = {};
  ifd_t *dev_ = nullptr;
  ifl_t *ifl_ = nullptr;
  struct ifvc vc_ = {};
  struct dlci_node dn_ = {};
  struct pfe_peer *peer_ = nullptr;
  size_t seen_ = 0;
};

TEST_F(if_pfe_multipoint, CircuitAnnouncedThenWithdrawnThroughTheUnitSlot) {
  ASSERT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_ADD), 0);
  EXPECT_NE(ifl_->ifl_ifstate->rts_ifs_chg & 1ull << client_->rts_ifcl_id, 0u) << "the unit is marked changed";
  ASSERT_NE(vc_.ifvc_mpt, nullptr);
  std::vector<ifm_msg> msgs = deliver();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, IFM_MSG_TYPE);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_MULTIPOINT_ADD);
  EXPECT_EQ(msgs[0]["value"], 0x00c0002au) << "what the device's method gave";
  EXPECT_EQ(msgs[0]["ifl"], kIfl);
  EXPECT_TRUE(deliver().empty()) << "read once";
  all_read();
  EXPECT_EQ(vc_.ifvc_mpt, nullptr) << "every peer has it: the next request makes a new record";

  ASSERT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_DELETE), 0);
  msgs = deliver();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_MULTIPOINT_DELETE);
  EXPECT_EQ(msgs[0]["value"], 0x00c0002au);
  EXPECT_EQ(msgs[0]["ifl"], kIfl);
  all_read();
  EXPECT_EQ(vc_.ifvc_mpt, nullptr) << "a withdrawal's record is forgotten too, as it is freed";

  // The circuit comes back: a fresh record, not the freed one.
  ASSERT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_ADD), 0);
  msgs = deliver();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_MULTIPOINT_ADD);
}

TEST_F(if_pfe_multipoint, OneRecordPerCircuitWhileQueued) {
  ASSERT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_ADD), 0);
  struct rts_ifs_subs *first = vc_.ifvc_mpt;
  EXPECT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_ADD), EBUSY)
      << "a second announcement waits until the first was read";
  EXPECT_EQ(queued(), 1);
  // Withdrawn before the peer read the announcement: it hears neither.
  ASSERT_EQ(if_msg_ifl_multipoint_request(ifl_, kCookie, IFOP_DELETE), 0);
  EXPECT_EQ(vc_.ifvc_mpt, first);
  EXPECT_EQ(queued(), 1);
  EXPECT_TRUE(deliver().empty());
  all_read();
  EXPECT_EQ(vc_.ifvc_mpt, nullptr);
}

TEST_F(if_pfe_multipoint, RefusedRequestsQueueNothing) {
  struct refusal {
    const char *what;
    uint32_t cookie;
    int action;
    bool method;
    int error;
    const char *log;
  } cases[] = {
      {"action 2", kCookie, IFOP_CHANGE, true, EINVAL, "Unknown action code 2 in if_msg_multipoint"},
      {"no circuit with the cookie", 99, IFOP_ADD, true, ENOENT, "VPCI node not present in the vpci tree: cookie 99\n"},
      {"a device without a multipoint method", kCookie, IFOP_ADD, false, EOPNOTSUPP, nullptr},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    ops_.multipoint = c.method ? mpt_value : nullptr;
    EXPECT_EQ(if_msg_ifl_multipoint_request(ifl_, c.cookie, c.action), c.error);
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
    EXPECT_EQ(vc_.ifvc_mpt, nullptr);
    EXPECT_EQ(queued(), 0);
  }
  EXPECT_TRUE(deliver().empty());
}

TEST_F(if_pfe_multipoint, FrameRelayDlciByChannelOrAddress) {
  struct dlci_case {
    const char *what;
    bool ioctl;
    int op;
    uint16_t subtype;  // 0: nothing queued
    uint32_t ident;
  } cases[] = {
      {"op 1 with the channel-find ioctl", true, 1, IFM_IFL_MULTIPOINT_ADD, 0x700 + 0x18e1},
      {"op 2 withdraws", true, 2, IFM_IFL_MULTIPOINT_DELETE, 0x700 + 0x18e1},
      {"op 1 without the ioctl: the 10-bit DLCI", false, 1, IFM_IFL_MULTIPOINT_ADD, 0x6e},
      {"op 3 is not a multipoint operation", true, 3, 0, 0},
  };
  for (const dlci_case &c : cases) {
    SCOPED_TRACE(c.what);
    ops_.ioctl = c.ioctl ? find_chan : nullptr;
    EXPECT_EQ(if_pfe_mpt_send_msg(ifl_, 0x18e1, c.op), 0);
    EXPECT_EQ(queued(), c.subtype != 0 ? 1 : 0);
    std::vector<ifm_msg> msgs = deliver();
    ASSERT_EQ(msgs.size(), c.subtype != 0 ? 1u : 0u);
    if (c.subtype != 0) {
      EXPECT_EQ(msgs[0].subtype, c.subtype);
      EXPECT_EQ(msgs[0]["value"], c.ident);
      EXPECT_EQ(msgs[0]["ifl"], kIfl);
    }
    all_read();
    EXPECT_EQ(dn_.dn_mpt, nullptr);
  }
  EXPECT_EQ(if_pfe_mpt_send_msg(ifl_, 0x1001, 1), 0) << "no DLCI node";
  EXPECT_EQ(queued(), 0);
}

// A neighbour's DLCI announced and then withdrawn on its last use, the
// announcement read before: the engine hears the withdrawal, and the
// record owed to it no longer points into the DLCI node, which its unit
// frees at once.
TEST_F(if_pfe_multipoint, AWithdrawnDlciLeavesNoRecordInItsNode) {
  ops_.ioctl = find_chan;
  dn_.dn_refcnt = 1;
  ASSERT_EQ(if_pfe_mpt_send_msg(ifl_, 0x18e1, 1), 0);
  std::vector<ifm_msg> msgs = deliver();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_MULTIPOINT_ADD);
  ASSERT_EQ(if_pfe_mpt_send_msg(ifl_, 0x18e1, 2), 0);
  EXPECT_EQ(dn_.dn_mpt, nullptr) << "the node may go now";
  EXPECT_EQ(queued(), 1);
  // The node's memory is reused before the engine reads the record.
  struct rts_ifs_subs other = {};
  dn_.dn_mpt = &other;
  msgs = deliver();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_MULTIPOINT_DELETE);
  EXPECT_EQ(msgs[0]["value"], 0x700u + 0x18e1);
  all_read();
  EXPECT_EQ(dn_.dn_mpt, &other);
  dn_.dn_mpt = nullptr;
  // A DLCI still used elsewhere keeps its record while it is queued.
  dn_.dn_refcnt = 2;
  ASSERT_EQ(if_pfe_mpt_send_msg(ifl_, 0x18e1, 1), 0);
  (void)deliver();
  all_read();
  ASSERT_EQ(if_pfe_mpt_send_msg(ifl_, 0x18e1, 2), 0);
  EXPECT_NE(dn_.dn_mpt, nullptr);
  (void)deliver();
  all_read();
  EXPECT_EQ(dn_.dn_mpt, nullptr);
}

// A circuit that comes back while its withdrawal is still owed to the
// engine: the engine hears the withdrawal and then the announcement, and
// ends with the circuit. An engine that never heard the first announcement
// hears only the last. The DLCI is still used elsewhere, so its node keeps
// its record; the ATM circuit's record is its circuit's until read.
TEST_F(if_pfe_multipoint, ACircuitBackBeforeItsWithdrawalWasReadIsAnnouncedAgain) {
  ops_.ioctl = find_chan;
  dn_.dn_refcnt = 2;
  struct path {
    const char *what;
    std::function<int(int op)> request;
    uint32_t value;
  } paths[] = {
      {"frame-relay DLCI", [&](int op) { return if_pfe_mpt_send_msg(ifl_, 0x18e1, op == IFOP_ADD ? 1 : 2); },
       0x700 + 0x18e1},
      {"ATM circuit", [&](int op) { return if_msg_ifl_multipoint_request(ifl_, kCookie, op); }, 0x00c0002a},
  };
  using seq = std::vector<uint16_t>;
  auto subtypes = [](const std::vector<ifm_msg> &msgs) {
    seq s;
    for (const ifm_msg &m : msgs) s.push_back(m.subtype);
    return s;
  };
  for (const path &p : paths) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(p.request(IFOP_ADD), 0);
    EXPECT_EQ(subtypes(deliver()), seq{IFM_IFL_MULTIPOINT_ADD});
    all_read();
    ASSERT_EQ(p.request(IFOP_DELETE), 0);
    ASSERT_EQ(p.request(IFOP_ADD), 0) << "the circuit is back before the engine read its withdrawal";
    std::vector<ifm_msg> msgs = deliver();
    EXPECT_EQ(subtypes(msgs), (seq{IFM_IFL_MULTIPOINT_DELETE, IFM_IFL_MULTIPOINT_ADD}));
    for (const ifm_msg &m : msgs) EXPECT_EQ(m["value"], p.value);
    all_read();
    EXPECT_EQ(queued(), 0) << "both records went once read";

    // Announced, withdrawn and back, none of it read yet: one announcement.
    ASSERT_EQ(p.request(IFOP_ADD), 0);
    ASSERT_EQ(p.request(IFOP_DELETE), 0);
    ASSERT_EQ(p.request(IFOP_ADD), 0);
    EXPECT_EQ(subtypes(deliver()), seq{IFM_IFL_MULTIPOINT_ADD});
    all_read();
    EXPECT_EQ(queued(), 0);
    // The circuit goes for good.
    ASSERT_EQ(p.request(IFOP_DELETE), 0);
    EXPECT_EQ(subtypes(deliver()), seq{IFM_IFL_MULTIPOINT_DELETE});
    all_read();
  }
  EXPECT_EQ(dn_.dn_mpt, nullptr);
  EXPECT_EQ(vc_.ifvc_mpt, nullptr);
}

// The device's channel lookup for a circuit: 0x100 above its number.
int vc_chan(ifd_t *, int code, const void *key, uint16_t *chan) {
  if (code != 2) return EINVAL;
  *chan = static_cast<uint16_t>(0x100 + static_cast<const struct ifvc *>(key)->ifvc_num);
  return 0;
}

// A multipoint unit that reaches an engine announces every circuit it has,
// in circuit order: an ATM unit by the device's channel of the circuit, a
// frame-relay unit by the DLCI of the circuit's Q.922 address; units the
// link layer keeps point-to-point announce none.
TEST_F(if_pfe_multipoint, UnitAddAnnouncesItsCircuits) {
  peer_->peer_rcv_table[PFE_RCV_IFM_CODES + IFM_IFL_MULTIPOINT_DELETE] = 0;
  struct unit_case {
    const char *what;
    uint8_t subtype;
    uint32_t subunit;
    uint8_t encap, link;
    uint32_t status;
    bool lookup;
    std::vector<uint32_t> want;  // the multipoint values, in order
  } cases[] = {
      {"ATM, channels by lookup", 1, 0, 0, 0, 0, true, {0x105, 0x109}},
      {"ATM, no channel lookup", 1, 0, 0, 0, 0, false, {0, 0}},
      {"ATM, encapsulation 53", 1, 0, 53, 0, 0, true, {}},
      {"ATM, encapsulation 41", 1, 0, 41, 0, 0, true, {}},
      {"ATM, encapsulation 53 on unit 32767", 1, 32767, 53, 0, 0, true, {0x105, 0x109}},
      {"ATM, link 46", 1, 0, 0, 46, 0, true, {}},
      {"ATM, link 33", 1, 0, 0, 33, 0, true, {}},
      {"frame relay", 2, 0, 0, 0, 0, true, {0x10, 0x6e}},
      {"frame relay, no multipoint", 2, 0, 0, 0, IFLS_NO_MULTIPOINT, true, {}},
      {"point to point", 0, 0, 0, 0, 0, true, {}},
  };
  struct ifvc a = {}, b = {};
  a.ifvc_vcdlci = 0x0401;  // DLCI 16
  b.ifvc_vcdlci = 0x18e1;  // DLCI 110
  ifvc_add(ifl_, &b, 9);
  ifvc_add(ifl_, &a, 5);
  for (const unit_case &c : cases) {
    SCOPED_TRACE(c.what);
    ifl_->ifl_subtype = c.subtype;
    ifl_->ifl_subunit = c.subunit;
    ifl_->ifl_encap = c.encap;
    ifl_->ifl_status = c.status;
    dev_->ifd_media.ifd_link = c.link;
    ops_.chan_lookup = c.lookup ? vc_chan : nullptr;
    std::vector<ifm_msg> msgs = deliver(IFOP_ADD);
    ASSERT_EQ(msgs.size(), 1 + c.want.size());
    EXPECT_EQ(msgs[0].subtype, IFM_IFL_ADD);
    for (size_t i = 0; i < c.want.size(); i++) {
      const ifm_msg &m = msgs[1 + i];
      EXPECT_EQ(m.subtype, IFM_IFL_MULTIPOINT_ADD) << i;
      EXPECT_EQ(m["value"], c.want[i]) << i;
      EXPECT_EQ(m["ifl"], kIfl) << i;
    }
  }
  ifvc_remove(&a);
  ifvc_remove(&b);
}

}  // namespace
}  // namespace tnpt
