// TTP on the routing engine: packets the forwarding engines pass up become
// input of the right protocol on the right logical interface, link-layer
// input of its device or a tap copy; packets of the interfaces that live
// on the engines are wrapped in TTP and sent to the engine (plane) chosen
// for them. The plane settings are kept here and exchanged with the
// system-configuration object.

#include "netpfe/if_pfe_ttp.h"

#include "net/bpf_tap.h"
#include "net/if_irb.h"
#include "net/if_spppsubr.h"
#include "net/if_sul.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/raw_if.h"
#include "net/if_ttp_consumers.h"
#include "net/rt_red.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "netiso/clnp_recv.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/pfe_peer.h"
#include "nettag/tag_recv.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "nettnp/ttp.h"
#include "netrtsock/rtsock_sysconf.h"
#include "netvpls/vpls_recv.h"
#include "idl/sysconf_idl.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "vm/uma_int.h"

#include <climits>

uint8_t current_ttp_map[6];
int ttp_output_mode, ttp_output_slot;
uint32_t ttp_output_mask, ttp_output_addr;
int next_slot;
struct m_tag *(*ttp_platform_dependent_find_pfe_tag)(struct mbuf *m, int l3, int *len);
int (*ttp_platform_dependent_copy_pfe_tag)(struct mbuf *m, uint8_t *dst, struct m_tag *tag, int taglen, int l3,
                                           int ttp_len);

namespace {

constexpr uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }

// A tag block between wire and host order (the swap is its own inverse).
void tag_block_swap(struct pfe_tag_block *blk) {
  blk->ptb_magic = be32(blk->ptb_magic);
  blk->ptb_len = be16(blk->ptb_len);
  blk->ptb_in_ifl = be32(blk->ptb_in_ifl);
  blk->ptb_out_ifl = be32(blk->ptb_out_ifl);
  for (uint32_t &w : blk->ptb_words) w = be32(w);
  blk->ptb_l3_offset = be32(blk->ptb_l3_offset);
}

uint32_t ifl_unit(const ifl_t *ifl) {
  return uint32_t{ifl->ifl_nodekey[0]} << 24 | uint32_t{ifl->ifl_nodekey[1]} << 16 | uint32_t{ifl->ifl_nodekey[2]} << 8 |
         ifl->ifl_nodekey[3];
}

bool issu_window(void) { return issu_state >= 49 && issu_state <= 191; }
bool product_in(int lo, int hi) { return qrv_product_type >= lo && qrv_product_type <= hi; }
// The services-gateway product types.
bool services_gateway(void) {
  return qrv_product_type == 34 || qrv_product_type == 47 || qrv_product_type == 50 || qrv_product_type == 51;
}

// The packet-transport flag: this engine's TTP is live.
bool ttp_capable(void) { return qrv_cap_p->master_copy != 0; }

// The second acceptance test, shared by receive and send.
bool ttp_accepts(ifl_t *ifl) {
  if (qrv_cap_p->not_lcc_master && (qrv_cap_p->peer_master || !issu_window())) return true;
  return ifl != nullptr && ifl->ifl_iffs != nullptr && ifl->ifl_iffs->iff_rtb_id == 1;
}

// Clusters the cluster zone can still hand out.
long free_clusters(void) {
  const uma_keg_t k = zone_clust->keg;
  if (k->maxpages == 0) return LONG_MAX;
  const long items = k->ppera > 1 ? static_cast<long>(k->maxpages / k->ppera) : static_cast<long>(k->maxpages) * k->ipers;
  const long made = k->ppera > 1 ? static_cast<long>(k->pages / k->ppera) : static_cast<long>(k->pages) * k->ipers;
  return items - made + k->free_items;
}

// A packet tag of type `type` with `len` bytes, first on the packet; NULL on shortage.
struct m_tag *ttp_tag_add(struct mbuf *m, int type, int len) {
  struct m_tag *t = m_tag_alloc(0, type, len, M_NOWAIT);
  if (t == nullptr) return nullptr;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return t;
}

void *tag_data(struct m_tag *t) { return t + 1; }

// Taps: layer-3 packets behind a 4-byte pseudo header holding the TTP
// protocol, the others as they are.
void ttp_tap(const char *who, ifd_t *ifd, ifl_t *ifl, struct mbuf *m, bool pseudo, uint8_t proto, int dir_pseudo,
             int dir_plain) {
  void *tap_ifl = ifl != nullptr ? ifl->ifl_bpf : nullptr;
  if (tap_ifl == nullptr && (ifd == nullptr || ifd->ifd_bpf == nullptr)) return;
  struct mbuf *mt = m;
  int dir = dir_plain;
  struct mbuf *h = nullptr;
  if (pseudo) {
    h = m_gethead(M_NOWAIT, MT_HEADER);
    if (h == nullptr) {
      kern_log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf encapsulation header\n", who);
      return;
    }
    const uint32_t ph = proto;
    memcpy(mtod(h, void *), &ph, 4);
    h->m_len = 4;
    h->m_next = m;
    h->m_pkthdr.len = 4 + m->m_pkthdr.len;
    h->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
    mt = h;
    dir = dir_pseudo;
  }
  if (tap_ifl != nullptr)
    bpf_iflmtap(ifl, mt, dir);
  else
    bpf_ifdmtap(ifd, mt, dir);
  if (h != nullptr) {
    h->m_next = nullptr;
    m_freem(h);
  }
}

// ---- receive ------------------------------------------------------------------

// The header fields of a received packet, host order.
struct ttp_rx {
  uint8_t type, prio, proto;
  uint32_t ifl, hint;
  uint16_t len, destmask;
  uint32_t nh;
};

// A copy of `len` bytes at the front of the packet, or false when the
// packet is shorter.
bool ttp_take(struct mbuf *&m, void *out, int len) {
  if (m->m_pkthdr.len < len) return false;
  m_copydata(m, 0, len, out);
  m_adj(m, len);
  return true;
}

void ttp_drop(struct mbuf *m, int slot) {
  if (slot >= 0) ttp_stats[slot]++;
  m_freem(m);
}

// The tag block at the front, converted to host order and kept as tag 36.
// False: a shortage or a block that does not lie inside the packet.
bool ttp_take_tag_block(struct mbuf *&m) {
  if (m->m_pkthdr.len <= 40) return true;
  uint8_t b[40];
  m_copydata(m, 0, 40, b);
  uint32_t magic;
  memcpy(&magic, b, 4);
  if (be32(magic) != PFE_TAG_MAGIC_IN) return true;
  uint16_t dl;
  memcpy(&dl, b + 4, 2);
  const int total = 40 + be16(dl);
  if (m->m_pkthdr.len < total) return false;
  struct m_tag *t = ttp_tag_add(m, TTP_TAG_PFE, total);
  if (t == nullptr) return false;
  m_copydata(m, 0, total, tag_data(t));
  auto *blk = static_cast<struct pfe_tag_block *>(tag_data(t));
  tag_block_swap(blk);
  m_adj(m, total);
  return true;
}

void ttp_input_l3(struct mbuf *m, const ttp_rx &h, ifl_t *ifl, uint32_t tnp_src) {
  ifl_count_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
  if (h.hint & TTP_HINT_TAG33) {
    if (ttp_tag_add(m, TTP_TAG_MARK33, 0) == nullptr) return ttp_drop(m, TTPS_RCV_SHORTAGE);
    ttp_stats[TTPS_TAG33]++;
  }
  switch (h.proto) {
    case TTP_PROTO_IPV4: {
      // The header checksum is recomputed: the engines may have rewritten
      // the header without it.
      if (m->m_pkthdr.len < 20 || (m = m_pullup(m, 20)) == nullptr) {
        if (m != nullptr) m_freem(m);
        return;
      }
      uint8_t *ip = mtod(m, uint8_t *);
      const int hl = (ip[0] & 0xF) * 4;
      if (hl < 20 || m->m_pkthdr.len < hl || (m = m_pullup(m, hl)) == nullptr) {
        if (m != nullptr) m_freem(m);
        return;
      }
      ip = mtod(m, uint8_t *);
      ip[10] = ip[11] = 0;
      uint32_t sum = 0;
      for (int i = 0; i < hl; i += 2) sum += uint32_t{ip[i]} << 8 | ip[i + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      sum = ~sum & 0xFFFF;
      ip[10] = static_cast<uint8_t>(sum >> 8);
      ip[11] = static_cast<uint8_t>(sum);
      if (ttp_debug_proto != 0 && ip[9] == ttp_debug_proto) {
        char src[16];
        snprintf(src, sizeof src, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
        kern_log(LOG_WARNING, "TTP IPv4 proto %d length %u from %s ifl %u\n", ip[9],
                 static_cast<unsigned>(m->m_pkthdr.len), src, h.ifl);
      }
      ttp_count_proto(h.proto);
      ip_recv_input(m);
      return;
    }
    case 3:
    case 4:
    case 5:
      if (struct m_tag *t = ttp_tag_add(m, TTP_TAG_MPLS_SRC, 4)) memcpy(tag_data(t), &tnp_src, 4);
      ttp_stats[TTPS_PROTO0 + 5]++;
      tag_recv_input(m);
      return;
    case TTP_PROTO_IPV6:
      ttp_count_proto(h.proto);
      ip6_recv_input(m);
      return;
    case TTP_PROTO_ISO:
      ttp_count_proto(h.proto);
      clnp_recv_input(m);
      return;
    case TTP_PROTO_VPLS:
      ttp_count_proto(h.proto);
      vpls_recv_input(m);
      return;
    default:
      ttp_count_proto(h.proto);
      kern_log(LOG_WARNING, "TNP tunnel for proto %u not supported\n", h.proto);
      m_freem(m);
  }
}

}  // namespace

void if_pfe_ttp_input(struct mbuf *m) {
  if (!ttp_capable() && !issu_window()) {
    m_freem(m);
    return;
  }
  const auto *th = mtod(m, const struct tnp_hdr *);
  const int thlen = tnp_hdr_len_of(th->th_vp);
  const uint32_t tnp_src = tnp_hdr_src(th);
  if (m->m_pkthdr.len < thlen + static_cast<int>(sizeof(struct ttp_hdr)) ||
      (m = m_pullup(m, thlen + sizeof(struct ttp_hdr))) == nullptr) {
    if (m != nullptr) m_freem(m);
    ttp_stats[TTPS_RCV_SHORTAGE]++;
    return;
  }
  struct ttp_hdr raw;
  memcpy(&raw, mtod(m, uint8_t *) + thlen, sizeof raw);
  const ttp_rx h = {raw.th_type, raw.th_prio, raw.th_proto, be32(raw.th_ifl), be32(raw.th_hint),
                    be16(raw.th_len), static_cast<uint16_t>(raw.th_destmask[0] << 8 | raw.th_destmask[1]),
                    be32(raw.th_nh)};
  if (h.hint & TTP_HINT_LOG) {
    kern_log(LOG_DEBUG, "if_pfe_ttp_input: type %d pri %d proto %d length %d hint 0x%x\n", h.type, h.prio, h.proto,
             h.len, h.hint);
    kern_log(LOG_DEBUG, "if_pfe_ttp_input: input ifl %d nh_destmask 0x%x nh_index %d\n", h.ifl, h.destmask, h.nh);
  }
  if (free_clusters() < m_ncl_sys_thresh_low) {
    const bool pass = (h.prio == 3 && free_clusters() >= m_ncl_sys_thresh_medium) || h.prio == 4 || h.prio == 5;
    if (!pass) return ttp_drop(m, TTPS_RCV_SHORTAGE);
  }
  if (services_gateway() && qrv_cap_p->replica && (h.type == TTP_TYPE_L2_OUT || h.type == TTP_TYPE_L3_OUT)) {
    m_adj(m, 16);
    if (ttp_appendrcvbuf(m) != 0) m_freem(m);
    return;
  }
  // The TNP header was counted once, by the network layer's input.
  m_adj(m, thlen + static_cast<int>(sizeof(struct ttp_hdr)));
  ifl_t *ifl = ifl_lookup_index(h.ifl);
  if (ifl == nullptr) return ttp_drop(m, TTPS_NO_IFL);
  ifd_t *ifd = ifl->ifl_dev;
  struct pfe_ifd *pi = if_pfe_ifd_get(ifd);
  if (h.type == TTP_TYPE_L2_IN && (h.hint & TTP_HINT_L2_ADJUST) && pi != nullptr && pi->pi_l2_adjust != nullptr) {
    const int n = pi->pi_l2_adjust(ifd, m);
    if (n != 0) m_adj(m, n);
  }
  if (!ttp_take_tag_block(m)) return ttp_drop(m, TTPS_RCV_SHORTAGE);
  if (!ttp_accepts(ifl)) return ttp_drop(m, TTPS_NOT_ACCEPTED);
  ifl_t *under = nullptr;
  if (h.hint & TTP_HINT_UNDERLYING) {
    uint32_t idx;
    if (!ttp_take(m, &idx, 4)) return ttp_drop(m, TTPS_RCV_SHORTAGE);
    under = ifl_lookup_index(be32(idx));
    if (under == nullptr) return ttp_drop(m, TTPS_NO_IFL);
    (void)irb_store_underlying_ifl(under, m, ifl);
  }
  if (h.hint & TTP_HINT_VALUE16) {
    uint16_t v;
    if (!ttp_take(m, &v, 2)) return ttp_drop(m, TTPS_RCV_SHORTAGE);
    if (struct m_tag *t = ttp_tag_add(m, TTP_TAG_VALUE16, 2)) memcpy(tag_data(t), &v, 2);
  }
  m->m_pkthdr.rcvif =
      h.type == TTP_TYPE_L3_IN && h.proto != TTP_PROTO_VPLS && under != nullptr ? under->ifl_index : ifl->ifl_index;
  m->m_pkthdr.nh_idx = null_nh_idx;
  ifd_t *tap_dev = nullptr;
  if (h.type == TTP_TYPE_TAP) {
    ttp_stats[TTPS_TAP]++;
    tap_dev = ifd_find("tap", 3);
  }
  {
    const bool pseudo = h.type == TTP_TYPE_L3_IN || h.type == TTP_TYPE_TAP;
    if (h.type == TTP_TYPE_TAP)
      ttp_tap("if_pfe_ttp_input", tap_dev, nullptr, m, pseudo, h.proto, 7, 7);
    else
      ttp_tap("if_pfe_ttp_input", ifd, ifl, m, pseudo, h.proto, 3, 1);
  }
  if (h.type == TTP_TYPE_TAP) {
    if_pfe_tap_input(h.proto, m);
    return;
  }
  if (pi != nullptr && (pi->pi_flags & PFE_IFD_DISCARD_TTP)) {
    ifl_count_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
    m_freem(m);
    return;
  }
  if (h.hint & TTP_HINT_AUTOSENSE) {
    ttp_stats[TTPS_L2_INPUT]++;
    if (pi == nullptr || pi->pi_input == nullptr) return ttp_drop(m, -1);
    if (ttp_tag_add(m, h.type == TTP_TYPE_L2_IN ? TTP_TAG_AUTOSENSE_L2 : TTP_TAG_AUTOSENSE, 0) == nullptr)
      return ttp_drop(m, TTPS_RCV_SHORTAGE);
    kern_log(LOG_DEBUG, "TTP autosense ifl %u\n", ifl->ifl_index);
    pi->pi_input(ifd, m);
    return;
  }
  switch (h.type) {
    case TTP_TYPE_L2_IN:
      if (pi != nullptr && pi->pi_input != nullptr) {
        ttp_stats[TTPS_L2_INPUT]++;
        pi->pi_input(ifd, m);
      } else if (ifd->ifd_kind == 12) {
        ttp_stats[TTPS_L2_INPUT]++;
        gre_l2input(ifl, m);
      } else {
        m_freem(m);
      }
      return;
    case TTP_TYPE_L3_IN:
      ttp_input_l3(m, h, ifl, tnp_src);
      return;
    default:
      ttp_drop(m, TTPS_BAD_TYPE);
  }
}

// ---- plane selection ------------------------------------------------------------

namespace {

constexpr uint32_t PT_PFE = 2, PT_FEB = 5, PT_SFEB = 6, PT_PLANE_FEB = 13, PT_PLANE_SLOT = 14, PT_LCC = 10,
                   PT_ONE = 1, PT_SPC = 12, PT_AFEB = 17, PT_NPC = 25;

bool try_addr(uint32_t type, uint32_t index, uint32_t *addr) {
  return pfe_peer_active_get_addr(type, index, addr) == 0;
}

// Mode 0: among slots 0..3 with a ready peer, the first Online one, else
// the first ready one.
bool select_mode0(uint32_t *addr) {
  int first_ready = -1, chosen = -1;
  for (int s = 0; s < 4 && chosen < 0; s++) {
    uint32_t a;
    if (!try_addr(PT_PFE, s, &a)) continue;
    if (first_ready < 0) first_ready = s;
    struct pfe_peer *p = pfe_peer_lookup(PT_PFE, s);
    if (p != nullptr && p->peer_state == PFE_MGMT_STATE_ONLINE) chosen = s;
  }
  if (chosen < 0) chosen = first_ready;
  if (chosen < 0) return false;
  (void)try_addr(PT_PFE, chosen, addr);
  if (chosen != next_slot) {
    kern_log(LOG_INFO, "if_pfe_ttp: changing TTP slot to %d (addr %u) from slot %d\n", chosen, *addr, next_slot);
    next_slot = chosen;
  }
  return true;
}

bool select_pfe(uint32_t *addr) {
  switch (ttp_output_mode) {
    case 1:
      for (int i = 0; i < 4; i++) {
        next_slot = next_slot >= 3 ? 0 : next_slot + 1;
        if (try_addr(PT_PFE, next_slot, addr)) return true;
      }
      return false;
    case 2:
      if (try_addr(PT_PFE, ttp_output_slot, addr)) return true;
      return select_mode0(addr);
    case 3:
      for (int s = 0; s < 2; s++)
        if ((ttp_output_mask & (1u << s)) && try_addr(PT_PFE, s, addr)) return true;
      return false;
    default:
      return select_mode0(addr);
  }
}

}  // namespace

int if_pfe_ttp_select_plane(ifd_t *ifd, ifl_t *ifl, uint32_t *addr) {
  struct pfe_ifd *pi = if_pfe_ifd_get(ifd);
  const int s = pi != nullptr ? pi->pi_fpc_slot : PFE_NO_SLOT;
  const bool cluster = nmchassis_cluster_is_enabled();
  if (peer_type_exists(PT_LCC)) {
    if (!cluster) return try_addr(PT_LCC, 0, addr) ? 0 : EHOSTUNREACH;
    if (s != PFE_NO_SLOT) {
      const int cs = nmchassis_global_fpc_slot_to_chassis_slot(s);
      return cs >= 0 && try_addr(PT_LCC, cs, addr) ? 0 : EHOSTUNREACH;
    }
    const int n = nmchassis_get_max_chassis_id();
    const int local = nmchassis_get_local_chassis_slot_number();
    for (int i = 0; i < n; i++)
      if (try_addr(PT_LCC, (local + i) % n, addr)) return 0;
    return EHOSTUNREACH;
  }
  if (peer_type_exists(PT_ONE)) return try_addr(PT_ONE, 0, addr) ? 0 : EHOSTUNREACH;
  bool failed = false;
  if (peer_type_exists(PT_SFEB)) {
    if (try_addr(PT_SFEB, s, addr)) return 0;
    failed = true;
  }
  if (peer_type_exists(PT_AFEB)) {
    if (ifd->ifd_kind == 724 && ifl != nullptr && ifl_unit(ifl) == 16383 &&
        !(ifd->ifd_controller != nullptr && if_pfe_ifd_get(ifd->ifd_controller) != nullptr &&
          ifd->ifd_controller->ifd_kind == 4)) {
      const uint32_t pic = pi != nullptr ? pi->pi_pic_slot : 0;
      *addr = ((pic + 1) & 0x1F) << 8 | ((static_cast<uint32_t>(s) + 16) & 0x3F);
      return 0;
    }
    return try_addr(PT_AFEB, s, addr) ? 0 : EHOSTUNREACH;
  }
  if (peer_type_exists(PT_NPC)) {
    const int idx = cluster ? nmchassis_global_fpc_slot_to_chassis_slot(s) : s;
    return idx >= 0 && try_addr(PT_NPC, idx, addr) ? 0 : EHOSTUNREACH;
  }
  if (peer_type_exists(PT_PLANE_FEB)) {
    const uint8_t slot = s < 6 ? current_ttp_map[s] : 0xFF;
    return slot <= 5 && try_addr(PT_PLANE_SLOT, slot, addr) ? 0 : EHOSTUNREACH;
  }
  if (try_addr(PT_FEB, s, addr)) return 0;
  if (peer_type_exists(PT_SPC)) return try_addr(PT_SPC, s, addr) ? 0 : EHOSTUNREACH;
  if (failed) return EHOSTUNREACH;
  if (peer_type_exists(PT_PFE)) return select_pfe(addr) ? 0 : EHOSTUNREACH;
  return EHOSTUNREACH;
}

uint8_t pfe_peer_get_active_feb_slot(int plane) {
  return plane >= 0 && plane < 6 ? current_ttp_map[plane] : 0xFF;
}

uint32_t if_pfe_get_ttp_output_addr(void) { return ttp_output_addr; }

// ---- send -----------------------------------------------------------------------

namespace {

// Address families to TTP protocol numbers.
constexpr struct {
  uint8_t af, proto;
} ttp_af_protos[] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27},
                     {51, 36}, {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}};

uint8_t ttp_proto_of_af(unsigned af) {
  for (const auto &e : ttp_af_protos)
    if (e.af == af) return e.proto;
  return 1;
}

// Device kinds whose cookie carries the loss priority.
bool plp_cookie_kind(unsigned k) {
  return (k >= 39 && k <= 49) || k == 54 || k == 66 || k == 74 || k == 85 || k == 121 || k == 122;
}

int ttp_out_fail(struct mbuf *m, int slot, int error) {
  if (slot >= 0) ttp_stats[slot]++;
  m_freem(m);
  return error;
}

}  // namespace

void if_pfe_ttp_marbin_plp_fill(const struct ttp_info *ti, ifl_t *ifl, int plp, uint8_t *dst) {
  if (ti == nullptr || dst == nullptr) return;
  if (plp) {
    dst[0] = ti->ti_cookie;
    dst[1] = ti->ti_cookie_flags | TTP_COOKIE_PLP_BITS;
    dst[2] = dst[3] = 0;
    return;
  }
  if (ifl != nullptr && if_pfe_need_cookie_fr(ifl)) {
    const uint32_t w = if_pfe_getrewrite(ifl, 0);
    memcpy(dst, &w, sizeof w);
    return;
  }
  dst[0] = ti->ti_cookie;
  dst[1] = ti->ti_cookie_flags & ~TTP_COOKIE_PLP_BITS;
  dst[2] = dst[3] = 0;
}

int if_pfe_ttp_output(ifd_t *ifd, struct mbuf *m) {
  if (ifd == nullptr) return ttp_out_fail(m, -1, ENETDOWN);
  struct pfe_ifd *pi = if_pfe_ifd_get(ifd);
  if (pi != nullptr && (pi->pi_flags & (PFE_IFD_NO_OUTPUT | PFE_IFD_RX_ONLY))) return ttp_out_fail(m, -1, EOPNOTSUPP);
  ifl_t *ifl = RAW_IF_OUT_IFL(m) != 0 ? ifl_lookup_index(RAW_IF_OUT_IFL(m)) : nullptr;
  const uint32_t attr = TTP_PKT_ATTR(m);
  const bool l3 = attr & TTP_PA_L3;
  uint8_t proto = 0;
  if (l3) {
    if (struct m_tag *t = m_tag_locate(m, 0, TTP_TAG_PROTO, nullptr); t != nullptr && t->mt_len >= 1) {
      proto = *static_cast<uint8_t *>(tag_data(t));
    } else {
      if (TTP_PA_AF(attr) == 0) return ttp_out_fail(m, -1, EAFNOSUPPORT);
      proto = ttp_proto_of_af(TTP_PA_AF(attr));
    }
  }
  struct m_tag *rewrite = (attr & TTP_PA_REWRITE) ? m_tag_locate(m, 0, TTP_TAG_REWRITE, nullptr) : nullptr;
  // Units of devices that stand for another device's units.
  if (ifl != nullptr && (ifd->ifd_kind == 29 || ifd->ifd_kind == 104)) {
    ifd_t *out = pi != nullptr ? pi->pi_output_dev : nullptr;
    ifl_t *same = out != nullptr ? ifl_find(out, ifl_unit(ifl)) : nullptr;
    if (same == nullptr) return ttp_out_fail(m, -1, ENETDOWN);
    ifl = same;
    ifd = out;
    pi = if_pfe_ifd_get(ifd);
  } else if (ifl != nullptr && ifd->ifd_kind == 107) {
    ifl_t *mapped = pi != nullptr ? ifl_lookup_index(pi->pi_ifl_map) : nullptr;
    if (mapped == nullptr) return ttp_out_fail(m, -1, ENETDOWN);
    ifl = mapped;
    ifd = ifl->ifl_dev;
    pi = if_pfe_ifd_get(ifd);
  }
  if ((!ttp_capable() && !issu_window()) || !ttp_accepts(ifl)) return ttp_out_fail(m, TTPS_REFUSED, ENETDOWN);
  uint32_t dst = 0;
  ifd_t *uplink = nullptr;
  uint8_t uplink_cookie[8];
  int uplink_cookie_len = 0;
  const uint8_t slot = pi != nullptr ? pi->pi_fpc_slot : PFE_NO_SLOT;
  if (slot == PFE_NO_SLOT && product_in(35, 46)) {
    dst = tnp_local_addr;
  } else if (services_gateway() && qrv_re_type == 6) {
    // Not the replica: the selection fails, and a failed selection takes the fallback address.
    if (qrv_cap_p->replica)
      dst = tnp_local_addr;
    else if ((dst = ttp_output_addr) == 0)
      return ttp_out_fail(m, TTPS_REFUSED, ENETDOWN);
  } else {
    // A device sharing an uplink another system owns sends over the
    // uplink unit its unit names, with the uplink device's cookie.
    ifd_t *sel_dev = ifd;
    ifl_t *sel_ifl = ifl;
    if (ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd)) {
      const struct sul_ifl_state *st = ifl != nullptr ? ifl->ifl_sul : nullptr;
      ifl_t *up = st != nullptr && st->ss_peer_index != 0 ? ifl_lookup_index(st->ss_peer_index) : nullptr;
      if (up == nullptr || up->ifl_dev == nullptr) return ttp_out_fail(m, TTPS_NO_IFL, ENETDOWN);
      uplink = up->ifl_dev;
      const struct pfe_ifd *ur = if_pfe_ifd_get(uplink);
      if (ur != nullptr && ur->pi_uplink_cookie != nullptr) {
        uplink_cookie_len = ur->pi_uplink_cookie(uplink, ifl, uplink_cookie);
        if (uplink_cookie_len < 0 || uplink_cookie_len > static_cast<int>(sizeof uplink_cookie)) uplink_cookie_len = 0;
      }
      sel_dev = uplink;
      sel_ifl = up;
    }
    if (if_pfe_ttp_select_plane(sel_dev, sel_ifl, &dst) != 0) {
      if (ttp_output_addr == 0) return ttp_out_fail(m, TTPS_REFUSED, ENETDOWN);
      dst = ttp_output_addr;
    }
  }
  // A device that is down only because its keepalives failed still sends
  // its own link-control frames: they are what brings it back up.
  const bool ka_only = (ifd->ifd_status & IFS_DOWNMASK) == SPPP_LINKDOWN && !(ifd->ifd_flags & IFDF_DOWNMASK);
  if (ifd_is_down_state(ifd) && !(ka_only && (m->m_flags & SPPP_M_LINKCTL)))
    return ttp_out_fail(m, TTPS_DEV_DOWN, ENETDOWN);
  if (pi == nullptr) return ttp_out_fail(m, TTPS_NO_PFE, ENETDOWN);
  if (!l3 && ifl != nullptr && ifl->ifl_encap == 13) {
    m = ether_set_vlan_user_prior(ifl, m);
    if (m == nullptr) return ENOBUFS;
  }
  ttp_tap("if_pfe_ttp_output", ifd, ifl, m, l3, proto, 2, 0);
  // Rewrite information of link-layer frames, first match.
  uint8_t ifl_cookie[8];
  int ifl_cookie_len = 0;
  if (!l3) {
    int error = 0;
    if (ifd->ifd_kind == 80)
      error = irb_append_rewrite_info(ifd, m);
    else if (pi->pi_ttp.ti_integrated_rewrite)
      error = gorsk_append_rewrite_info(&m, ifl, ifd, (attr & TTP_PA_PLP) != 0);
    else if (ifd->ifd_kind == 13)
      error = if_pfe_tun_append_rewrite_info(&m, ifd);
    else if (rewrite != nullptr && rewrite->mt_len != 0) {
      struct mbuf *n = tnp_m_prepend(m, rewrite->mt_len);
      if (n == nullptr) return ttp_out_fail(nullptr, TTPS_NOBUFS, ENOBUFS);
      m = n;
      memcpy(mtod(m, void *), tag_data(rewrite), rewrite->mt_len);
    } else if (pi->pi_ifl_cookie != nullptr && ifl != nullptr)
      ifl_cookie_len = pi->pi_ifl_cookie(ifd, ifl, ifl_cookie);
    if (error != 0) return error;  // the rewrite routines release the packet on error
  }
  // Sizes.
  const int dev_cookie = !l3 ? pi->pi_ttp.ti_cookie_len : 0;
  if (l3) uplink_cookie_len = 0;
  int ttp_len = m->m_pkthdr.len + uplink_cookie_len + dev_cookie + ifl_cookie_len;
  int room = 20 + uplink_cookie_len + dev_cookie + ifl_cookie_len;
  int taglen = 0;
  struct m_tag *pfetag = nullptr;
  if (ttp_platform_dependent_find_pfe_tag != nullptr) {
    pfetag = ttp_platform_dependent_find_pfe_tag(m, l3, &taglen);
    if (pfetag == nullptr) taglen = 0;
    ttp_len += taglen;
    room += taglen;
  }
  if (services_gateway() && qrv_cap_p->replica) {
    int raised = room;
    while (raised % 4 != 2) raised++;
    ttp_len += raised - room;
    room = raised;
  }
  struct mbuf *n = tnp_m_prepend(m, room);
  if (n == nullptr) {
    ttp_stats[TTPS_NOBUFS]++;
    return ENOBUFS;
  }
  m = n;
  if (m->m_len < room && (m = m_pullup(m, room)) == nullptr) {
    ttp_stats[TTPS_NOBUFS]++;
    return ENOBUFS;
  }
  // Everything TTP adds is written or zero: no kernel memory reaches an engine.
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, room);
  auto *th = reinterpret_cast<struct ttp_hdr *>(p);
  th->th_len = be16(static_cast<uint16_t>(ttp_len));
  uint32_t hint = 0;
  if (l3) {
    if (ifl == nullptr) return ttp_out_fail(m, TTPS_REFUSED, ENETDOWN);
    th->th_type = TTP_TYPE_L3_OUT;
    th->th_proto = proto;
    th->th_ifl = be32(ifl->ifl_index);
  } else {
    th->th_type = TTP_TYPE_L2_OUT;
    th->th_proto = rewrite != nullptr ? TTP_PROTO_REWRITE : 0;
    th->th_ifl = be32(uplink != nullptr ? uplink->ifd_index : ifd->ifd_index);
    if (rewrite == nullptr) hint |= TTP_HINT_L2;
  }
  uint8_t prio = attr & TTP_PA_PRIO;
  if (lt_feature_status && m_tag_locate(m, 0, TTP_TAG_LOCAL_TRAFFIC, nullptr) == nullptr) {
    // No device is marked for the restricted queue: every one takes the
    // feature's own.
    prio = static_cast<uint8_t>(lt_output_queue & TTP_PA_PRIO);
    hint = TTP_HINT_LT_QUEUE;
  }
  th->th_destmask[0] = pi->pi_ttp.ti_hdr10[0];
  th->th_destmask[1] = pi->pi_ttp.ti_hdr10[1];
  th->th_pktprio = prio;
  if (attr & TTP_PA_HINT1) hint |= TTP_HINT_PKTFLAG;
  if (attr & TTP_PA_PLP) hint |= TTP_HINT_PLP;
  if (m_tag_locate(m, 0, TTP_TAG_FLAG35, nullptr) != nullptr) hint |= TTP_HINT_TAG35;
  th->th_hint = hint;  // host order, as the engines read it from the routing engine
  uint8_t *q = p + 20;
  if (uplink_cookie_len > 0) {
    memcpy(q, uplink_cookie, uplink_cookie_len);
    q += uplink_cookie_len;
  }
  if (pfetag != nullptr && ttp_platform_dependent_copy_pfe_tag != nullptr) {
    (void)ttp_platform_dependent_copy_pfe_tag(m, q, pfetag, taglen, l3, ttp_len);
    q += taglen;
  }
  if (dev_cookie > 0) {
    if (plp_cookie_kind(ifd->ifd_kind)) {
      if (dev_cookie >= 4) if_pfe_ttp_marbin_plp_fill(&pi->pi_ttp, ifl, (attr & TTP_PA_PLP) != 0, q);
    } else if (ifd->ifd_kind == 14) {
      q[0] = static_cast<uint8_t>(pi->pi_ttp.ti_cookie + ((attr & TTP_PA_PLP) ? 0x18 : 0));
    } else {
      q[0] = pi->pi_ttp.ti_cookie;
    }
    q += dev_cookie;
  }
  if (ifl_cookie_len > 0) {
    memcpy(q, ifl_cookie, ifl_cookie_len);
    if (pi->pi_cookie_complete != nullptr) pi->pi_cookie_complete(ifd, ifl, q, ifl_cookie_len);
  }
  if (l3 && ttp_debug_l3_only_pkts)
    kern_log(LOG_DEBUG,
             "ttp_data %p, l3-start %p; ttp_len %u, l3-len %u; tty-typ %u, ttp-hint 0x%x, ttp-proto %u, "
             "ttp-ifl %u, ttp-nh %u, destmask 0x%x\n",
             p, p + room, static_cast<unsigned>(ttp_len), static_cast<unsigned>(m->m_pkthdr.len - room), th->th_type,
             hint, th->th_proto, be32(th->th_ifl), 0u, static_cast<unsigned>(th->th_destmask[0] << 8 | th->th_destmask[1]));
  ttp_stats[TTPS_SENT]++;
  int error;
  if (!product_in(35, 46) && tnp_addr_is_local(dst)) {
    error = ttp_appendrcvbuf(m);
    if (error != 0) m_freem(m);
  } else {
    error = tnp_output_internal(m, dst, 0, TNP_PROTO_TTP, nullptr, nullptr, 0);
  }
  if (error != 0) {
    ttp_stats[TTPS_SENT]--;
    if (error == EHOSTUNREACH) ttp_stats[TTPS_NO_PFE]++;
    if (error == ENOBUFS) ttp_stats[TTPS_NOBUFS]++;
  }
  return error;
}

// ---- forwarding-engine tag hooks --------------------------------------------------

struct m_tag *usp_find_pfe_tag_in_mbuf(struct mbuf *m, int, int *len) {
  struct m_tag *t = m_tag_locate(m, 0, TTP_TAG_PFE, nullptr);
  if (t == nullptr) return nullptr;
  const auto *blk = static_cast<const struct pfe_tag_block *>(tag_data(t));
  if (t->mt_len >= sizeof *blk && blk->ptb_magic == PFE_TAG_MAGIC_OUT) *len = blk->ptb_len + 40;
  return t;
}

int usp_copy_pfe_tag_to_ttp_data(struct mbuf *m, uint8_t *dst, struct m_tag *tag, int taglen, int, int ttp_len) {
  if (tag == nullptr) return 0;
  auto *blk = static_cast<struct pfe_tag_block *>(tag_data(tag));
  const uint32_t before = blk->ptb_l3_offset;
  blk->ptb_l3_offset = static_cast<uint32_t>(ttp_len - taglen) - before;
  if (ttp_l3_offset_debug)
    kern_log(LOG_DEBUG,
             "L3 offset for mbuf_ptr:%p is ttp_len:%u- (ip_len:%u + pfe_tag_len:%u = %u, in_ifl: 0x%x, out_ifl:0x%x \n",
             m, static_cast<unsigned>(ttp_len), before, static_cast<unsigned>(taglen), blk->ptb_l3_offset,
             blk->ptb_in_ifl, blk->ptb_out_ifl);
  tag_block_swap(blk);
  // The copy never reads past the tag's own bytes.
  const int n = taglen < tag->mt_len ? taglen : tag->mt_len;
  memcpy(dst, blk, n);
  m_tag_delete(m, tag);
  return 1;
}

// ---- system configuration and sysctls ------------------------------------------------

void if_pfe_ttp_map_get(struct rts_sysconf_msg *msg) { memcpy(msg->ttp_map.slot, current_ttp_map, 6); }

// The map is stored and announced even when it is unchanged.
void if_pfe_ttp_map_set(struct rts_sysconf_msg *msg) {
  memcpy(current_ttp_map, msg->ttp_map.slot, 6);
  rts_sysconf_ifstate_change(SYSCONF_TTP_MAP);
}

void if_pfe_ttp_outputmask_get(struct rts_sysconf_msg *msg) { msg->ttp_out_mask = ttp_output_mask; }

void if_pfe_ttp_outputmask_store(uint32_t mask) {
  if (mask == ttp_output_mask) return;
  ttp_output_mask = mask;
  rts_sysconf_ifstate_change(SYSCONF_TTP_OUTMASK);
}

void if_pfe_ttp_outputmask_set(struct rts_sysconf_msg *msg) { if_pfe_ttp_outputmask_store(msg->ttp_out_mask); }

namespace {

int sctl_pfe_ttp_map(SYSCTL_HANDLER_ARGS) {
  uint8_t map[6];
  memcpy(map, current_ttp_map, sizeof map);
  int error = sysctl_handle_opaque(oidp, map, sizeof map, req);
  if (error != 0 || req->newptr == nullptr) return error;
  memcpy(current_ttp_map, map, sizeof map);
  rts_sysconf_ifstate_change(SYSCONF_TTP_MAP);
  return 0;
}

}  // namespace

SYSCTL_DECL(_net_pfe);
SYSCTL_PROC(_net_pfe, OID_AUTO, ttp_map, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sctl_pfe_ttp_map, "S",
            "TTP plane map");
