// Generic configuration on the routing socket. Type-72 requests go to the
// store and get-like ones are answered on the same socket; every change is
// reported to the sockets subscribed to kind 32 and replicated through the
// change queue as type 39, whose client-type mask the node's flags choose.
// A deleted node's record keeps a snapshot (blob, key and interfaces move
// to it) from which delete messages are built, and the node's id is freed
// only when that record goes. Type 86 asks the forwarding engines for a
// node's statistics.

#include "netrtsock/rtsock_gencfg.h"

#include <cstddef>

#include "idl/gencfg_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// The change-queue records of devices and units, NULL while they have none.
extern "C" struct rts_ifstate *rts_ifd_ifstate_record(ifd_t *ifd);
extern "C" struct rts_ifstate *rts_ifl_ifstate_record(ifl_t *ifl);

rts_gencfg_registry_t rts_gencfg_reporters;

namespace {

struct gencfg_rec {
  struct rts_ifstate core;
  uint64_t ackmask;
  struct gencfg_snapshot *snap;
};

gencfg_rec *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<gencfg_rec *>(ifs); }

gencfg_t *node_of_slot(struct rts_ifstate **slot) {
  return slot != nullptr ? reinterpret_cast<gencfg_t *>(reinterpret_cast<char *>(slot) - offsetof(gencfg_t, gencfg_ifs))
                         : nullptr;
}

// The live node of a record, or NULL once it is gone.
gencfg_t *live_node(struct rts_ifstate *ifs) { return node_of_slot(ifs->rts_ifs_ptr); }

void stamp(struct ifs_ident *ident) {
  if (ident == nullptr) return;
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// A copy of len bytes in a block raised to a multiple of 4, or NULL.
uint8_t *carve_copy(struct mbuf **m, const void *src, uint32_t len) {
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, round4(len), 0));
  if (p == nullptr) return nullptr;
  memset(p, 0, round4(len));
  memcpy(p, src, len);
  return p;
}

// ---- the interface-state kind ----

int gencfg_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  gencfg_rec *r = rec_of(ifs);
  gencfg_t *tmp = nullptr, *node;
  if (op == IFS_MSG_DEL) {
    if (r->snap == nullptr) return EINVAL;
    node = tmp = rts_gencfg_ident_cp(r->snap);
  } else {
    node = live_node(ifs);
    if (node == nullptr) return EINVAL;
  }
  struct mbuf *list = nullptr;
  int error = rts_gencfgmput(op, 0, node, &list);
  if (error == 0) {
    // The owner slot is the control block's client field.
    struct rtcb *rp = rtcb_of_owner(owner);
    error = rts_inputifstate_idl(list, ifs, rp);
  }
  rts_gencfg_ident_release(tmp);
  return error;
}

struct rts_ifstate *gencfg_getparent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  gencfg_t *node = node_of_slot(slot);
  if (node == nullptr || !(node->gencfg_flags & GENCFG_F_DEPS) || node->gencfg_deps == nullptr) return nullptr;
  for (uint16_t i = 0; i < node->gencfg_ndeps; i++) {
    struct rts_ifstate *dep = rts_gencfg_dependency_ifstate(&node->gencfg_deps[i]);
    if (dep == nullptr) continue;
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, dep, 1)) return p;
  }
  return nullptr;
}

void gencfg_ifstate_free(struct rts_ifstate *ifs) {
  gencfg_rec *r = rec_of(ifs);
  if (struct gencfg_snapshot *s = r->snap) {
    if (s->flags & GENCFG_F_ID) gencfg_id_release(s->id);
    int slot = gencfg_slot(s->major);
    struct gencfg_blob_stats_t &st = gencfg_blob_stats[slot < 0 ? 0 : slot];
    uint32_t total = s->blob_len + 4u * s->nifs + (s->key != nullptr ? s->keylen + GENCFG_KEY_HDR : 0u);
    st.data_size -= s->blob_len;
    st.total_size -= total;
    free(s->blob, M_GENCFG);
    free(s->key, M_GENCFG);
    free(s->ifl, M_GENCFG);
    free(s, M_IFSTATE);
  }
  free(r, M_IFSTATE);
}

void gencfg_retrospect(int, struct rts_ifstate **slot, struct ifs_ident *ident, struct rts_ifcl *client) {
  gencfg_t *node = node_of_slot(slot);
  if (node == nullptr || client == nullptr) return;
  uint32_t t = client->rts_ifcl_type;
  bool skip = ((t == IFSTATE_CLIENT_PFE_PEER || t == IFSTATE_CLIENT_PIC_PEER) && (node->gencfg_flags & GENCFG_F_NO_PFE)) ||
              (t == IFSTATE_CLIENT_RE_PEER && (node->gencfg_flags & GENCFG_F_NO_RE));
  if (skip) rts_ifstate_of(ident)->rts_ifs_add &= ~(1ull << client->rts_ifcl_id);
}

void *gencfg_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of(ifs)->ackmask : nullptr;
}

int gencfg_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  gencfg_t *node = live_node(ifs);
  const gencfg_snapshot *s = rec_of(ifs)->snap;
  uint16_t major = node != nullptr ? node->gencfg_major_type : s != nullptr ? s->major : 0;
  uint16_t minor = node != nullptr ? node->gencfg_minor_type : s != nullptr ? s->minor : 0;
  uint32_t len = node != nullptr ? node->gencfg_blob_len : s != nullptr ? s->blob_len : 0;
  const uint8_t *blob = node != nullptr ? node->gencfg_blob : s != nullptr ? s->blob : nullptr;
  int n = snprintf(buf, size, "%s GENCFG: major type %s minor type %d bloblen %u\n", prefix,
                   rts_gencfg_majortype(static_cast<uint8_t>(major)), minor, len & 0xffff);
  int slot = gencfg_slot(major);
  const struct gencfg_procs_t *ops = slot >= 0 ? gencfg_procs[slot] : nullptr;
  if (ops != nullptr && ops->log != nullptr && n >= 0 && n < size)
    n += ops->log(buf + n, size - n, blob, static_cast<uint16_t>(len));
  return n;
}

void *gencfg_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = RTS_GENCFG_KIND;
  return live_node(ifs);
}

constexpr rts_ifstate_methods rts_gencfg_methods = {
    gencfg_asyncmsg, gencfg_getparent,  nullptr,    gencfg_ifstate_free, nullptr,
    gencfg_retrospect, gencfg_get_handle, gencfg_log, gencfg_filter_object};

int reporter_reg(int flag, struct rts_list *list) {
  return rts_gencfg_register(flag, rts_gencfg_reporter, list);
}

// ---- type 86 ----

void put_stats_answer(uint8_t *b, int len, int op, uint32_t seq, const gencfg_t *node) {
  memset(b, 0, static_cast<size_t>(len));
  struct rts_hdr_legacy h = {};
  h.rtm_version = RTS_GENCFG_VERSION;
  h.rtm_type = RTM_GENCFG_STATS;
  h.rtm_op = static_cast<uint8_t>(op);
  h.rtm_len = static_cast<uint32_t>(len);
  h.rtm_seq = seq;
  h.rtm_fixlen = RTS_GENCFG_STATS_FIXLEN;
  memcpy(b, &h, sizeof h);
  auto *m = reinterpret_cast<rts_gencfg_stats_msg *>(b);
  m->major = node->gencfg_major_type;
  m->minor = node->gencfg_minor_type;
  m->attr = node->gencfg_attr;
  m->flags = node->gencfg_flags;
  m->id = node->gencfg_id;
  m->nifs = node->gencfg_nifs;
  m->ifs_off = RTS_GENCFG_STATS_FIXLEN;
  uint32_t off = RTS_GENCFG_STATS_FIXLEN;
  if (node->gencfg_nifs != 0) memcpy(b + off, node->gencfg_ifl, 4u * node->gencfg_nifs);
  off += 4u * node->gencfg_nifs;
  if ((node->gencfg_flags & GENCFG_F_KEY) && node->gencfg_key != nullptr) {
    m->key_len = node->gencfg_keylen;
    m->key_off = static_cast<uint16_t>(off);
    memcpy(b + off, node->gencfg_key + 4, node->gencfg_keylen);
    off += round4(node->gencfg_keylen);
  }
  if (const gencfg_stats_rec *s = node->gencfg_stats) {
    m->data1_len = s->gs_len1;
    if (s->gs_len1 != 0) {
      m->data1_off = static_cast<uint16_t>(off);
      memcpy(b + off, s->gs_data1, s->gs_len1);
      off += round4(s->gs_len1);
    }
    m->data2_len = static_cast<uint16_t>(s->gs_len2);
    if (s->gs_len2 != 0) {
      m->data2_off = static_cast<uint16_t>(off);
      memcpy(b + off, s->gs_data2, s->gs_len2);
    }
  }
}

}  // namespace

// ---- start-up, listeners and the reporter ----

void rts_gencfg_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFSTATE_GENCFG, &rts_gencfg_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  rts_kind_reg_set(RTS_GENCFG_KIND, reporter_reg);
}
SYSINIT(rts_gencfg_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_gencfg_ifstate_init, nullptr);

int rts_gencfg_register(int flag, rts_gencfg_registry_t::reporter_t fn, void *arg) {
  return rts_gencfg_reporters.reg(flag, fn, arg);
}

void rts_gencfg_report(int op, gencfg_t *node) {
  if (rts_gencfg_listerners > 0) (void)rts_gencfg_reporters.report(op, node);
}

int rts_gencfg_reporter(void *arg, int op, gencfg_t *node) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTM_GENCFG)) return 0;
  struct mbuf *msg = nullptr;
  if (rts_gencfgmput(op, 0, node, &msg) != 0) {
    rts_bumpseq(list, 0, RTM_GENCFG);
    return 0;
  }
  return rts_input_idl(msg, 0, list, 255, RTS_GENCFG_KIND, node);
}

const char *rts_gencfg_majortype(uint8_t major) {
  if (major < GENCFG_SLOT_TOPBIT && rts_gencfg_majortype_str[major] != nullptr) return rts_gencfg_majortype_str[major];
  return "Unknown";
}

// ---- replication ----

uint64_t rts_gencfg_calcu_peer_mask(uint32_t flags) {
  uint64_t mask = (flags & GENCFG_F_NO_RE) ? 13 : 15;
  if (flags & GENCFG_F_NO_PFE) mask &= ~(1ull << IFSTATE_CLIENT_PFE_PEER);
  return mask;
}

void rts_gencfg_ifstate_attach(gencfg_t *node) {
  auto *r = static_cast<gencfg_rec *>(malloc(sizeof(gencfg_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_add_with_mode(&r->core, RTS_IFSTATE_GENCFG, &node->gencfg_ifs, &ident,
                                      rts_gencfg_calcu_peer_mask(node->gencfg_flags), 1,
                                      (node->gencfg_flags & GENCFG_F_PRIVATE) ? IFS_PRIVATE : 0, IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_gencfg_ifstate_change(gencfg_t *node) {
  if (node->gencfg_ifs == nullptr) return;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_chg(node->gencfg_ifs, &ident, rts_gencfg_calcu_peer_mask(node->gencfg_flags), 0,
                            RTS_IFSTATE_GENCFG);
  stamp(ident);
}

void rts_gencfg_ifstate_detach(gencfg_t *node) {
  struct rts_ifstate *ifs = node->gencfg_ifs;
  if (ifs == nullptr) return;
  gencfg_rec *r = rec_of(ifs);
  auto *s = static_cast<struct gencfg_snapshot *>(malloc(sizeof(struct gencfg_snapshot), M_IFSTATE, M_WAITOK | M_ZERO));
  s->major = node->gencfg_major_type;
  s->minor = node->gencfg_minor_type;
  s->blob_len = node->gencfg_blob_len;
  if (node->gencfg_flags & GENCFG_F_ID) s->id = node->gencfg_id;
  s->flags = node->gencfg_flags;
  s->blob = node->gencfg_blob;
  s->attr = node->gencfg_attr;
  if (node->gencfg_flags & GENCFG_F_KEY) {
    s->key = node->gencfg_key;
    s->keylen = node->gencfg_keylen;
  }
  s->ifl = node->gencfg_ifl;
  s->nifs = node->gencfg_nifs;
  node->gencfg_blob = nullptr;
  node->gencfg_blob_len = 0;
  node->gencfg_key = nullptr;
  node->gencfg_keylen = 0;
  node->gencfg_ifl = nullptr;
  node->gencfg_nifs = 0;
  r->snap = s;
  stamp(&ifs->rts_ifs_ident);
  (void)rts_ifstate_selective_del(ifs, rts_gencfg_calcu_peer_mask(s->flags), 1);
}

struct gencfg_snapshot *rts_gencfg_snapshot(struct rts_ifstate *ifs) { return ifs != nullptr ? rec_of(ifs)->snap : nullptr; }

gencfg_t *rts_gencfg_ident_cp(const struct gencfg_snapshot *s) {
  auto *n = static_cast<gencfg_t *>(malloc(sizeof(gencfg_t), M_GENCFG, M_WAITOK | M_ZERO));
  n->gencfg_major_type = s->major;
  n->gencfg_minor_type = s->minor;
  n->gencfg_blob_len = s->blob_len;
  n->gencfg_flags = s->flags;
  n->gencfg_attr = s->attr;
  n->gencfg_blob = s->blob;  // shared with the snapshot
  if (s->nifs != 0 && s->ifl != nullptr) {
    n->gencfg_ifl = static_cast<struct gencfg_ifent *>(malloc(4u * s->nifs, M_GENCFG, M_WAITOK));
    memcpy(n->gencfg_ifl, s->ifl, 4u * s->nifs);
    n->gencfg_nifs = s->nifs;
  }
  if (s->key != nullptr) {
    n->gencfg_keylen = s->keylen;
    n->gencfg_key = static_cast<uint8_t *>(malloc(s->keylen + GENCFG_KEY_HDR, M_GENCFG, M_WAITOK));
    memcpy(n->gencfg_key, s->key, s->keylen + GENCFG_KEY_HDR);
  }
  if (s->flags & GENCFG_F_ID) n->gencfg_id = s->id;
  return n;
}

void rts_gencfg_ident_release(gencfg_t *tmp) {
  if (tmp == nullptr) return;
  free(tmp->gencfg_ifl, M_GENCFG);
  free(tmp->gencfg_key, M_GENCFG);
  free(tmp, M_GENCFG);
}

struct rts_ifstate *rts_gencfg_dependency_ifstate(const struct gencfg_dep *d) {
  if ((d->gd_flags & GENCFG_DEP_RESOLVED) && d->gd_target != nullptr) return d->gd_target->gencfg_ifs;
  uint32_t idx = 0;
  switch (d->gd_kind) {
    case GENCFG_KIND_IFL: {
      if (d->gd_key == nullptr || d->gd_keylen < 4) return nullptr;
      memcpy(&idx, d->gd_key, 4);
      ifl_t *ifl = ifl_lookup_index(idx);
      return ifl != nullptr ? rts_ifl_ifstate_record(ifl) : nullptr;
    }
    case GENCFG_KIND_IFD: {
      uint16_t i16;
      if (d->gd_key == nullptr || d->gd_keylen < 2) return nullptr;
      memcpy(&i16, d->gd_key, 2);
      ifd_t *ifd = ifd_lookup_index(i16);
      return ifd != nullptr ? rts_ifd_ifstate_record(ifd) : nullptr;
    }
    case GENCFG_KIND_NH: {
      if (d->gd_key == nullptr || d->gd_keylen < 4) return nullptr;
      memcpy(&idx, d->gd_key, 4);
      rnh_t *nh = nhid_lookup_idx(idx);
      return nh != nullptr ? nh->rnh_ifstate : nullptr;
    }
    case GENCFG_KIND_BLOB: {
      gencfg_t *t = gencfg_dep_blob_lookup(d);
      return t != nullptr ? t->gencfg_ifs : nullptr;
    }
  }
  kern_log(LOG_ERR, "%s(): dependency type (%d) is not supported\n", "rts_gencfg_dependency_ifstate", d->gd_kind);
  return nullptr;
}

// ---- type 72 ----

int rts_gencfgmput(int op, uint32_t seq, gencfg_t *node, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<gencfg_msg *>(rtsm_mbuf_alloc(&m, sizeof(gencfg_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_GENCFG_VERSION;
  msg->hdr.type = RTM_GENCFG;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_GENCFG_FIXLEN;
  msg->hdr.reserved9 = RTS_GENCFG_FIXLEN;
  msg->hdr.seqno = seq;
  msg->hdr.flags = (node->gencfg_flags & GENCFG_F_PRIVATE) ? RTM_F_PRIVATE : 0;
  msg->index = node->gencfg_id;
  msg->major = node->gencfg_major_type;
  msg->minor = node->gencfg_minor_type;
  msg->word6 = node->gencfg_attr;
  msg->flags = node->gencfg_flags;
  if (node->gencfg_nifs != 0 && node->gencfg_ifl != nullptr) {
    auto *p = static_cast<gencfg_peerinfo *>(rtsm_mbuf_alloc(&m, sizeof(gencfg_peerinfo) * node->gencfg_nifs, 0));
    if (p != nullptr) {
      for (uint8_t i = 0; i < node->gencfg_nifs; i++) p[i] = {node->gencfg_ifl[i].gi_index, node->gencfg_ifl[i].gi_kind};
      msg->peers = p;
      msg->peers_count = node->gencfg_nifs;
    }
  }
  if ((node->gencfg_flags & GENCFG_F_KEY) && node->gencfg_key != nullptr && node->gencfg_keylen != 0) {
    if (uint8_t *k = carve_copy(&m, node->gencfg_key + 4, node->gencfg_keylen)) {
      msg->key = k;
      msg->key_len = node->gencfg_keylen;
    }
  }
  if ((node->gencfg_flags & GENCFG_F_DEPS) && node->gencfg_deps != nullptr && node->gencfg_ndeps != 0) {
    gencfg_proxy_get_dep(node->gencfg_deps, node->gencfg_ndeps);
    auto *d = static_cast<gencfg_depinfo *>(rtsm_mbuf_alloc(&m, sizeof(gencfg_depinfo) * node->gencfg_ndeps, 0));
    bool ok = d != nullptr;
    for (uint16_t i = 0; ok && i < node->gencfg_ndeps; i++) {
      const gencfg_dep &s = node->gencfg_deps[i];
      // The target's address stays in the kernel.
      d[i] = {s.gd_flags, s.gd_kind, s.gd_major, s.gd_minor, 0, nullptr, 0};
      if (s.gd_keylen != 0 && s.gd_key != nullptr) {
        d[i].key = carve_copy(&m, s.gd_key, s.gd_keylen);
        d[i].key_len = s.gd_keylen;
        ok = d[i].key != nullptr;
      }
    }
    if (ok) {
      msg->deps = d;
      msg->deps_count = node->gencfg_ndeps;
    }
  }
  if (node->gencfg_blob_len != 0 && node->gencfg_blob != nullptr) {
    if (uint8_t *b = carve_copy(&m, node->gencfg_blob, node->gencfg_blob_len)) {
      msg->blob = b;
      msg->blob_len = node->gencfg_blob_len;
    }
  }
  append(list, m);
  return 0;
}

int rts_gencfgmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<gencfg_msg *>(body);
  const uint8_t op = msg->hdr.op;
  const uint8_t aop = op == RTM_OP_ADDGET ? RTM_OP_ADD : op == RTM_OP_CHANGEGET ? RTM_OP_CHANGE : op;
  struct rtcb *saved = rtcb_enter(rp, RTM_GENCFG, aop);
  int error = EOPNOTSUPP;
  if (aop >= RTM_OP_ADD && aop <= RTM_OP_GETNEXT) {
    struct gencfg_req req = {};
    req.gr_op = op;
    req.gr_flags = msg->flags;
    req.gr_major = msg->major;
    req.gr_minor = msg->minor;
    req.gr_id = msg->index;
    req.gr_attr = msg->word6;
    req.gr_blob = msg->blob;
    req.gr_blob_len = msg->blob != nullptr ? msg->blob_len : 0;
    req.gr_key = msg->key;
    req.gr_key_len = msg->key != nullptr ? msg->key_len : 0;
    req.gr_deps = msg->deps;
    req.gr_ndeps = msg->deps != nullptr ? msg->deps_count : 0;
    req.gr_ifs = msg->peers;
    req.gr_nifs = msg->peers != nullptr ? msg->peers_count : 0;
    // A request coded with a presence mask and without the list names its
    // interfaces in the two older fields.
    if (rp->rtcb_idlmask != nullptr && rp->rtcb_idlmask->u.ptr != nullptr) {
      auto *mask = static_cast<const gencfg_msg_mask *>(rp->rtcb_idlmask->u.ptr);
      if (!(reinterpret_cast<const uint8_t *>(mask->g2)[0] & 1)) {
        req.gr_ifs_absent = 1;
        req.gr_first_index = msg->word5;
        req.gr_legacy_flags = msg->byte7;
        req.gr_second_index = msg->word14;
      }
    }
    gencfg_t *node = nullptr;
    error = gencfg_request(&req, &node, nullptr);
    if (error == 0 && node != nullptr &&
        (op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == RTM_OP_ADDGET || op == RTM_OP_CHANGEGET))
      error = rts_gencfgmput(aop, msg->hdr.seqno, node, answers);
  }
  rp->rtcb_addi = nullptr;
  rp->rtcb_pfestati = nullptr;
  rtcb_leave(rp, saved);
  return error;
}

// ---- type 86 ----

int rts_gencfg_stats_validate_msg(const struct rts_gencfg_stats_msg *msg) {
  struct rts_hdr_legacy h;
  memcpy(&h, msg->hdr, sizeof h);
  if (h.rtm_version > 100 && h.rtm_len < RTS_GENCFG_STATS_FIXLEN) return EINVAL;
  if (h.rtm_fixlen < RTS_GENCFG_STATS_FIXLEN) return EINVAL;
  if (gencfg_slot(msg->major) < 0) return EINVAL;
  // The key must lie inside the message.
  if ((msg->flags & GENCFG_F_KEY) && static_cast<uint32_t>(msg->key_off) + msg->key_len > h.rtm_len) return EINVAL;
  return 0;
}

gencfg_t *gencfg_stats_get_node(const struct rts_gencfg_stats_msg *msg) {
  int s = gencfg_slot(msg->major);
  const struct gencfg_procs_t *ops = s >= 0 ? gencfg_procs[s] : nullptr;
  if (ops == nullptr || ops->get == nullptr) return nullptr;
  struct gencfg_req req = {};
  req.gr_major = msg->major;
  req.gr_minor = msg->minor;
  req.gr_flags = msg->flags;
  req.gr_id = msg->id;
  if (msg->flags & GENCFG_F_KEY) {
    req.gr_key = reinterpret_cast<const uint8_t *>(msg) + msg->key_off;
    req.gr_key_len = msg->key_len;
  }
  return ops->get(&req);
}

int rts_gencfg_stats_mlen(const gencfg_t *node) {
  uint32_t len = RTS_GENCFG_STATS_FIXLEN + 4u * node->gencfg_nifs;
  if (node->gencfg_flags & GENCFG_F_KEY) len += round4(node->gencfg_keylen);
  if (const gencfg_stats_rec *s = node->gencfg_stats) len += round4(s->gs_len1) + round4(s->gs_len2);
  return static_cast<int>(len);
}

int rts_gencfg_stats_mput(int op, uint32_t seq, int, const gencfg_t *node, void *buf) {
  int len = rts_gencfg_stats_mlen(node);
  put_stats_answer(static_cast<uint8_t *>(buf), len, op, seq, node);
  return len;
}

int rts_gencfg_stats_mput_chain(int op, uint32_t seq, int selector, const gencfg_t *node, struct mbuf *req,
                                struct mbuf **answer) {
  int len = rts_gencfg_stats_mlen(node);
  struct mbuf *m = rts_getbuf(len, req, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  if (len <= RTS_MAX_CONTIG && m->m_len >= len) {
    (void)rts_gencfg_stats_mput(op, seq, selector, node, mtod(m, uint8_t *));
  } else {
    auto *tmp = static_cast<uint8_t *>(malloc(static_cast<size_t>(len), M_TEMP, M_NOWAIT));
    if (tmp == nullptr) return ENOMEM;  // the chain stays the caller's, who releases it
    (void)rts_gencfg_stats_mput(op, seq, selector, node, tmp);
    m_copyback(m, 0, len, tmp);
    free(tmp, M_TEMP);
  }
  *answer = m;
  return 0;
}

int rts_gencfg_statsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const int have = req != nullptr ? req->m_pkthdr.len : 0;
  if (have < RTS_GENCFG_STATS_FIXLEN) return EINVAL;
  struct rts_hdr_legacy h;
  m_copydata(req, 0, sizeof h, &h);
  const uint32_t len = h.rtm_len < static_cast<uint32_t>(have) ? h.rtm_len : static_cast<uint32_t>(have);
  if (len < RTS_GENCFG_STATS_FIXLEN) return EINVAL;
  auto *msg = static_cast<struct rts_gencfg_stats_msg *>(malloc(len, M_TEMP, M_NOWAIT));
  if (msg == nullptr) return ENOMEM;
  m_copydata(req, 0, static_cast<int>(len), msg);
  int error = rts_gencfg_stats_validate_msg(msg);
  if (error == 0 && (msg->flags & GENCFG_F_KEY) && static_cast<uint32_t>(msg->key_off) + msg->key_len > len) error = EINVAL;
  if (error == 0 && h.rtm_op != RTM_OP_DELETE && h.rtm_op != RTM_OP_GET && h.rtm_op != RTM_OP_CLEAR) error = EOPNOTSUPP;
  if (error == 0) {
    const uint16_t q = msg->query_flags;
    if ((q & 1) ? !((q & 2) && (msg->pfe_selector & 0x3ff)) : (q & 2) != 0) error = EINVAL;
  }
  if (error != 0) {
    free(msg, M_TEMP);
    return error;
  }
  struct rtcb *saved = rtcb_enter(rp, RTM_GENCFG_STATS, h.rtm_op);
  MPASS4(rp->rtcb_pfestati == nullptr, "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
  struct rts_gencfg_stats_query query = {msg->query_flags, msg->pfe_selector, RTS_GENCFG_STATS_QUERY_TYPE};
  rp->rtcb_pfestati = &query;
  gencfg_t *node = nullptr;
  error = gencfg_stats_request(h.rtm_op, msg->selector, msg, &node);
  if (error == 0 && node == nullptr) error = ENOENT;
  if (error == 0 && h.rtm_op == RTM_OP_GET) {
    struct mbuf *answer = nullptr;
    error = rts_gencfg_stats_mput_chain(RTM_OP_GET, h.rtm_seq, msg->selector, node, *reply, &answer);
    if (error == 0) {
      *reply = answer;
      error = -1;
    }
  }
  rp->rtcb_addi = nullptr;
  rp->rtcb_pfestati = nullptr;
  rtcb_leave(rp, saved);
  free(msg, M_TEMP);
  return error;
}
