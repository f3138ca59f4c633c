// Ethernet OAM queues and sends.
//
// Link-fault-management PDUs (from the slow-protocol input) and
// connectivity-fault-management frames (from the Ethernet input) wait on
// their own queues until their software interrupts hand them to the OAM
// daemons through raw interface sockets. The daemons' PDUs go back out
// through the owning device, or through the VPLS layer for units of the
// virtual-Ethernet devices; a CFM PDU for a group address is flooded in its
// bridge domain under a flood key the forwarding engine reads.

#include "net/if_ethoam.h"

#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_flood.h"
#include "netvpls/vpls_irb.h"
#include "netvpls/vpls_oam.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct ifqueue ethoam_lfm_intrq, ethoam_cfm_intrq;
struct ethoamstat ethoamstat;
int ethoam_max_intr_pkts = 50;

namespace {

// The chassis products that flood by identifier.
constexpr int kFloodProducts[] = {21, 33, 34, 47, 48, 50, 51};
// Device link kinds whose units send through the VPLS layer.
constexpr uint8_t kLinkVplsA = 20, kLinkVplsB = 31;
constexpr int kEtherHdr = 14, kVlanTag = 4;

void init_queue(struct ifqueue *q, const char *name) {
  q->ifq_maxpkts = ETHOAM_INTRQ_MAXPKTS;
  q->ifq_maxlen = ETHOAM_INTRQ_MAXLEN;
  mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
}

// At most ethoam_max_intr_pkts + 1 PDUs a run; the rest wait for the
// network daemon.
void drain(struct ifqueue *q, int num, void (*recv)(struct mbuf *)) {
  for (int count = 0;;) {
    struct mbuf *m = ifq_dequeue(q);
    if (m == nullptr) return;
    recv(m);
    if (++count > ethoam_max_intr_pkts) {
      netisr_rate_exceeded(num);
      return;
    }
  }
}

// Counts and delivers a queued PDU to the daemon of proto; a PDU whose
// unit went meanwhile is dropped.
void recv_pdu(struct mbuf *m, int proto, uint32_t *rcvd, uint32_t *delivered, uint32_t *drops) {
  (*rcvd)++;
  if (ifl_lookup_index(m->m_pkthdr.rcvif) == nullptr) {
    m_freem(m);
    (*drops)++;
    return;
  }
  raw_if_input(m, proto);
  (*delivered)++;
}

bool add_mark(struct mbuf *m, int type) {
  struct m_tag *t = m_tag_alloc(0, type, 0, M_NOWAIT);
  if (t == nullptr) return false;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return true;
}

// The unit a daemon's send names, or NULL with the packet freed.
ifl_t *send_unit(struct mbuf *m, uint32_t *errors) {
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  if (ifl == nullptr) {
    m_freem(m);
    (*errors)++;
  }
  return ifl;
}

// Sends through the unit's device; a successful send counts on the unit.
// A unit without a statistics block still counts its send as sent: it
// was.
int send_on_device(ifl_t *ifl, struct mbuf *m, uint32_t *sent, uint32_t *errors) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    (*errors)++;
    return ENETDOWN;
  }
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  const int error = ifd->ifd_ops.output(ifd, m);
  if (error == 0) {
    (*sent)++;
    ifl_count_output(ifl, len, 1);
  } else {
    (*errors)++;
  }
  return error;
}

// A virtual-Ethernet unit's send: the bridge domain (tag 51, which goes)
// fixes the link-header length.
int send_through_vpls(ifl_t *ifl, struct mbuf *m) {
  if (!vpls_ifl_has_data(ifl)) {
    m_freem(m);
    ethoamstat.cfm_out_err++;
    return ENOENT;
  }
  int tags = 0;
  if (struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_BD, nullptr); t != nullptr) {
    if (t->mt_len >= 2) {
      const struct bridge_domain *bd = bd_lookup_index(unaligned::rd16(reinterpret_cast<const uint8_t *>(t + 1)));
      if (bd != nullptr) (void)bd_get_bridge_vtag(bd, &tags);
    }
    m_tag_delete(m, t);
  }
  const int hlen = kEtherHdr + kVlanTag * (tags == 1 || tags == 2 ? tags : 0);
  const int error = vpls_iff_ve_interface_fwd(ifl->ifl_index, m, 2, hlen);
  if (error == 0)
    ethoamstat.cfm_sent++;
  else
    ethoamstat.cfm_out_err++;
  return error;
}

}  // namespace

void ethoam_init(void *) {
  init_queue(&ethoam_lfm_intrq, "ethoam_lfm_intrq");
  init_queue(&ethoam_cfm_intrq, "ethoam_cfm_intrq");
}
SYSINIT(ethoam_init, SI_SUB_PROTO_BEGIN, SI_ORDER_THIRD, ethoam_init, nullptr);

void ethoam_lfm_softintr(struct mbuf *) { drain(&ethoam_lfm_intrq, NETISR_ETHOAMLFM, ethoam_lfm_recv_pdu); }
void ethoam_cfm_softintr(struct mbuf *) { drain(&ethoam_cfm_intrq, NETISR_ETHOAMCFM, ethoam_cfm_recv_pdu); }

void ethoam_lfm_recv_pdu(struct mbuf *m) {
  recv_pdu(m, ETHOAM_LFM_PROTO, &ethoamstat.lfm_rcvd, &ethoamstat.lfm_delivered, &ethoamstat.lfm_drops);
}
void ethoam_cfm_recv_pdu(struct mbuf *m) {
  recv_pdu(m, ETHOAM_CFM_PROTO, &ethoamstat.cfm_rcvd, &ethoamstat.cfm_delivered, &ethoamstat.cfm_drops);
}

int ethoam_cfm_recv_input(struct mbuf **mp, int hlen) {
  struct mbuf *m = m_prepend_room(*mp, ETHOAM_CFM_PREFIX_LEN, M_NOWAIT);
  *mp = m;
  if (m == nullptr) return ENOBUFS;
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, ETHOAM_CFM_PREFIX_LEN);
  unaligned::wr16(p, static_cast<uint16_t>(hlen));
  return 0;
}

int ethoam_lfm_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  ethoamstat.lfm_out_req++;
  ifl_t *ifl = send_unit(m, &ethoamstat.lfm_out_err);
  if (ifl == nullptr) return ENOENT;
  m->m_flags |= M_LINKCTL;
  (void)add_mark(m, ETHOAM_TAG_LFM_OUT);
  return send_on_device(ifl, m, &ethoamstat.lfm_sent, &ethoamstat.lfm_out_err);
}

int ethoam_cfm_proto_output(struct mbuf *m, struct socket *) {
  if (m == nullptr) return ENOBUFS;
  ethoamstat.cfm_out_req++;
  ifl_t *ifl = send_unit(m, &ethoamstat.cfm_out_err);
  if (ifl == nullptr) return ENOENT;
  m->m_flags |= M_LINKCTL;
  if (etheroam_cfm_needs_flooding(m)) {
    if (int error = etheroam_cfm_prepare_flood_request(m, ifl); error != 0) {
      ethoamstat.cfm_flood_err++;
      m_freem(m);
      return error;
    }
    ethoamstat.cfm_flood++;
  } else if (!add_mark(m, ETHOAM_TAG_CFM_OUT)) {
    // The daemon learns that its PDU was not sent.
    ethoamstat.cfm_out_err++;
    m_freem(m);
    return ENOBUFS;
  }
  const uint8_t link = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifd_link : 0;
  if (link == kLinkVplsA || link == kLinkVplsB) return send_through_vpls(ifl, m);
  return send_on_device(ifl, m, &ethoamstat.cfm_sent, &ethoamstat.cfm_out_err);
}

// ---- flooding ----

bool etheroam_cfm_needs_flooding(const struct mbuf *m) { return (m->m_flags & M_RAWIF_FLOOD) != 0; }

bool ether_flood_product_ok(void) {
  if (qrv_tamwick_simulation) return true;
  for (int p : kFloodProducts)
    if (qrv_product_type == p) return true;
  return false;
}

uint16_t ether_flood_bd_index(struct mbuf *m) {
  const struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_BD, nullptr);
  if (t == nullptr || t->mt_len < 2) return ETHER_FLOOD_NO_BD;
  return unaligned::rd16(reinterpret_cast<const uint8_t *>(t + 1));
}

int ether_flood_attach_key(struct mbuf *m, const uint8_t *key) {
  struct m_tag *t = m_tag_alloc(0, ETHER_TAG_FLOOD_KEY, ETHER_FLOOD_KEY_LEN, M_NOWAIT);
  if (t == nullptr) return ENOBUFS;
  memcpy(t + 1, key, ETHER_FLOOD_KEY_LEN);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 0;
}

void ether_flood_key(uint8_t *key, uint32_t local_ifl, uint32_t id, uint16_t bd) {
  memset(key, 0, ETHER_FLOOD_KEY_LEN);
  unaligned::wr32(key, htonl(local_ifl));
  unaligned::wr16(key + 4, htons(static_cast<uint16_t>(id)));
  key[6] = static_cast<uint8_t>(((id >> 16) & 0x7) << 5);
  unaligned::wr16(key + 9, htons(bd));
}

int ethoam_cfm_build_flood_key(struct ifl *ifl, uint16_t bd, uint32_t id, uint8_t *key) {
  struct vpls_flood_instance fi = {};
  if (vpls_ifl_flood_instance(ifl, &fi) != 0) return ENOENT;
  ether_flood_key(key, fi.vfi_local_ifl, id, bd);
  return 0;
}

int etheroam_cfm_prepare_flood_request(struct mbuf *m, struct ifl *ifl) {
  const uint16_t bd = ether_flood_bd_index(m);
  struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_FLOOD, nullptr);
  if (t == nullptr || t->mt_len < 7) return EOPNOTSUPP;
  const auto *req = reinterpret_cast<const uint8_t *>(t + 1);
  if (unaligned::rd16(req) != ETHER_FLOOD_KIND_ID) return EOPNOTSUPP;
  if (!ether_flood_product_ok()) return EOPNOTSUPP;
  if (unaligned::rd16(req + 2) != ETHER_FLOOD_TYPE_CFM) return EOPNOTSUPP;
  const uint32_t id = ((uint32_t{req[4]} << 16) | (uint32_t{req[5]} << 8) | req[6]) >> 5;
  m_tag_delete(m, t);
  m->m_flags |= M_FLOOD_KEY;
  uint8_t key[ETHER_FLOOD_KEY_LEN];
  if (int error = ethoam_cfm_build_flood_key(ifl, bd, id, key); error != 0) return error;
  return ether_flood_attach_key(m, key);
}
