#pragma once
// Routing-engine peers over a real connection to the test peer, and what
// they were sent: the framed messages read back at the far end, their
// routing-socket bodies decoded by the kernel's own decoder.

#include "peer_ipc_fixture.h"
#include "../net/ifnet_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/re_update.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_syscaps.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"

namespace tnpt {

// One routing-engine message as the far end got it.
struct re_heard {
  uint16_t type = 0, subtype = 0;
  bytes body;  // the message body, the shim's length of it
  bool tlv() const { return body.size() >= 4 && body[0] == (RTS_IDL_MAGIC_TLV & 0xff) && body[1] == 0x50; }
  // The 32-bit word a legacy body carries at `off`.
  uint32_t word(size_t off) const {
    uint32_t v = 0;
    if (off + 4 <= body.size()) memcpy(&v, body.data() + off, 4);
    return v;
  }
};

// Runs f on the decoded routing-socket message of an IDL body; false when
// the body does not decode.
inline bool with_decoded(const bytes &body, const std::function<void(const struct rts_msg &)> &f) {
  struct mbuf *m = chain_of(body);
  struct rts_msg msg = {};
  struct rts_msg_mask mask = {};
  struct mbuf *mem = nullptr;
  int32_t codec = 0;
  const bool ok = rts_decode_rts_msg(&msg, &mask, m, &mem, &codec) == 0;
  if (ok) f(msg);
  m_freem(m);
  if (mem != nullptr) rtsm_mbuf_free(mem);
  return ok;
}

// The header and the handle (the word after the header) of an IDL body.
struct re_decoded {
  uint32_t type = 0;
  uint8_t op = 0;
  uint32_t handle = 0;
  bool ok = false;
};
inline re_decoded decode(const re_heard &h) {
  re_decoded d;
  d.ok = with_decoded(h.body, [&](const struct rts_msg &msg) {
    auto *hdr = static_cast<const struct rts_hdr *>(msg.u.ptr);
    d.type = hdr->type;
    d.op = hdr->op;
    memcpy(&d.handle, static_cast<const char *>(msg.u.ptr) + sizeof(struct rts_hdr), 4);
  });
  return d;
}

class ReUpdate : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    saved_caps_ = *qrv_cap_p;
    saved_issu_ = issu_state;
    saved_ack_method_ = pfe_new_ack_method;
    qrv_cap_p->re_master = 1;
    qrv_cap_p->gres_backup = 0;
    qrv_cap_p->has_replicas = 1;
    pfe_new_ack_method = 0;
    issu_state = 0;
    debug_use_tlv_encoding = 0;
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++)
      if (client_methods[t] == nullptr) rts_ifstate_client_type_register(t, &peer_client_methods);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(IFS_TYPE_COMMIT) == nullptr) rts_commit_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
  }
  void TearDown() override {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr) {
        rts_clear_periodic_ack_timer(p);
        if (p->peer_slave_ack_cp != nullptr) rts_slave_ack_proposal_detach(p);
        if (p->peer_cp != nullptr || p->peer_cm != nullptr) rts_commit_proposal_detach(p);
        if (p->peer_ifs_client != nullptr) {
          rts_ifstate_client_close(p->peer_ifs_client);
          p->peer_ifs_client = nullptr;
        }
      }
    h_.reset();
    *qrv_cap_p = saved_caps_;
    issu_state = saved_issu_;
    pfe_new_ack_method = saved_ack_method_;
    debug_use_tlv_encoding = 0;
    PeerIpc::TearDown();
  }

  // A routing-engine peer record of the type (7 the backup, 12 a
  // line-card-chassis engine), connected and online, with its client.
  struct pfe_peer *engine(uint32_t type = PFE_PEER_TYPE_SLAVE, uint32_t index = 0) {
    struct socket *so = connected_ ? connect_again() : connect_peer();
    connected_ = true;
    struct pfe_peer *p = pfe_peer_alloc(so, type, index, kPeer, 1);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    p->peer_class = PFE_PEER_CLASS_RE;
    p->peer_state = PFE_MGMT_STATE_ONLINE;
    const uint64_t every_type = ~0ull >> (64 - RTS_IFSTATE_NUM_TYPES);  // as the engine announces them
    memcpy(p->peer_rcv_table_announced + PFE_RCV_IFSTATE_MASK, &every_type, sizeof every_type);
    peer_ifstate_register(p);
    EXPECT_NE(p->peer_ifs_client, nullptr);
    keys_.push_back(newest_key());
    peers_.push_back(p);
    return p;
  }

  // What the engine of a peer got since the last look.
  std::vector<re_heard> heard(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    for (int i = 0; i < 30; i++) step();
    size_t which = 0;
    while (which < peers_.size() && peers_[which] != p) which++;
    std::vector<re_heard> out;
    if (which == peers_.size()) return out;
    tnp_peer::rdp_conn *c = peer_->conn(keys_[which]);
    if (c == nullptr) return out;
    if (seen_.size() <= which) seen_.resize(which + 1);
    for (size_t i = seen_[which]; i < c->received.size(); i++) parse(c->received[i], &out);
    seen_[which] = c->received.size();
    return out;
  }

  // ---- interface objects with their records ----
  ifd_t *device(const char *name, uint16_t index, uint16_t porttype = 1) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_porttype = porttype;
    rts_ifd_ifstate_attach(d);
    undo_.push_back([d] { if (d->ifd_ifstate) rts_ifd_ifstate_detach(d); });
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index, bool priv = false) {
    ifl_t *l = h_->unit(d, subunit, index);
    if (priv) l->ifl_kflags |= IFLK_PRIVATE;
    rts_ifl_ifstate_attach(d, l);
    undo_.push_back([l] { if (l->ifl_ifstate) rts_ifl_ifstate_detach(l); });
    return l;
  }
  iff_t *family(ifl_t *l, uint8_t af) {
    iff_t *f = h_->family(l, af);
    rts_iff_ifstate_attach(l, f);
    undo_.push_back([f] { if (f->iff_ifstate) rts_iff_ifstate_detach(f); });
    return f;
  }
  ifa_t *address(iff_t *f) {
    ifa_t *a = h_->address(f, nullptr);
    rts_ifa_ifstate_attach(a);
    undo_.push_back([a] { if (a->ifa_ifstate) rts_ifa_ifstate_detach(a); });
    return a;
  }

  // The peer has read the object's add: its record outlives the object for
  // the delete.
  static void seen(struct pfe_peer *p, struct rts_ifstate *rec) { rts_ifstate_clear_ops(rec, p->peer_ifs_client); }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<std::function<void()>> undo_;

 private:
  int newest_key() {
    int key = -1;
    for (auto &[k, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open && k > key) key = k;
    return key;
  }
  static uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
  static uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }
  // A packet: its header, then sub-messages of header, shim and body.
  static void parse(const bytes &pkt, std::vector<re_heard> *out) {
    size_t off = 8;
    while (off + 24 <= pkt.size()) {
      re_heard h;
      h.type = static_cast<uint16_t>(be16(&pkt[off]));
      h.subtype = static_cast<uint16_t>(be16(&pkt[off + 2]));
      const uint32_t len = be16(&pkt[off + 4]);
      const uint32_t total = be32(&pkt[off + 12]);
      const size_t body = off + 24;
      h.body.assign(pkt.begin() + static_cast<long>(body),
                    pkt.begin() + static_cast<long>(std::min(pkt.size(), body + total)));
      out->push_back(std::move(h));
      off += 8 + len;
    }
  }

  bool connected_ = false;
  std::vector<struct pfe_peer *> peers_;
  std::vector<int> keys_;
  std::vector<size_t> seen_;
  struct qrv_kernel_caps saved_caps_ = {};
  int saved_issu_ = 0;
  uint8_t saved_ack_method_ = 0;
};

}  // namespace tnpt
