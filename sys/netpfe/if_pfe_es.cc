// The encryption-services card driver. A device's block keeps the cookie
// pool and the card's counters; the forwarding-side context names them
// through its two private pointers. Public-key requests go to every card
// of the device's slot; their answers, and the counters the cards report,
// come back through the driver's device and unit reply slots.

#include "netpfe/if_pfe_es.h"

#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netkey/ipsec_if.h"
#include "netinet/if_ipsec_if.h"
#include "netinet/ipsec_pkcs.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMajor = 3;
constexpr uint32_t kStatusUp = 0x3;  // down and administratively down until the card says otherwise

bool replaying() { return qrv_cap_p->replica != 0; }

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void set32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void set16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
uint32_t be32(const uint8_t *p) { return ntohl(get32(p)); }
uint16_t be16(const uint8_t *p) { return ntohs(get16(p)); }
void put32(uint8_t *p, uint32_t v) { set32(p, htonl(v)); }
void put16(uint8_t *p, uint16_t v) { set16(p, htons(v)); }

// Words and half-words of a body turned over, in place.
struct flips {
  uint8_t words;      // words 0 .. words-1
  uint8_t halves[4];  // offsets of half-words, 0 ends the list
};
void swap_fields(uint8_t *b, const flips &f) {
  for (int i = 0; i < f.words; i++) set32(b + 4 * i, __builtin_bswap32(get32(b + 4 * i)));
  for (uint8_t h : f.halves)
    if (h != 0) set16(b + h, __builtin_bswap16(get16(b + h)));
}
// How far the fields of a flip list reach into a body.
uint32_t reach(const flips &f) {
  uint32_t r = 4u * f.words;
  for (uint8_t h : f.halves)
    if (h != 0 && h + 2u > r) r = h + 2u;
  return r;
}

struct pkcs_kind {
  int subtype;
  uint32_t len;
  flips request;  // to the card
  flips answer;   // from the card
};
constexpr pkcs_kind kPkcs[] = {
    {IF_MSG_ES_DH_PUBLIC, 400, {2, {8, 10, 12, 14}}, {3, {12, 14}}},
    {IF_MSG_ES_DH_SHARED, 396, {2, {8, 10, 0}}, {3, {12, 0, 0}}},
    {IF_MSG_ES_RSA_SIGN, 912, {3, {12, 14, 0}}, {4, {0, 0, 0}}},
    {IF_MSG_ES_RSA_VERIFY, 1044, {4, {16, 18, 0}}, {4, {0, 0, 0}}},
    {IF_MSG_ES_DSA_SIGN, 572, {3, {12, 14, 16}}, {3, {0, 0, 0}}},
    {IF_MSG_ES_DSA_VERIFY, 588, {3, {12, 14, 0}}, {4, {0, 0, 0}}},
};

const pkcs_kind *pkcs_of(int subtype) {
  for (const pkcs_kind &k : kPkcs)
    if (k.subtype == subtype) return &k;
  return nullptr;
}

struct if_pfe_es_dev *dev_of(ifd_t *ifd) {
  return reinterpret_cast<struct if_pfe_es_dev *>(ifd);
}

bool trace_debug(const ifd_t *ifd) { return (if_pfe_ifd_trace(ifd) & IF_PFE_TRACE_DEBUG) != 0; }

int linfo_slot(ifl_t *ifl, void *buf) {
  return if_pfe_linfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

void install_slots(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = if_pfe_es_ifdconfig;
  o.iflconfig = ipsec_iflconfig;
  o.pfe_iflconfig = if_pfe_es_iflconfig;
  o.iffconfig = ipsec_iffconfig;
  o.devinfo = if_pfe_es_devinfo;
  o.iflinfo = linfo_slot;
  o.output = if_pfe_ttp_output;
  o.stat = if_pfe_es_stat;
  o.input = nullptr;
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_es_ifdupdate);
  o.slot11 = reinterpret_cast<void *>(if_pfe_es_remove_channel);
}

void release(struct if_pfe_es_dev *d) {
  if (d->ed_pool != nullptr) free(d->ed_pool, M_DEVBUF);
  d->ed_pool = nullptr;
  if_pfe_ifd_context_free(&d->ed_ifd);
  free(d, M_IFDEVICE);
}

bool cookie_used(const uint8_t *pool, uint32_t c) { return (pool[c >> 3] >> (c & 7)) & 1; }
void cookie_mark(uint8_t *pool, uint32_t c) { pool[c >> 3] = static_cast<uint8_t>(pool[c >> 3] | (1u << (c & 7))); }
bool parity_fits(uint32_t c, int encrypt) { return (c & 1) == (encrypt ? 0u : 1u); }

// The lowest free cookie at or above `from`, IF_PFE_ES_COOKIES when none.
uint32_t lowest_free(const uint8_t *pool, uint32_t from) {
  uint32_t c = from;
  while (c < IF_PFE_ES_COOKIES) {
    if ((c & 7) == 0 && pool[c >> 3] == 0xff) {
      c += 8;
      continue;
    }
    if (!cookie_used(pool, c)) return c;
    c++;
  }
  return IF_PFE_ES_COOKIES;
}

}  // namespace

extern "C" {

const struct if_pfe_driver if_pfe_es_driver = {if_pfe_es_ifdconfig_tlv, if_pfe_es_ifdstat_ipc, if_pfe_es_iflstat_ipc};
struct ifd_add_entry ifd_add_if_pfe_es = {{}, "es-", if_pfe_es_ifd_add};

void if_pfe_es_attach(void) {
  ifd_add_register(&ifd_add_if_pfe_es);
  (void)if_pfe_msg_register(if_pfe_es_msg_block);
}

int if_pfe_es_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_es_attach();
      return 0;
    case MOD_UNLOAD:
      printf("if_pfe_es module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

uint8_t *if_pfe_es_pool_of(ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_es_driver ||
      ifd->ifd_pfe->drv_state == nullptr)
    return nullptr;
  return *static_cast<uint8_t **>(ifd->ifd_pfe->drv_state);
}

struct if_pfe_es_counters *if_pfe_es_counters_of(ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr || ifd->ifd_pfe->driver != &if_pfe_es_driver) return nullptr;
  return static_cast<struct if_pfe_es_counters *>(ifd->ifd_pfe->drv_state2);
}

int if_pfe_es_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  if (req == nullptr || req->idr_media == nullptr) return EINVAL;
  ifmedia_t *m = req->idr_media;
  const uint8_t fpc = m->ifm_fpc_slot;
  if (fpc >= qrv_router_max_fpc_slots) {
    kern_log(LOG_CRIT, "if_pfe_es: Add attempted with bad nic %d/n", fpc);
    return EINVAL;
  }
  if (m->ifm_pic > 3) {
    kern_log(LOG_CRIT, "if_pfe_es: Add attempted with bad pic %d/n", m->ifm_pic);
    return EINVAL;
  }
  if (m->ifm_porttype != IF_PFE_ES_PORTTYPE) {
    kern_log(LOG_CRIT, "if_pfe_es: Add attempted with unknown port type\n");
    return EINVAL;
  }
  auto *d = static_cast<struct if_pfe_es_dev *>(malloc(sizeof(struct if_pfe_es_dev), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (d == nullptr) return ENOMEM;
  d->ed_pool = static_cast<uint8_t *>(malloc(IF_PFE_ES_POOL_BYTES, M_DEVBUF, M_NOWAIT | M_ZERO));
  auto *ctx =
      static_cast<struct if_pfe_ifd_context *>(malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  ifd_t *ifd = &d->ed_ifd;
  ifd->ifd_pfe = ctx;
  if (d->ed_pool == nullptr || ctx == nullptr) {
    release(d);
    return ENOMEM;
  }
  ctx->driver = &if_pfe_es_driver;
  ctx->drv_state = &d->ed_pool;
  ctx->drv_state2 = &d->ed_counters;
  ctx->tlv_stat_size = IF_PFE_ES_TLV_STAT_SIZE;
  ctx->sched_cookie = htons(static_cast<uint16_t>(1u << fpc));  // the FPC mask

  ifd->ifd_status = replaying() ? req->idr_status : IFDS_P2P | kStatusUp;
  if (m->ifm_words[2] == 0) m->ifm_words[2] = IF_PFE_ES_MTU;
  m->ifm_byte0 = 2;
  m->ifm_class = 1;
  m->ifd_link = 23;
  m->ifm_media_link[0] = 13;
  ifd->ifd_media = *m;
  ifd->ifd_media_type = 16;
  ifd->ifd_mtu = IF_PFE_ES_MTU;
  ifd->ifd_flags = IFDF_PRESENT | IFDF_RUNNING;
  ifd->ifd_index = req->idr_index;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  memcpy(ifd->ifd_name, name, namelen < IFD_NAMELEN ? namelen : IFD_NAMELEN);
  install_slots(ifd);
  d->ed_rate = IF_PFE_ES_RATE;
  d->ed_speed = IF_PFE_ES_SPEED;
  const uint32_t quarter = static_cast<uint32_t>(nmbufs) / 4;
  d->ed_snd.ifq_maxpkts = quarter < IF_PFE_ES_QUEUE_MAX ? quarter : IF_PFE_ES_QUEUE_MAX;

  // Queue-counter blocks for as many queues as the context names; a device
  // without queues keeps none. The allocation refuses a count of 0, and
  // nothing before this step gives an encryption device a count: asked
  // always, it would fail every add.
  if (ctx->queues != 0) {
    if (int e = ifd_q_stats_alloc(ifd); e != 0) {
      release(d);
      return e;
    }
  }
  if_pfe_ifd_record_fill(ifd);
  if (ifd_attach(ifd) != 0) {
    release(d);
    return ENOMEM;
  }
  if (!replaying()) req->idr_status |= kStatusUp;
  if (int e = if_pfe_es_ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    ifd_detach(ifd);
    release(d);
    return e;
  }
  if (if_pfe_ifd_trace(ifd) & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "if_pfe_es: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", fpc, m->ifm_pic,
             ifd->ifd_port, ifd->ifd_chan_id, m->ifm_porttype, "ES");
  *out = ifd;
  return 0;
}

int if_pfe_es_ifdconfig_tlv(uint32_t, ifd_t *, const void *, const void *) { return 0; }

int if_pfe_es_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
      return EINVAL;
    case IFOP_CHANGE:
      return if_pfe_ifdconfig_change(ifd, nullptr, req);
    case IFOP_DELETE: {
      // The pool goes with the device: a delete refused while units remain
      // keeps it.
      uint8_t *pool = if_pfe_es_pool_of(ifd);
      if (int e = if_pfe_ifdconfig_delete(ifd); e != 0) return e;
      if (pool != nullptr) free(pool, M_DEVBUF);
      return 0;
    }
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int if_pfe_es_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
    case IFOP_CHANGE:
      return if_pfe_iflconfig_change(ifl, 0, req);
    case IFOP_DELETE:
      return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int if_pfe_es_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "ptr != NULL && ifd != NULL", __FILE__, __LINE__);
  return 0;
}

int if_pfe_es_devinfo(ifd_t *ifd, void *request) {
  if (request == nullptr) return 0;
  auto *buf = static_cast<struct ifd_devinfo_buf *>(request);
  switch (buf->idb_kind) {
    case 0:
    case 255:
      buf->idb_kind = IFINFO_TLVS;
      return 0;
    case IFINFO_TLVS:
      return 0;
    case IFINFO_APPEND: {
      auto **list = static_cast<struct mbuf **>(buf->idb_data);
      if (ifd == nullptr || ifd->ifd_pfe == nullptr || list == nullptr || *list == nullptr) return EINVAL;
      struct rts_msg_info *opts = rts_ifmsg_new_info(list, 4, 0);
      if (opts == nullptr) return ENOMEM;
      memcpy(&opts->u.if_pfe_options, &ifd->ifd_pfe->opts, sizeof(struct if_pfe_ctx_options));
      return rtsm_info_add(mtod(*list, struct rts_hdr *), opts, list) != 0 ? ENOMEM : 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

// ---- the cookie pool ----

int if_pfe_es_cookie_alloc(uint8_t *pool, iff_t *iff, int encrypt, uint16_t *cookie) {
  if (pool == nullptr || cookie == nullptr) return EINVAL;
  if (replaying()) {
    const uint32_t c = *cookie;
    if (c < IF_PFE_ES_COOKIES && parity_fits(c, encrypt) && !cookie_used(pool, c)) {
      cookie_mark(pool, c);
      return 0;
    }
    *cookie = IF_PFE_ES_COOKIE_NONE;
    return EINVAL;
  }
  uint16_t mate = 0;
  if (ipsec_if_get_sadb_cookie_mate(iff, encrypt, &mate)) {
    const uint32_t c = static_cast<uint32_t>(mate) ^ 1u;
    const bool used = c < IF_PFE_ES_COOKIES && cookie_used(pool, c);
    if (c < IF_PFE_ES_COOKIES && parity_fits(c, encrypt) && !used) {
      cookie_mark(pool, c);
      *cookie = static_cast<uint16_t>(c);
      return 0;
    }
    *cookie = IF_PFE_ES_COOKIE_NONE;
    kern_log(LOG_ERR, "%s: mate cannot be allocated: cookie %d is_encrypt %d bit_test %d\n", "if_pfe_es_cookie_alloc",
             static_cast<int>(c), encrypt ? 1 : 0, used ? 1 : 0);
    return EINVAL;
  }
  for (uint32_t c = lowest_free(pool, 0); c < IF_PFE_ES_COOKIES; c = lowest_free(pool, c + 1)) {
    if (!parity_fits(c, encrypt) || cookie_used(pool, c ^ 1u)) continue;
    cookie_mark(pool, c);
    *cookie = static_cast<uint16_t>(c);
    return 0;
  }
  *cookie = IF_PFE_ES_COOKIE_NONE;
  kern_log(LOG_ERR, "%s: cookie space exhausted: is_encrypt %d\n", "if_pfe_es_cookie_alloc", encrypt ? 1 : 0);
  return EINVAL;
}

int if_pfe_es_cookie_remove(uint8_t *pool, uint16_t cookie) {
  if (pool != nullptr && cookie < IF_PFE_ES_COOKIES)
    pool[cookie >> 3] = static_cast<uint8_t>(pool[cookie >> 3] & ~(1u << (cookie & 7)));
  return 0;
}

// ---- public-key requests ----

uint32_t if_pfe_es_pkcs_len(int subtype) {
  const pkcs_kind *k = pkcs_of(subtype);
  return k != nullptr ? k->len : 0;
}

int if_pfe_es_pkcs_op(uint8_t *request, const char *name, int subtype) {
  if (request == nullptr || name == nullptr) {
    kern_log(LOG_ERR, "CRYPTO:%s: data is null.\n", "if_pfe_es_pkcs_op");
    return EINVAL;
  }
  ifd_t *ifd = ifd_find(name, static_cast<unsigned>(strlen(name) % 256));
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "CRYPTO:%s: Invalid ifd (%s).\n", "if_pfe_es_pkcs_op", name);
    return EINVAL;
  }
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  const pkcs_kind *k = pkcs_of(subtype);
  if (k == nullptr) return EINVAL;
  set32(request, ifd->ifd_index);
  swap_fields(request, k->request);
  const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
  uint64_t mask = 0;
  if (int e = peer_get_multi_slot_ifs_mask(kMajor, subtype, fpc, 1, &mask, ifd->ifd_ifstate); e != 0) return e;
  void *m = peer_build_ipc_slot_multi_msg(kMajor, subtype, static_cast<int>(k->len), fpc, 1);
  if (m == nullptr) return ENOMEM;
  memcpy(m, request, k->len);
  return peer_send_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32), m);
}

// ---- replies ----

int if_pfe_es_ifdstat_ipc(ifd_t *ifd, void *msg, int index) {
  auto *h = static_cast<struct ipc_msg_hdr *>(msg);
  if (h == nullptr) return EINVAL;
  uint8_t *body = reinterpret_cast<uint8_t *>(h + 1);
  const uint32_t len = h->length;
  if (const pkcs_kind *k = pkcs_of(h->subtype); k != nullptr) {
    // An answer too short for what is read of it is not handed on.
    if (len < reach(k->answer)) return EINVAL;
    // The IPsec layer reads a whole answer: it gets one, zero beyond what
    // the card sent.
    uint8_t answer[PKCS_ANSWER_LEN] = {};
    memcpy(answer, body, len < sizeof answer ? len : sizeof answer);
    swap_fields(answer, k->answer);
    ipsec_pkcs_reply(h->subtype, answer);
    return 0;
  }
  if (h->subtype != IF_MSG_ES_IFD_INFO) return -1;
  struct if_pfe_es_counters *es = if_pfe_es_counters_of(ifd);
  if (es == nullptr) return EINVAL;
  if (len < 14) return EINVAL;  // through the request id
  struct pfestat_req *req = nullptr;
  if (if_pfestat_ntoh_get_and_relay(body + 12, body + 14, index, h, &req) != 0) {
    if (trace_debug(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_es_ifdstat_ipc",
               be16(body + 12), ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  const uint32_t re = be32(body + 4), auth = be32(body + 8);
  if (trace_debug(ifd))
    kern_log(LOG_DEBUG, "%s:(%s #%d) - reply\n", "if_pfe_es_ifdstat_ipc", ifd->ifd_name, ifd->ifd_index);
  if (!(req->cflags & PFESTAT_CF_RELAY)) {
    es->replay_err = re;
    es->auth_fail = auth;
    kern_log(LOG_DEBUG, "%s(CRYPTO) - re_cnt: %u, auth_fail_cnt:%u\n", "if_pfe_es_ifdstat_ipc", re, auth);
  }
  (void)pfestat_req_receive(req, ifd->ifd_index, h, static_cast<uint32_t>(index));
  return 0;
}

int if_pfe_es_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *msg, int index) {
  auto *h = static_cast<struct ipc_msg_hdr *>(msg);
  if (h == nullptr) return EINVAL;
  if (h->subtype != IF_MSG_ES_SA_INFO) return 0;
  if (ifd == nullptr || ifl == nullptr) return EINVAL;
  if (trace_debug(ifd)) kern_log(LOG_DEBUG, "if_pfe_es_get_info:(%s #%d) - reply\n", ifd->ifd_name, ifd->ifd_index);
  uint8_t *body = reinterpret_cast<uint8_t *>(h + 1);
  if (h->length < 26) return EINVAL;  // through the request id
  struct pfestat_req *req = nullptr;
  if (if_pfestat_ntoh_get_and_relay(body + 24, body + 26, index, h, &req) != 0) {
    if (trace_debug(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_es_iflstat_ipc",
               be16(body + 24), ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  struct ipsec_es_sa_counts c = {be32(body + 8), be32(body + 12), be32(body + 16), be16(body + 20), be16(body + 22)};
  if (!(req->cflags & PFESTAT_CF_RELAY)) {
    kern_log(LOG_DEBUG, "%s(CRYPTO) - fail_cnt: %u, rcv_num:%u, xmt_num:%u\n", "if_pfe_es_iflstat_ipc", c.fail_cnt,
             c.rcv_num, c.xmt_num);
    ipsec_update_iff_sa_info(ifl, &c, 4);
  }
  (void)pfestat_req_receive(req, ifl->ifl_index, h, static_cast<uint32_t>(index));
  return 0;
}

// ---- statistics requests ----

int if_pfe_es_get_info(ifd_t *ifd, struct pfestat_req *req) {
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "CRYPTO:%s: ifd is null.\n", "if_pfe_es_get_info");
    return EINVAL;
  }
  if (trace_debug(ifd)) kern_log(LOG_DEBUG, "%s: %s #%d", "if_pfe_es_get_info", ifd->ifd_name, ifd->ifd_index);
  if (if_pfe_msg_ifd_present(ifd) != 0 || req == nullptr) return 0;
  const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kMajor, IF_MSG_ES_IFD_INFO, fpc, 1, &mask, ifd->ifd_ifstate); e != 0)
    return e;
  auto *b =
      static_cast<uint8_t *>(peer_build_ipc_stats_msg(kMajor, IF_MSG_ES_IFD_INFO, IF_PFE_ES_IFD_INFO_REQ_LEN, fpc, 1));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_ES_IFD_INFO_REQ_LEN);
  put32(b, ifd->ifd_index);
  put16(b + 4, static_cast<uint16_t>(pfestat_req_id(req)));
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, b); e != 0) return e;
  if (int e = peer_flush_multi(lo, hi); e != 0) return e;
  return pfestat_req_expect(req, kMajor, IF_MSG_ES_IFD_INFO, ifd->ifd_index, lo, hi);
}

int if_msg_es_get_sa_info(ifd_t *ifd, ifl_t *ifl, struct pfestat_req *req) {
  if (ifd == nullptr || ifl == nullptr || req == nullptr) return EINVAL;
  kern_log(LOG_DEBUG, "if_msg_es_get_sa_info: %s #%u\n", ifd->ifd_name, ifl->ifl_index);
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  iff_t *iff = iff_find(ifl, IF_AF_INET);
  if (iff == nullptr) return 0;
  const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kMajor, IF_MSG_ES_SA_INFO, fpc, 1, &mask, ifl->ifl_ifstate); e != 0)
    return e;
  auto *b =
      static_cast<uint8_t *>(peer_build_ipc_stats_msg(kMajor, IF_MSG_ES_SA_INFO, IF_PFE_ES_SA_INFO_REQ_LEN, fpc, 1));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_ES_SA_INFO_REQ_LEN);
  put32(b, ifd->ifd_index);
  put32(b + 4, ifl->ifl_index);
  put16(b + 8, static_cast<uint16_t>(pfestat_req_id(req)));
  put16(b + 10, ipsec_get_sa_index_from_iff(iff, 2));
  put16(b + 12, ipsec_get_sa_index_from_iff(iff, 1));
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  int e = peer_send_multi(lo, hi, b);
  if (e == 0) e = peer_flush_multi(lo, hi);
  kern_log(LOG_DEBUG, "%s(CRYPTO) - sent msg for %d,%d, error:%d\n", "if_msg_es_get_sa_info", ifd->ifd_index,
           ifl->ifl_index, e);
  if (e != 0) return e;
  return pfestat_req_expect(req, kMajor, IF_MSG_ES_SA_INFO, ifl->ifl_index, lo, hi);
}

}  // extern "C"

// ---- statistics ----

namespace {

constexpr uint16_t kTlvEsCounters = 89, kTlvEsCountersSaved = 90;
constexpr uint32_t kTlvEsLen = 12;

// The card's two counters after the device's counters (89), and as saved
// after the saved ones (90).
uint32_t es_counters_tlv(ifd_t *ifd, uint8_t *at, int saved) {
  const struct if_pfe_es_counters *es = if_pfe_es_counters_of(ifd);
  if (es == nullptr) return 0;
  const uint16_t head[2] = {saved ? kTlvEsCountersSaved : kTlvEsCounters, static_cast<uint16_t>(kTlvEsLen)};
  const uint32_t v[2] = {saved ? es->saved_replay_err : es->replay_err, saved ? es->saved_auth_fail : es->auth_fail};
  memcpy(at, head, sizeof head);
  memcpy(at + sizeof head, v, sizeof v);
  return kTlvEsLen;
}

void es_clear(ifd_t *ifd) {
  struct if_pfe_es_counters *es = if_pfe_es_counters_of(ifd);
  es->saved_replay_err = es->replay_err;
  es->saved_auth_fail = es->auth_fail;
}

constexpr struct if_pfe_card_ifdstat_kind kEsStat = {"if_pfe_es_ifdstat",
                                                     "if_pfe_es_ifdstat: timed out\n",
                                                     0,
                                                     0,
                                                     if_pfe_es_get_info,
                                                     es_counters_tlv,
                                                     kTlvEsLen,
                                                     es_clear};

}  // namespace

extern "C" {

int if_pfe_es_ifdstat(ifd_t *ifd, int level, struct ifallstats *rec) {
  if (if_pfe_es_counters_of(ifd) == nullptr) return -1;
  return if_pfe_card_ifdstat(ifd, level, rec, &kEsStat);
}

int if_pfe_es_iflstat(ifd_t *ifd, int level, ifl_t *ifl, struct ifallstats *rec) {
  struct pfestat_req *req = nullptr;
  if (!ifl_pfestat_req_pending(ifl, &req)) {
    if (int e = ifl_pfestat_req_alloc(&req, IF_PFESTAT_MIN_SIZE, 0, nullptr, ifl); e != 0) return e;
    int e = if_msg_es_get_sa_info(ifd, ifl, req);
    if (e == 0) e = if_msg_ifl_lcc_stats(ifl, req);
    if (e != 0) {
      ifl_pfestat_req_free(req, ifl);
      return e;
    }
  }
  const int e = ifl_pfestat_req_wait(ifl, "ifl_es_sa_info", req);
  if (e == ENOENT || e == EWOULDBLOCK) return e;
  switch (level) {
    case IFOP_GET:
    case IFOP_GETNEXT:
      return if_pfe_iflstat(ifd, level, ifl, 0, rec);
    case IFOP_CLEAR:
      ipsec_update_iff_sa_info(ifl, nullptr, IFOP_CLEAR);
      return 0;
    default:
      return 0;
  }
}

int if_pfe_es_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out) {
  auto *rec = static_cast<struct ifallstats *>(out);
  switch (type) {
    case 0:
    case 2:
      if (ifl != nullptr) return if_pfe_es_iflstat(ifd, level, ifl, rec);
      return if_pfe_es_ifdstat(ifd, level, rec);
    case 3:
      return ifd_get_traffic_stats(nullptr, level, rec, ifd);
    default:
      return -1;
  }
}

}  // extern "C"

namespace {
moduledata_t if_pfe_es_mod = {"if_pfe_es", if_pfe_es_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_es, if_pfe_es_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
