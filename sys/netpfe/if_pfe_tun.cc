// The forwarding side of tunnel devices on tunnel PICs. The tunnel layer
// creates the devices; this driver checks their descriptors first, gives
// each a forwarding context with its tunnel status word, configures their
// units, asks the engines for the status, and tells every engine the
// channel of each tunnel unit and the unit its packets leave by.

#include "netpfe/if_pfe_tun.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_lt.h"
#include "net/if_pic.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "netkey/ipsec_if.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_dsl.h"
#include "netpfe/if_pfe_es.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kIfMajor = 3;
constexpr uint16_t kTunnelPics[] = {691, 692, 698, 702, 703, 705, 723, 745, 746};
constexpr uint16_t kRewritePics[] = {689, 690, 691, 692, 698, 699, 702, 703, 704, 705, 723, 745, 746};
constexpr uint32_t kChannelMask = 0x1fff;
constexpr uint16_t kNoCookie = 0xffff;
constexpr uint8_t kLtTypeEther = 35, kLtTypeOther = 51;
constexpr uint8_t kIpsecUnit = 18;

// A tunnel device's forwarding context and its status word, one block.
struct tun_context {
  struct if_pfe_ifd_context ctx;
  uint32_t status;
};

// One context allocated ahead, taken by the next completed add.
struct tun_context *if_pfe_tun_memory;
bool if_pfe_tun_message_registered;

void count(if_pfe_tun_event ev) { if_pfe_tun_errors[ev]++; }

template <size_t N>
bool listed(const uint16_t (&list)[N], uint16_t v) {
  for (uint16_t x : list)
    if (x == v) return true;
  return false;
}

bool traced(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & IF_PFE_TRACE_DEBUG);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

struct tun_context *alloc_context() {
  return static_cast<struct tun_context *>(malloc(sizeof(struct tun_context), M_DEVBUF, M_NOWAIT | M_ZERO));
}

// The validation of an add: the event the descriptor fails on, or none.
bool bad_descriptor(const ifmedia_t *m, if_pfe_tun_event *ev) {
  if (m == nullptr) return *ev = TUN_EV_NO_MEDIA, true;
  if (m->ifm_porttype != IF_PFE_TUN_PORTTYPE) return *ev = TUN_EV_BAD_PORTTYPE, true;
  if (m->ifm_fpc_slot >= qrv_router_max_fpc_slots) return *ev = TUN_EV_BAD_FPC, true;
  if (m->ifm_pic > 3) return *ev = TUN_EV_BAD_PIC, true;
  if (IF_PFE_TUN_MEDIA_PORT(m) != 0) {
    const struct pic *p = pic_find(m->ifm_fpc_slot, m->ifm_pic);
    if (p == nullptr || !listed(kTunnelPics, p->pic_id)) return *ev = TUN_EV_NOT_TUNNEL_PIC, true;
  }
  if (IF_PFE_TUN_MEDIA_CHANNEL(m) != 0) return *ev = TUN_EV_CHANNEL, true;
  return false;
}

void release_context(ifd_t *ifd) {
  if_pfe_ifd_context_free(ifd);
  ifd->ifd_pfe = nullptr;
}

// Step 1 of a completed add: the context, its queue statistics and the
// platform's share, or nothing at all.
void create_context(ifd_t *ifd, uint32_t change) {
  struct tun_context *t = if_pfe_tun_memory;
  if_pfe_tun_memory = nullptr;
  if (t == nullptr) {
    count(TUN_EV_NO_SPARE);
    if ((t = alloc_context()) == nullptr) {
      count(TUN_EV_CTX_NOMEM);
      return;
    }
  }
  memset(t, 0, sizeof *t);
  struct if_pfe_ifd_context *c = &t->ctx;
  ifd->ifd_pfe = c;
  // A device with queues gets its queue-counter blocks; one without keeps none.
  if (c->queues != 0 && ifd_q_stats_alloc(ifd) != 0) {
    release_context(ifd);
    return;
  }
  if (if_pfe_platform_ifd_config != nullptr && if_pfe_platform_ifd_config(ifd, IFOP_ADD) != 0) {
    release_context(ifd);
    return;
  }
  c->driver = &if_pfe_tun_driver;
  c->drv_state2 = &t->status;
  c->tlv_stat_size = IF_PFE_TUN_TLV_STAT_SIZE;
  c->misc_handler = if_pfe_tun_misc_handler;
  c->sched_cookie = htons(static_cast<uint16_t>(1u << ifd->ifd_media.ifm_fpc_slot));  // the FPC mask
  if_pfe_ifd_record_fill(ifd);
  ifd_change(ifd, change);
}

// The second group of a tunnel device's statistics: the status word.
uint32_t status_tlv(ifd_t *ifd, uint8_t *at, int) {
  const uint16_t head[2] = {IF_PFE_TUN_STAT_TLV_STATUS, 8};
  memcpy(at, head, sizeof head);
  memcpy(at + sizeof head, if_pfe_tun_status(ifd), 4);
  return 8;
}

constexpr struct if_pfe_card_ifdstat_kind kTunStat = {
    .name = "if_pfe_tun_ifdstat",
    .timed_out = "if_pfe_tun_ifdstat: timed out\n",
    .request = if_msg_tun_get_info,
    .counters_tlv = status_tlv,
    .counters_tlv_len = 8,
    .second_only = 1,
};

// The queue-counter record of a tunnel unit: two arrays.
struct unit_qcounters {
  struct if_pfe_q_counter_block *blocks[2];
};

void free_qcounters(ifl_t *ifl) {
  if (ifl->ifl_pfe == nullptr || ifl->ifl_pfe->further == nullptr) return;
  auto *q = static_cast<struct unit_qcounters *>(ifl->ifl_pfe->further);
  for (struct if_pfe_q_counter_block *b : q->blocks) free(b, M_DEVBUF);
  free(q, M_DEVBUF);
  ifl->ifl_pfe->further = nullptr;
}

int alloc_qcounters(ifl_t *ifl) {
  if (ifl->ifl_pfe->further != nullptr) return 0;
  const uint16_t queues = if_pfe_ifd_nqueues(ifl->ifl_dev);
  auto *q = static_cast<struct unit_qcounters *>(malloc(sizeof(struct unit_qcounters), M_DEVBUF, M_WAITOK | M_ZERO));
  if (q == nullptr) return ENOMEM;
  ifl->ifl_pfe->further = q;
  for (struct if_pfe_q_counter_block *&b : q->blocks)
    if (int e = if_pfe_queue_counters_alloc(&b, IF_PFE_QBLOCK_SIZE(queues), queues); e != 0) {
      free_qcounters(ifl);
      return e;
    }
  return 0;
}

// ---- per-peer channels ----

int channel_add(ifl_t *ifl, struct if_pfe_tun_ident *id, uint32_t encap, int slot, struct pfe_peer *peer) {
  const int e = if_msg_ifl_channel_add(ifl, id->channel, encap != 0 ? &encap : nullptr, peer);
  if (e != 0) return e;
  id->encap[slot] = encap != 0 ? encap : null_ifl_idx;
  id->peer_mask |= 1ull << slot;
  return 0;
}

int channel_delete(struct if_pfe_tun_ident *id, uint32_t index, int slot, struct pfe_peer *peer) {
  id->peer_mask &= ~(1ull << slot);
  return if_msg_ifl_channel_delete(index, id->channel, id->encap[slot], peer, id->fpc_slot, 0);
}

// The two-byte header of output packets to the rewrite PICs: 0x80, then
// 0x80 with the PIC's port in bits 3 on.
int ifd_pic_prepend_tunnel_rewrite(struct mbuf **mp, ifd_t *ifd) {
  const struct pic *p = ifd->ifd_pic;
  if (p == nullptr || !listed(kRewritePics, p->pic_id)) return 0;
  struct mbuf *m = m_prepend_room(*mp, 2, M_NOWAIT);
  *mp = m;
  if (m == nullptr) return ENOBUFS;
  uint8_t *h = mtod(m, uint8_t *);
  h[0] = 0x80;
  h[1] = static_cast<uint8_t>(0x80 | (ifd->ifd_port << 3));
  return 0;
}

}  // namespace

extern "C" {

uint32_t if_pfe_tun_errors[TUN_EV_COUNT];

const struct if_pfe_driver if_pfe_tun_driver = {nullptr, if_pfe_tun_ifdstat_ipc, nullptr};

uint32_t *if_pfe_tun_status(const ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_tun_driver) return nullptr;
  return static_cast<uint32_t *>(ifd->ifd_pfe->drv_state2);
}

struct if_pfe_q_counter_block **if_pfe_tun_ifl_qcounters(const ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_pfe == nullptr || ifl->ifl_pfe->further == nullptr) return nullptr;
  return static_cast<struct unit_qcounters *>(ifl->ifl_pfe->further)->blocks;
}

int if_pfe_tun_ifd_start(int op, const ifmedia_t *media) {
  switch (op) {
    case IFOP_ADD: {
      if (!if_pfe_tun_message_registered && if_pfe_msg_register(if_pfe_tun_msg_block) == 0)
        if_pfe_tun_message_registered = true;
      count(TUN_EV_VALIDATE_ADD);
      if_pfe_tun_event ev;
      if (bad_descriptor(media, &ev)) {
        count(ev);
        return EINVAL;
      }
      if (if_pfe_tun_memory == nullptr && (if_pfe_tun_memory = alloc_context()) == nullptr) {
        count(TUN_EV_SPARE_NOMEM);
        return ENOMEM;
      }
      return 0;
    }
    case IFOP_CHANGE: count(TUN_EV_VALIDATE_CHANGE); return 0;
    case IFOP_DELETE: count(TUN_EV_VALIDATE_DELETE); return 0;
    default:
      count(TUN_EV_VALIDATE_OTHER);
      if_pfe_tun_errors[TUN_EV_LAST_VALIDATE_OP] = static_cast<uint32_t>(op);
      return 0;
  }
}

void if_pfe_tun_ifd_done(int op, ifd_t *ifd, uint32_t change) {
  switch (op) {
    case IFOP_ADD:
      count(TUN_EV_CTX_CREATED);
      create_context(ifd, change);
      return;
    case IFOP_CHANGE:
      if (!(ifd->ifd_flags & IFDF_PRESENT)) return;
      count(TUN_EV_DOWN_CHANGE);
      if (ifd->ifd_pfe != nullptr)
        ifd_change(ifd, change);
      else
        count(TUN_EV_CHANGE_NO_CTX);
      return;
    case IFOP_DELETE:
      count(TUN_EV_CTX_REMOVED);
      if (ifd->ifd_pfe == nullptr) {
        count(TUN_EV_REMOVE_NO_CTX);
        return;
      }
      if (if_pfe_platform_ifd_config != nullptr) (void)if_pfe_platform_ifd_config(ifd, IFOP_DELETE);
      release_context(ifd);
      return;
    default:
      count(TUN_EV_DONE_OTHER);
      if_pfe_tun_errors[TUN_EV_LAST_DONE_OP] = static_cast<uint32_t>(op);
      return;
  }
}

int if_msg_tun_get_info(ifd_t *ifd, struct pfestat_req *req) {
  return if_pfe_ifd_get_info(ifd, req, IFM_TUN_GET_INFO, "if_msg_tun_get_info");
}

int if_pfe_tun_ifdstat_ipc(ifd_t *ifd, void *msg, int index) {
  uint32_t *status = if_pfe_tun_status(ifd);
  if (status == nullptr) return EINVAL;
  auto *h = static_cast<struct ipc_msg_hdr *>(msg);
  if (h == nullptr || h->subtype != IFM_TUN_GET_INFO) return 0;
  // The whole reply is there before anything is looked up or converted.
  if (h->length < IF_PFE_TUN_INFO_REPLY_LEN) return EINVAL;
  if (traced(ifd)) kern_log(LOG_DEBUG, "if_msg_tun_get_info:(%s #%d) - reply\n", ifd->ifd_name, ifd->ifd_index);
  auto *p = reinterpret_cast<uint8_t *>(h + 1);
  struct pfestat_req *req = nullptr;
  if (if_pfestat_ntoh_get_and_relay(p + 8, p + 10, index, h, &req) != 0) {
    if (traced(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_tun_ifdstat_ipc",
               be16(p + 8), ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  const uint32_t words[2] = {be32(p), be32(p + 4)};
  const uint16_t halves[2] = {be16(p + 8), be16(p + 10)};
  memcpy(p, words, sizeof words);
  memcpy(p + 8, halves, sizeof halves);
  if (!(req->cflags & PFESTAT_CF_RELAY)) *status = words[1] >> 24;
  (void)pfestat_req_receive(req, 0, h, static_cast<uint32_t>(index));
  return 0;
}

int if_pfe_tun_ifdstat(ifd_t *ifd, int level, int, void *out) {
  if (if_pfe_tun_status(ifd) == nullptr) return -1;
  return if_pfe_card_ifdstat(ifd, level, static_cast<struct ifallstats *>(out), &kTunStat);
}

int if_pfe_tun_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out) {
  switch (type) {
    case 0:
    case 2:
      if (ifl != nullptr) return if_pfe_iflstat(ifd, level, ifl, type, static_cast<struct ifallstats *>(out));
      return if_pfe_tun_ifdstat(ifd, level, type, out);
    case 3: return ifd_get_traffic_stats(nullptr, level, static_cast<struct ifallstats *>(out), ifd);
    default: return -1;
  }
}

int if_pfe_tun_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
      if (int e = if_pfe_iflconfig_change(ifl, op, req); e != 0) return e;
      if (ifl->ifl_pfe == nullptr)
        if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
      if (ifl->ifl_pfe == nullptr) return ENOMEM;
      return alloc_qcounters(ifl);
    case IFOP_CHANGE: return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_DELETE:
      free_qcounters(ifl);
      return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

int if_pfe_tun_encap_update(struct pfe_peer *peer, int op, struct ifs_ident *hdr, struct ifl *ifl) {
  if (peer == nullptr || hdr == nullptr) return 0;
  const int slot = peer->peer_listener_index;
  if (slot < 0 || slot >= PFE_MAX_PEERS) return 0;
  void **state = rts_ifl_tunnel_state(rts_ifstate_of(hdr));
  auto *id = static_cast<struct if_pfe_tun_ident *>(*state);
  const uint64_t bit = 1ull << slot;
  if (op == IFOP_DELETE) {
    if (id == nullptr || !id->del.tunnel_present || id->channel == 0) return 0;
    return (id->peer_mask & bit) ? channel_delete(id, id->del.ifl_index, slot, peer) : 0;
  }
  if (ifl == nullptr || !if_is_tunnel_ifl(ifl)) return 0;
  const struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  const uint32_t channel = tun->tun_encaps_cookie & kChannelMask;
  if (channel == 0) return 0;
  if (id == nullptr) {
    id = static_cast<struct if_pfe_tun_ident *>(malloc(sizeof(struct if_pfe_tun_ident), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (id == nullptr) return ENOMEM;
    *state = id;
  }
  id->channel = channel;
  id->channel_wanted = tun->tun_channel_wanted;
  id->fpc_slot = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
  id->del.tunnel_present = 1;
  id->del.ifl_index = ifl->ifl_index;
  const uint32_t encap = tun->tun_encap_ifl;
  switch (op) {
    case IFOP_ADD:
      if (!id->channel_wanted) {
        id->peer_mask &= ~bit;
        return 0;
      }
      return channel_add(ifl, id, encap, slot, peer);
    case IFOP_CHANGE: {
      if ((id->peer_mask & bit) && id->encap[slot] == (encap != 0 ? encap : null_ifl_idx)) return 0;
      if (id->peer_mask & bit)
        if (int e = channel_delete(id, ifl->ifl_index, slot, peer); e != 0) return e;
      return id->channel_wanted ? channel_add(ifl, id, encap, slot, peer) : 0;
    }
    default: return 0;
  }
}

int if_pfe_tunnel_resync_encaps_channel(ifl_t *ifl, struct pfe_peer *peer) {
  const uint8_t type = ifl->ifl_subtype;
  if (type != 6 && type != 7 && type != kIpsecUnit) return -1;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return 0;
  if (type == kIpsecUnit) {
    iff_t *iff = iff_find(ifl, IF_AF_INET);
    if (iff == nullptr) return 0;
    ifl_t *encap = if_pfe_es_tunnel_encap_ifl(ipsec_get_tunnel_from_iff(iff));
    const uint16_t decrypt = ipsec_get_sa_index_from_iff(iff, 1), encrypt = ipsec_get_sa_index_from_iff(iff, 2);
    int e = 0;
    if (decrypt != kNoCookie) e = if_msg_es_ifl_channel_add(ifl, decrypt, nullptr, peer);
    // The IPsec family's tunnel keeps no destination chain: on a device of
    // the IPsec media type it counts as ready.
    const bool ready = ifd->ifd_media_type == IF_PFE_TUN_MEDIA_IPSEC;
    if (ready && encap != nullptr && encrypt != kNoCookie) e = if_msg_es_ifl_channel_add(ifl, encrypt, encap, peer);
    return e;
  }
  const struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (tun == nullptr) return 0;
  const bool ready = tun->tun_dest_ready || ifd->ifd_media_type == IF_PFE_TUN_MEDIA_IPSEC;
  if (!ready || tun->tun_encap_ifl == 0) return 0;
  uint32_t encap = tun->tun_encap_ifl;
  return if_msg_ifl_channel_add(ifl, tun->tun_encaps_cookie & kChannelMask, &encap, peer);
}

int if_pfe_tun_ifl_get_addr(struct ifl *ifl, uint8_t *len, uint8_t *buf) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_porttype != IF_PFE_TUN_PORTTYPE) panic("if_pfe_tun_ifl_get_addr not a tunnel!");
  const struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  const uint16_t first = tun != nullptr ? tun->tun_decaps_cookie : 0, second = tun != nullptr ? tun->tun_encaps_cookie : 0;
  uint8_t b[IF_PFE_TUN_ADDR_MAX];
  unsigned n = 0;
  // What does not fit the buffer refuses the whole address.
  auto put = [&](const uint8_t *p, unsigned k) {
    if (n + k > sizeof b) return false;
    memcpy(b + n, p, k);
    n += k;
    return true;
  };
  const uint8_t type = ifl->ifl_subtype;
  const bool lt = type == kLtTypeEther || type == kLtTypeOther;
  const uint8_t c1[2] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)};
  const uint8_t c2[2] = {static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second)};
  bool ok = put(c1, 2);
  if (lt) {
    const uint8_t e[2] = {0x80, lt_ifl_encaps_to_ucode_encaps(ifl->ifl_encap)};
    ok = ok && put(e, 2);
  }
  ok = ok && put(c2, 2);
  if (type == kLtTypeEther) {
    const ifl_t *peer_unit = lt_peer_ifl(ifl);
    const uint8_t e[2] = {0x80, lt_ifl_encaps_to_ucode_encaps(peer_unit != nullptr ? peer_unit->ifl_encap : 0)};
    ok = ok && put(e, 2);
  } else if (type == kLtTypeOther) {
    const uint8_t e[2] = {0x80, 0};
    ok = ok && put(e, 2);
  }
  if (type == kLtTypeEther && (ifl->ifl_encap == 14 || ifl->ifl_encap == 57)) {
    uint8_t hdr[ETHER_HDR_LEN + 16] = {};
    const uint8_t none[ETHER_ADDR_LEN] = {};
    const ifl_t *peer_unit = lt_peer_ifl(ifl);
    // Towards the peer unit's MAC from the device's block (none yet: zeros).
    const uint8_t *mac = peer_unit != nullptr ? lt_ifl_mac(peer_unit) : nullptr;
    const int h = lt_ether_hdr_build(hdr, ifl, mac != nullptr ? mac : none);
    ok = ok && h >= 0 && static_cast<unsigned>(h) <= sizeof hdr && put(hdr, static_cast<unsigned>(h));
  } else if (ifl->ifl_addr != nullptr) {
    // The link-address record's address and selector.
    const auto *sa = reinterpret_cast<const uint8_t *>(ifl->ifl_addr);
    const unsigned off = SDL_DATA + sa[SDL_NLEN], k = sa[SDL_ALEN] + sa[SDL_ALEN + 1];
    if (k != 0 && off + k <= sa[0]) ok = ok && put(sa + off, k);
  }
  if (!ok) {
    *len = 0;
    return EINVAL;
  }
  memcpy(buf, b, n);
  *len = static_cast<uint8_t>(n);
  return 0;
}

int if_pfe_tun_append_rewrite_info(struct mbuf **mp, ifd_t *ifd) {
  if (ifd == nullptr) {
    m_freem(*mp);
    *mp = nullptr;
    return ENETDOWN;
  }
  if (ifd->ifd_media_type != IF_PFE_TUN_MEDIA_REWRITE) return 0;
  return ifd_pic_prepend_tunnel_rewrite(mp, ifd);
}

int if_pfe_tun_misc_handler(ifd_t *ifd, void *arg) {
  auto *r = static_cast<struct if_pfe_tun_misc_req *>(arg);
  if (r == nullptr || r->request != 1) return EINVAL;
  r->out = ifd->ifd_media_type == IF_PFE_TUN_MEDIA_REWRITE ? 4 : 0;
  return 0;
}

}  // extern "C"
